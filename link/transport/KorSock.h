#pragma once
// The transport through which a link reaches its instrument, and the two
// common bases. The link holds the only counted reference (a shared_ptr that
// is never copied elsewhere); releasing it destroys the transport.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korlink {

class TKorLink;
class TKorStream;

class IKorSock {
public:
  virtual ~IKorSock() = default;
  // Makes the port or socket ready with the settings of the link's own spec.
  virtual bool Open() = 0;
  // Sends every byte, in order; failures are not reported here (the link's
  // echo check notices them).
  virtual void Write(std::string_view data) = 0;
  // Received bytes waiting to be read.
  virtual int32_t Available() = 0;
  // Exactly `count` bytes, the oldest waiting; raises EKorLink with leTimeOut,
  // leAbort or leBroken.
  virtual std::string Read(int32_t count, int32_t timeoutMs) = 0;
  // Abandons pending input.
  virtual void Flush() = 0;
  // Stops receiving and releases the port or socket.
  virtual void Close() = 0;
};

using TKorSockRef = std::shared_ptr<IKorSock>;

class TKorSock : public IKorSock {
public:
  explicit TKorSock(TKorLink& link) : FLink(link) {}
  int32_t Available() override { return 0; }

protected:
  TKorLink& FLink; // the owning link: a plain back reference
};

// Base of the transports whose received bytes a reader thread collects into
// its reply queue.
class TKorSockStream : public TKorSock {
public:
  explicit TKorSockStream(TKorLink& link);
  // Derived transports stop their reader in Close; the link always closes
  // before it releases the transport.
  ~TKorSockStream() override;

  int32_t Available() override;
  void Flush() override;

protected:
  // The reader, made by `make` when there is none yet.
  template <class MakeReader> TKorStream& EnsureReader(MakeReader make)
  {
    std::lock_guard guard(FReaderGuard);
    if (!FReader)
      FReader = make();
    return *FReader;
  }
  // Asks the reader to end, waits for it and takes it out of the transport;
  // null when there was none.
  std::unique_ptr<TKorStream> StopReader();

private:
  // Guards the pointer only, never a wait on the queue: the console's poll
  // asks Available while another thread may be creating the reader.
  mutable std::mutex FReaderGuard;
  std::unique_ptr<TKorStream> FReader;
};

} // namespace korlink
