/*
 * Builds signal and wait on a mutex-guarded flag and a condition variable. FSet is the state the
 * blocking waits test; FSeenSet copies it inside the same locked sections, so SpinFor can watch it
 * without the mutex.
 */
#include "platform/Event.h"

#include <chrono>
#include <thread>

namespace korlink {

TEvent::TEvent(bool manualReset, bool initiallySet)
    : FManualReset(manualReset), FSet(initiallySet), FSeenSet(initiallySet)
{
}

void TEvent::SetEvent()
{
  {
    std::lock_guard lock(FMutex);
    FSet = true;
    FSeenSet.store(true, std::memory_order_release);
  }
  // A manual-reset signal lets every waiter through; an auto-reset one is used up by the first.
  if (FManualReset)
    FCondition.notify_all();
  else
    FCondition.notify_one();
}

void TEvent::ResetEvent()
{
  std::lock_guard lock(FMutex);
  FSet = false;
  FSeenSet.store(false, std::memory_order_release);
}

void TEvent::WaitFor()
{
  std::unique_lock lock(FMutex);
  FCondition.wait(lock, [this] { return FSet; });
  if (!FManualReset) {
    FSet = false;
    FSeenSet.store(false, std::memory_order_release);
  }
}

bool TEvent::WaitFor(int ms)
{
  std::unique_lock lock(FMutex);
  // The flag is tested before sleeping and again at time-out, so 0 ms merely polls.
  if (!FCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FSet; }))
    return false;
  if (!FManualReset) {
    FSet = false;
    FSeenSet.store(false, std::memory_order_release);
  }
  return true;
}

bool TEvent::SpinFor(int us) const
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    // Looking before checking the time gives even 0 us one look.
    if (FSeenSet.load(std::memory_order_acquire))
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    // Gives the processor to whatever else is ready to run here, such as the
    // kernel worker that carries the instrument's bytes, rather than holding it.
    std::this_thread::yield();
  }
}

bool TEvent::IsSet() const
{
  std::lock_guard lock(FMutex);
  return FSet;
}

} // namespace korlink
