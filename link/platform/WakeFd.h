#pragma once
// A descriptor that a thread blocked in poll() can be woken through, now or at
// a time set in advance. Raised for good it stays readable, so a stop request
// is never lost to a race with the start of the wait; an alarm set in advance
// costs the sleeping thread nothing until it rings.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace korlink {

class TWakeFd {
public:
  using TClock = std::chrono::steady_clock;

  // Throws std::system_error when the system has no descriptor to spare.
  TWakeFd();
  ~TWakeFd();
  TWakeFd(const TWakeFd&) = delete;
  TWakeFd& operator=(const TWakeFd&) = delete;

  int Fd() const { return FFd; }
  // Makes Fd() readable from now on, for good.
  void Raise();
  // Makes Fd() readable from `when` at the latest until Lower(): an alarm
  // already set to ring earlier stays, as its owner sets the alarm again when
  // it rang, which saves a system call per alarm in a busy exchange. Nothing
  // once raised for good.
  void RaiseAt(TClock::time_point when);
  // Cancels an alarm set with RaiseAt.
  void Disarm();
  // Alarms asked for so far, whether they changed the time or not.
  uint64_t Alarms();
  // Cancels the alarm unless RaiseAt was called since Alarms() gave `alarms`:
  // for an owner that must not hold its own lock across the system call.
  void DisarmUnlessRaisedSince(uint64_t alarms);
  // Takes back an alarm that rang; a raise for good stays.
  void Lower();

private:
  void Arm(long seconds, long nanoseconds, bool absolute);

  int FFd = -1;
  std::mutex FGuard; // orders the raise for good against alarms set meanwhile
  bool FRaised = false;
  uint64_t FAlarms = 0;
  TClock::time_point FRingsAt = TClock::time_point::max(); // max: no alarm set
};

} // namespace korlink
