#pragma once
// The reply queue of a stream reader: a byte ring whose readers wait for an
// exact number of bytes and give up after a silence. Each waiting reader keeps
// its own deadline, restarted whenever bytes arrive, so the filling thread
// needs no timer and can sleep in its receive for as long as the line is quiet.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/KorError.h"
#include "engine/KorQueue.h"
#include "platform/Clock.h"

namespace korlink {

class TKorQueueTimed : public TKorQueue {
public:
  explicit TKorQueueTimed(int32_t capacity);

  // Asked once before a silence limit is declared passed: true when input is
  // held by the system and not yet received, which then counts as an arrival
  // (on a busy machine the filling thread may run late, yet the instrument
  // did answer). Set by the filling thread before anyone reads.
  void SetInputProbe(std::function<bool()> probe) { FInputProbe = std::move(probe); }
  bool InputHeld() const { return FInputProbe && FInputProbe(); }

  // Waits for exactly `length` reply bytes, allowing `timeoutMs` of silence
  // between arrivals (ForeverMs: no limit); raises EKorLink with leTimeOut,
  // leAbort or a signalled code, or leIllegal once bytes were lost because
  // more came than the queue holds (what waits then has a hole). After a
  // failure with nobody else waiting for bytes, no reply byte is left
  // waiting. A length of 0 or less takes nothing.
  std::string Read(int32_t length, int32_t timeoutMs);
  // Bytes lost for lack of room since the last call.
  int64_t TakeLost();
  // Reply bytes a read could take now.
  int32_t Waiting() const;
  // Fails the reads waiting now with leAbort. With nobody waiting, the bytes
  // waiting go at once and nothing is left pending, so a later read, and the
  // reply it is for, are not touched.
  void Abort() override;
  // Called by the filling thread: an error code fails the reads waiting now;
  // leOK only has readers look at their deadlines again.
  void Signal(EKorLinkErrno code);
  // For good: from now on every read that has to wait fails with `code`
  // (leBroken after a fatal port fault, leAbort while the link is torn down).
  // Bytes already waiting can still be read.
  void Shut(EKorLinkErrno code);
  // For the filling thread: stores received reply bytes and wakes the readers.
  void Store(std::string_view data);

protected:
  void WakeReaders() override;

private:
  // Entered with FLock held.
  EKorLinkErrno WaitFor(int32_t length, int32_t timeoutMs, std::unique_lock<std::recursive_mutex>& lock);
  // Whether a silence limit has passed; before the first time it says so
  // since the last arrival, it asks the input probe.
  bool SilencePassed(TDeadline& silence, bool& probed);
  // Drops the bytes waiting.
  void DropReplies();

  std::function<bool()> FInputProbe;
  std::condition_variable_any FChanged; // waited on with FLock held once
  int32_t FWaiters = 0;
  uint64_t FSignals = 0; // error signals so far; a waiter fails on a new one
  EKorLinkErrno FSignalled = leOK;
  EKorLinkErrno FShut = leOK;
  int64_t FLost = 0;       // lost since the replies waiting were last dropped
  int64_t FLostUntold = 0; // lost since TakeLost last asked
  bool FWakeLater = false; // Store wakes the readers once it let go of the lock
  bool FWakeDue = false;
};

} // namespace korlink
