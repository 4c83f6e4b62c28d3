#include "platform/Event.h"

#include <chrono>

namespace korlink {

TEvent::TEvent(bool manualReset, bool initiallySet) : FManualReset(manualReset), FSet(initiallySet) {}

void TEvent::SetEvent()
{
  {
    std::lock_guard lock(FMutex);
    FSet = true;
  }
  if (FManualReset)
    FCondition.notify_all();
  else
    FCondition.notify_one();
}

void TEvent::ResetEvent()
{
  std::lock_guard lock(FMutex);
  FSet = false;
}

void TEvent::WaitFor()
{
  std::unique_lock lock(FMutex);
  FCondition.wait(lock, [this] { return FSet; });
  if (!FManualReset)
    FSet = false;
}

bool TEvent::WaitFor(int ms)
{
  std::unique_lock lock(FMutex);
  if (!FCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FSet; }))
    return false;
  if (!FManualReset)
    FSet = false;
  return true;
}

bool TEvent::IsSet() const
{
  std::lock_guard lock(FMutex);
  return FSet;
}

} // namespace korlink
