#pragma once
// Win32-style events: an auto-reset event releases one wait per signal and a
// signal that finds no waiter stays pending; a manual-reset event stays set
// until reset and releases every wait meanwhile.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace korlink {

class TEvent {
public:
  TEvent(bool manualReset, bool initiallySet);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits without a time limit until the event is set; an auto-reset event is
  // reset again by the wait it releases.
  void WaitFor();
  // Waits at most `ms` milliseconds; true when the event was set.
  bool WaitFor(int ms);
  // Watches a manual-reset event for at most `us` microseconds without
  // sleeping, yielding the processor between looks; true when it was set.
  // For a wait that is usually over within a round trip to an instrument,
  // where being put to sleep and woken again costs more than the wait.
  bool SpinFor(int us) const;
  bool IsSet() const;

private:
  const bool FManualReset;
  mutable std::mutex FMutex;
  std::condition_variable FCondition;
  bool FSet;
  std::atomic<bool> FSeenSet; // FSet, for watching without the mutex
};

} // namespace korlink
