#include "engine/KorQueueTimed.h"

#include "platform/Clock.h"

namespace korlink {

TKorQueueTimed::TKorQueueTimed(int32_t capacity) : TKorQueue(capacity, TKorOverflow::Drop) {}

std::string TKorQueueTimed::Read(int32_t length, int32_t timeoutMs)
{
  std::unique_lock lock(FLock);
  if (FAborted) {
    FError = leAbort;
  } else {
    FError = leOK;
    while (FError == leOK && Count() < length) {
      FDeadline = NowMs() + timeoutMs;
      ++FWaiters;
      lock.unlock();
      FEvent.WaitFor();
      lock.lock();
      --FWaiters;
    }
  }
  if (FError != leOK) {
    // The last reader to fail resets the queue: partial replies are discarded,
    // never handed out.
    if (FWaiters == 0) {
      FAborted = false;
      Clear();
    }
    throw EKorLink(FError);
  }
  return TakeBytes(length);
}

bool TKorQueueTimed::HasWaiters() const
{
  std::lock_guard lock(FLock);
  return FWaiters > 0;
}

void TKorQueueTimed::Signal(EKorLinkErrno code)
{
  std::lock_guard lock(FLock);
  if (code != leOK)
    FError = code;
  else if (FAborted)
    FError = leAbort;
  else if (FWaiters > 0 && NowMs() > FDeadline)
    FError = leTimeOut;
  if (FError != leOK)
    FEvent.SetEvent();
}

} // namespace korlink
