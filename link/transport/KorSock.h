#pragma once
// The transport through which a link reaches its instrument, and the two
// common bases. The link holds the only counted reference (a shared_ptr that
// is never copied elsewhere); releasing it destroys the transport.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KorEcho.h"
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
  // echo check notices them).
  virtual void Write(std::string_view data) = 0;
  // Sends what the transport takes at once, without waiting for room, and
  // returns how many bytes went; the rest is for Write. A transport that never
  // waits sends everything.
  virtual std::size_t WriteNow(std::string_view data)
  {
    Write(data);
    return data.size();
  }
  // Received bytes waiting to be read.
  virtual int32_t Available() = 0;
  // Exactly `count` bytes, the oldest waiting; raises EKorLink with leTimeOut,
  // leAbort or leBroken.
  virtual std::string Read(int32_t count, int32_t timeoutMs) = 0;
  // The echo of the chunk just written, as Read but made only of what the
  // instrument sent after the chunk: reply bytes that were waiting before it
  // stay readable, ahead of whatever follows the echo.
  virtual std::string ReadEcho(int32_t count, int32_t timeoutMs) { return Read(count, timeoutMs); }
  // After a failed exchange: drops every byte waiting, since it belongs to
  // that exchange. (A transport whose instrument may still be answering
  // watches echoes, and discards until quiet instead: ExpectQuiet.)
  virtual void DiscardPending()
  {
    if (const int32_t waiting = Available(); waiting > 0)
      Read(waiting, 0);
  }
  // Abandons pending input.
  virtual void Flush() = 0;
  // Stops receiving and releases the port or socket.
  virtual void Close() = 0;

  // True for a transport that checks echoes where its bytes arrive: the link
  // then sends each chunk from whichever thread can go on, instead of having
  // its own thread wait for every echo.
  virtual bool WatchesEcho() const { return false; }
  // For such a transport, before the chunk `ticket` goes out: the next
  // `chunk.size() + extra` bytes received after it are its echo, to be
  // compared with `chunk` (see KorEcho.h); reply bytes waiting before it stay
  // readable. Returned at once only when nothing can arrive any more.
  virtual std::optional<TEchoOutcome> ExpectEcho(const std::string&, int32_t, TEchoTicket ticket,
                                                 IKorEchoSink&)
  {
    return TEchoOutcome{leAbort, {}, ticket};
  }
  // After a failed echo: everything of the failed exchange is discarded, what
  // waits and whatever arrives, until the line has been quiet for `quietMs`;
  // then `sink` is told (leOK). Returned at once when there is nothing to
  // wait for.
  virtual std::optional<TEchoOutcome> ExpectQuiet(TEchoTicket ticket, int32_t, IKorEchoSink&)
  {
    return TEchoOutcome{leOK, {}, ticket};
  }
  // Once the chunk has gone out: its echo fails with leTimeOut after
  // `timeoutMs` of silence.
  virtual void TimeEcho(TEchoTicket, int32_t) {}
  // Withdraws the echo expected; false when it was already handed on.
  virtual bool CancelEcho(TEchoTicket) { return false; }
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
// its reply queue. The first read or expected echo starts the reader.
class TKorSockStream : public TKorSock {
public:
  explicit TKorSockStream(TKorLink& link);
  // Derived transports stop their reader in Close; the link always closes
  // before it releases the transport.
  ~TKorSockStream() override;

  int32_t Available() override;
  void Flush() override;
  std::string Read(int32_t count, int32_t timeoutMs) override;
  bool WatchesEcho() const override { return true; }
  std::optional<TEchoOutcome> ExpectEcho(const std::string& chunk, int32_t extra, TEchoTicket ticket,
                                         IKorEchoSink& sink) override;
  std::optional<TEchoOutcome> ExpectQuiet(TEchoTicket ticket, int32_t quietMs, IKorEchoSink& sink) override;
  void TimeEcho(TEchoTicket ticket, int32_t timeoutMs) override;
  bool CancelEcho(TEchoTicket ticket) override;
  void Interrupt() override;
  bool Broken() const override;
  // Reply bytes lost because more came than the reply queue holds.
  std::vector<TKorFault> TakeFaults() override;

protected:
  // A new reader on the open port or socket; it starts at once.
  virtual std::unique_ptr<TKorStream> MakeReader() = 0;
  // Milliseconds the transport adds to every read's silence limit.
  virtual int32_t ReadAllowanceMs() const { return 0; }
  // Takes the reader out of the transport, asks it to end and waits for it;
  // an echo it was collecting fails with leAbort. Null when there was none.
  std::unique_ptr<TKorStream> StopReader();

private:
  // The reply queue of the reader, started on first use; null once interrupted.
  TKorQueueTimed* ReaderQueue();

  // Guards the pointer only, never a wait on the queue: the console's poll
  // asks Available while another thread may be creating the reader.
  // Lock order: FReaderGuard, then the reply queue's lock (Available,
  // TimeEcho, CancelEcho, TakeFaults); nothing takes them the other way.
  mutable std::mutex FReaderGuard;
  std::unique_ptr<TKorStream> FReader;
  bool FInterrupted = false; // guarded by FReaderGuard
};

} // namespace korlink
