#pragma once
// The reply queue of a stream reader: a byte ring whose readers wait for an
// exact number of bytes and give up after a silence. Each waiting reader keeps
// its own deadline, restarted whenever bytes arrive, so the filling thread
// needs no timer and can sleep in its receive for as long as the line is quiet.
#include <condition_variable>
#include <cstdint>
#include <string>

#include "engine/KorError.h"
#include "engine/KorQueue.h"

namespace korlink {

class TKorQueueTimed : public TKorQueue {
public:
  // Who reads. An abort (Abort, after the link flushed) is meant for the
  // callers waiting for replies: the link thread's own echo reads neither fail
  // on it nor use it up.
  enum class TReader { Caller, Echo };

  explicit TKorQueueTimed(int32_t capacity);

  // Waits for exactly `length` bytes, allowing `timeoutMs` of silence between
  // arrivals (ForeverMs: no limit); raises EKorLink with leTimeOut, leAbort or
  // a signalled code. After a failure with no other reader waiting, the queue
  // is empty. A length of 0 or less takes nothing.
  std::string Read(int32_t length, int32_t timeoutMs, TReader reader = TReader::Caller);
  // Fails the callers' next read (or the one waiting) with leAbort. With no
  // reader waiting, the bytes now waiting are stale and go at once, so the
  // next echo read starts clean.
  void Abort() override;
  // Called by the filling thread: an error code fails the readers waiting
  // now; leOK only has them look at their deadlines again.
  void Signal(EKorLinkErrno code);
  // For good: from now on every read that has to wait fails with `code`
  // (leBroken after a fatal port fault, leAbort while the link is torn down).
  // Bytes already waiting can still be read.
  void Shut(EKorLinkErrno code);

protected:
  void WakeReaders() override { FChanged.notify_all(); }

private:
  EKorLinkErrno WaitFor(int32_t length, int32_t timeoutMs, TReader reader,
                        std::unique_lock<std::recursive_mutex>& lock);

  std::condition_variable_any FChanged; // waited on with FLock held once
  int32_t FWaiters = 0;
  uint64_t FSignals = 0; // error signals so far; a waiter fails on a new one
  EKorLinkErrno FSignalled = leOK;
  EKorLinkErrno FShut = leOK;
};

} // namespace korlink
