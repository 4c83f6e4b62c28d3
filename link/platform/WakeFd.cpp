#include "platform/WakeFd.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace korlink {

// A timer descriptor on the monotonic clock, which the steady clock reads:
// readable once it expired, until its expirations are read.
TWakeFd::TWakeFd() : FFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
  if (FFd < 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

TWakeFd::~TWakeFd()
{
  close(FFd);
}

void TWakeFd::Arm(long seconds, long nanoseconds, bool absolute)
{
  itimerspec spec{};
  spec.it_value.tv_sec = seconds;
  spec.it_value.tv_nsec = nanoseconds;
  timerfd_settime(FFd, absolute ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

void TWakeFd::Raise()
{
  std::lock_guard guard(FGuard);
  FRaised = true;
  Arm(0, 1, false); // 0 would disarm: one nanosecond from now
}

void TWakeFd::RaiseAt(TClock::time_point when)
{
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::lock_guard guard(FGuard);
  ++FAlarms;
  if (FRaised || FRingsAt <= when)
    return;
  FRingsAt = when;
  // An absolute time of 0 would disarm; any time that early has passed anyway.
  const auto at = since > 0 ? since : 1;
  Arm(static_cast<long>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000), true);
}

void TWakeFd::Disarm()
{
  std::lock_guard guard(FGuard);
  if (!FRaised && FRingsAt != TClock::time_point::max())
    Arm(0, 0, false);
  FRingsAt = TClock::time_point::max();
}

uint64_t TWakeFd::Alarms()
{
  std::lock_guard guard(FGuard);
  return FAlarms;
}

void TWakeFd::DisarmUnlessRaisedSince(uint64_t alarms)
{
  std::lock_guard guard(FGuard);
  if (FAlarms != alarms || FRaised || FRingsAt == TClock::time_point::max())
    return;
  Arm(0, 0, false);
  FRingsAt = TClock::time_point::max();
}

void TWakeFd::Lower()
{
  std::lock_guard guard(FGuard);
  uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = read(FFd, &expirations, sizeof expirations);
  FRingsAt = TClock::time_point::max();
  if (FRaised)
    Arm(0, 1, false);
}

} // namespace korlink
