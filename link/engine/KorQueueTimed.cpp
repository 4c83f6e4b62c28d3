#include "engine/KorQueueTimed.h"

#include "platform/Clock.h"

namespace korlink {

TKorQueueTimed::TKorQueueTimed(int32_t capacity) : TKorQueue(capacity, TKorOverflow::Drop) {}

EKorLinkErrno TKorQueueTimed::WaitFor(int32_t length, int32_t timeoutMs, TReader reader,
                                      std::unique_lock<std::recursive_mutex>& lock)
{
  const uint64_t signals = FSignals;
  uint64_t stored = FStored;
  TDeadline deadline(timeoutMs);
  for (;;) {
    if (reader == TReader::Caller && FAborted)
      return leAbort;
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
    }
    if (deadline.Passed())
      return leTimeOut;
    if (deadline.Forever())
      FChanged.wait(lock);
    else
      FChanged.wait_until(lock, deadline.End());
  }
}

std::string TKorQueueTimed::Read(int32_t length, int32_t timeoutMs, TReader reader)
{
  std::unique_lock lock(FLock);
  if (length <= 0)
    return {};
  ++FWaiters;
  const EKorLinkErrno error = WaitFor(length, timeoutMs, reader, lock);
  --FWaiters;
  if (error != leOK) {
    // The last reader to fail resets the queue: partial replies are discarded,
    // never handed out. Only a caller uses up the abort meant for callers.
    if (FWaiters == 0) {
      if (error == leAbort && reader == TReader::Caller)
        FAborted = false;
      Clear();
    }
    throw EKorLink(error);
  }
  return TakeBytes(length);
}

void TKorQueueTimed::Abort()
{
  std::lock_guard lock(FLock);
  FAborted = true;
  if (FWaiters == 0)
    Clear();
  WakeReaders();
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

} // namespace korlink
