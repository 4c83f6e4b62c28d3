#pragma once
// The reply queue of a stream reader: a byte ring whose readers wait for an
// exact number of bytes and give up after a silence. Each waiting reader keeps
// its own deadline, restarted whenever bytes arrive, so the filling thread
// needs no timer and can sleep in its receive for as long as the line is quiet.
//
// The echo of the chunk the link sent last is not waited for by anyone: the
// queue watches for it, and the filling thread hands it to the link as it
// completes, which saves a thread hand-over per chunk. Its silence limit rings
// an alarm the filling thread polls beside its input.
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/KorEcho.h"
#include "engine/KorError.h"
#include "engine/KorQueue.h"
#include "platform/Clock.h"

namespace korlink {

class TWakeFd;

class TKorQueueTimed : public TKorQueue {
public:
  // `alarm` rings when a watched echo's silence limit ends; without one a
  // watched echo never times out.
  explicit TKorQueueTimed(int32_t capacity, TWakeFd* alarm = nullptr);

  // Waits for exactly `length` bytes, allowing `timeoutMs` of silence between
  // arrivals (ForeverMs: no limit); raises EKorLink with leTimeOut, leAbort or
  // a signalled code. After a failure with nobody else waiting for bytes, the
  // queue is empty. A length of 0 or less takes nothing.
  std::string Read(int32_t length, int32_t timeoutMs);
  // Fails the next read (or the one waiting) with leAbort. With nobody waiting
  // for bytes, the bytes now waiting are stale and go at once, so the next
  // echo starts clean. A watched echo neither fails on it nor uses it up.
  void Abort() override;
  // Called by the filling thread: an error code fails the reads waiting now
  // and the watched echo; leOK only has readers look at their deadlines again.
  void Signal(EKorLinkErrno code);
  // For good: from now on every read that has to wait, and every echo not yet
  // complete, fails with `code` (leBroken after a fatal port fault, leAbort
  // while the link is torn down). Bytes already waiting can still be read.
  void Shut(EKorLinkErrno code);

  // The next `count` bytes, the oldest waiting first, are the echo of a chunk
  // about to be sent. Returned at once when they are all here; otherwise
  // handed to `sink` by the thread that completes them, or with a signalled
  // or shut code. One echo is watched at a time.
  std::optional<TEchoOutcome> Watch(int32_t count, TEchoTicket ticket, IKorEchoSink& sink);
  // The chunk has gone out: the echo watched under `ticket` fails with
  // leTimeOut after `silenceMs` without an arrival.
  void TimeWatch(TEchoTicket ticket, int32_t silenceMs);
  // Withdraws the echo watched under `ticket`; false when it was already
  // handed on.
  bool Unwatch(TEchoTicket ticket);
  // For the filling thread: stores received bytes, wakes the readers and
  // hands on an echo they complete.
  void Arrive(std::string_view data);
  // For the filling thread once the alarm rang: fails an echo whose silence
  // limit has passed, or sets the alarm for its new end.
  void Expire();

protected:
  void WakeReaders() override;

private:
  struct TWatch {
    int32_t Count;
    TEchoTicket Ticket;
    IKorEchoSink* Sink;
    TDeadline Silence;
  };
  // An echo taken out of the queue under its lock, handed on after it.
  struct THandOn {
    IKorEchoSink* Sink = nullptr;
    TEchoOutcome Outcome;
    void operator()();
  };

  EKorLinkErrno WaitFor(int32_t length, int32_t timeoutMs, std::unique_lock<std::recursive_mutex>& lock);
  // The steps below are entered with FLock held.
  THandOn CompleteWatch();
  THandOn FailWatch(EKorLinkErrno code);
  void SetAlarm();
  // Drops the waiting bytes unless someone still waits for them.
  void ClearIfUnwatched();

  TWakeFd* const FAlarm;
  std::condition_variable_any FChanged; // waited on with FLock held once
  int32_t FWaiters = 0;
  uint64_t FSignals = 0; // error signals so far; a waiter fails on a new one
  EKorLinkErrno FSignalled = leOK;
  EKorLinkErrno FShut = leOK;
  std::optional<TWatch> FWatch;
  bool FWakeLater = false; // Arrive wakes the readers once it let go of the lock
  bool FWakeDue = false;
};

} // namespace korlink
