#pragma once
// The transport through which a link reaches its instrument, and the two
// common bases. The link holds the only counted reference (a shared_ptr that
// is never copied elsewhere); releasing it destroys the transport.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KorFault.h"

namespace korlink {

class TKorLink;
class TKorQueueTimed;
class TKorStream;

class IKorSock {
public:
  virtual ~IKorSock() = default;
  // Makes the port or socket ready with the settings of the link's own spec.
  virtual bool Open() = 0;
  // Sends every byte, in order; failures are not reported here (the link's
  // echo check notices them), except a line that takes nothing for the
  // link's silence limit, which raises EKorLink(leTimeOut).
  virtual void Write(std::string_view data) = 0;
  // Sends what the transport takes at once, without waiting, and returns how
  // many bytes went; the link's own thread sends the rest with Write. A
  // transport that never waits sends everything; one that always waits
  // (its every send is a call to elsewhere) sends nothing here.
  virtual std::size_t WriteNow(std::string_view data)
  {
    Write(data);
    return data.size();
  }
  // Received reply bytes waiting to be read.
  virtual int32_t Available() = 0;
  // Exactly `count` reply bytes, the oldest waiting; raises EKorLink with
  // leTimeOut, leAbort or leBroken.
  virtual std::string Read(int32_t count, int32_t timeoutMs) = 0;
  // Abandons pending input: a read waiting fails with leAbort; with none
  // waiting, the reply bytes waiting are dropped.
  virtual void Flush() = 0;
  // Stops receiving and releases the port or socket.
  virtual void Close() = 0;

  // What the link's echo watch needs beyond these. Every byte the transport
  // receives goes through the link's watch (TKorLink::Echo().Receive) before
  // it may become a reply, from one thread at a time, with no lock of the
  // transport held, and a line that fails tells the watch (Fail, Break).
  //
  // True when input the system holds has not been received yet: asked once
  // before a silence limit is declared passed, from the link's thread.
  virtual bool InputHeld() { return false; }
  // Takes in, on the calling thread and without waiting, what the instrument
  // has sent so far: a caller about to wait for its reply does the receiving
  // thread's work rather than wait for that thread to be woken. False when
  // nothing came (or another thread is taking it in).
  virtual bool ReceiveNow() { return false; }
  // Milliseconds the transport adds to every silence limit of its line.
  virtual int32_t SilenceAllowanceMs() const { return 0; }
  // True when whatever the instrument sends for a write has come before
  // Write returns: nothing of a failed exchange can come late, and no quiet
  // is kept after one.
  virtual bool EchoesAtOnce() const { return false; }

  // Ends every read waiting now or started later with leAbort, from any
  // thread; for a link being torn down, so that nothing makes it wait.
  virtual void Interrupt() {}
  // True once the instrument has hung up: the port failed under the reader.
  virtual bool Broken() const { return false; }
  // Why the last Open failed, in words for a person; empty when it did not.
  virtual std::string OpenError() const { return {}; }
  // Faults met beyond this process (a server's link) since the last call.
  virtual std::vector<TKorFault> TakeFaults() { return {}; }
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
// its reply queue. The first read, or the first chunk the link sends
// (WriteNow), starts the reader.
class TKorSockStream : public TKorSock {
public:
  explicit TKorSockStream(TKorLink& link);
  // Derived transports stop their reader in Close; the link always closes
  // before it releases the transport.
  ~TKorSockStream() override;

  int32_t Available() override;
  void Flush() override;
  std::string Read(int32_t count, int32_t timeoutMs) override;
  bool InputHeld() override;
  bool ReceiveNow() override;
  void Interrupt() override;
  bool Broken() const override;
  // Reply bytes lost because more came than the reply queue holds.
  std::vector<TKorFault> TakeFaults() override;

protected:
  // A new reader on the open port or socket; it starts at once.
  virtual std::unique_ptr<TKorStream> MakeReader() = 0;
  // For WriteNow of derived transports, before the bytes go out: the echo
  // of the chunk must be received.
  void StartReader() { ReaderQueue(); }
  // Takes the reader out of the transport, asks it to end and waits for it.
  // Null when there was none.
  std::unique_ptr<TKorStream> StopReader();

private:
  // The reply queue of the reader, started on first use; null once interrupted.
  TKorQueueTimed* ReaderQueue();

  // Guards the pointer only, never a wait on the queue: the console's poll
  // asks Available while another thread may be creating the reader.
  // Lock order: FReaderGuard, then the reader's own locks (ReceiveNow), then
  // the reply queue's lock (Available, Flush, TakeFaults); nothing takes them
  // the other way.
  mutable std::mutex FReaderGuard;
  std::unique_ptr<TKorStream> FReader;
  bool FInterrupted = false; // guarded by FReaderGuard
};

} // namespace korlink
