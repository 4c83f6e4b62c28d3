#include "engine/KorQueueTimed.h"

#include <utility>

namespace korlink {

TKorQueueTimed::TKorQueueTimed(int32_t capacity) : TKorQueue(capacity, TKorOverflow::Drop) {}

void TKorQueueTimed::WakeReaders()
{
  // A reader woken while the lock is still held would only block on it again.
  if (FWakeLater)
    FWakeDue = true;
  else
    FChanged.notify_all();
}

int32_t TKorQueueTimed::Waiting() const
{
  auto lock = Lock();
  return Count();
}

bool TKorQueueTimed::SilencePassed(TDeadline& silence, bool& probed)
{
  if (!silence.Passed())
    return false;
  if (!probed && FInputProbe) {
    probed = true;
    if (FInputProbe()) {
      silence.Restart();
      return false;
    }
  }
  return true;
}

EKorLinkErrno TKorQueueTimed::WaitFor(int32_t length, int32_t timeoutMs,
                                      std::unique_lock<std::recursive_mutex>& lock)
{
  const uint64_t signals = FSignals;
  uint64_t stored = FStored;
  TDeadline deadline(timeoutMs);
  bool probed = false;
  for (;;) {
    if (FAborted)
      return leAbort;
    if (FLost > 0)
      return leIllegal;
    if (Count() >= length)
      return leOK;
    if (FSignals != signals)
      return FSignalled;
    if (FShut != leOK)
      return FShut;
    if (FStored != stored) {
      // Input arrived: the silence limit starts again.
      stored = FStored;
      deadline.Restart();
      probed = false;
    }
    if (SilencePassed(deadline, probed))
      return leTimeOut;
    if (deadline.Forever())
      FChanged.wait(lock);
    else
      FChanged.wait_until(lock, deadline.End());
  }
}

std::string TKorQueueTimed::Read(int32_t length, int32_t timeoutMs)
{
  std::unique_lock lock(FLock);
  if (length <= 0)
    return {};
  ++FWaiters;
  const EKorLinkErrno error = WaitFor(length, timeoutMs, lock);
  --FWaiters;
  if (error != leOK) {
    // The last reader to fail resets the queue: partial replies are discarded,
    // never handed out.
    if (FWaiters == 0) {
      if (error == leAbort)
        FAborted = false;
      DropReplies();
    }
    throw EKorLink(error);
  }
  return TakeBytes(length);
}

int64_t TKorQueueTimed::TakeLost()
{
  auto lock = Lock();
  return std::exchange(FLostUntold, 0);
}

void TKorQueueTimed::DropReplies()
{
  FLost = 0;
  Clear();
}

void TKorQueueTimed::Abort()
{
  std::lock_guard lock(FLock);
  // A pending abort with nobody waiting would fail whichever read came next,
  // which may be for a later command's good reply.
  if (FWaiters > 0) {
    FAborted = true;
    WakeReaders();
  } else {
    DropReplies();
  }
}

void TKorQueueTimed::Signal(EKorLinkErrno code)
{
  std::lock_guard lock(FLock);
  if (code != leOK) {
    ++FSignals;
    FSignalled = code;
  }
  WakeReaders();
}

void TKorQueueTimed::Shut(EKorLinkErrno code)
{
  std::lock_guard lock(FLock);
  if (FShut == leOK)
    FShut = code;
  WakeReaders();
}

void TKorQueueTimed::Store(std::string_view data)
{
  std::unique_lock lock(FLock);
  FWakeLater = true;
  if (const std::size_t lost = Put(data); lost > 0) {
    // The reply waiting now has a hole: no read may hand it out.
    FLost += static_cast<int64_t>(lost);
    FLostUntold += static_cast<int64_t>(lost);
  }
  FWakeLater = false;
  const bool wake = std::exchange(FWakeDue, false) && FWaiters > 0;
  lock.unlock();
  if (wake)
    FChanged.notify_all();
}

} // namespace korlink
