#include "platform/TimerFd.h"

#include <cerrno>
#include <cstdint>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace korlink {

// On the monotonic clock, which the steady clock reads.
TTimerFd::TTimerFd() : FFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
  if (FFd < 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

TTimerFd::~TTimerFd()
{
  close(FFd);
}

void TTimerFd::ArmAt(TClock::time_point when)
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // An absolute time of 0 would disarm; any time that early has passed anyway.
  const auto at = ns > 0 ? ns : 1;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  timerfd_settime(FFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void TTimerFd::Disarm()
{
  const itimerspec spec{};
  timerfd_settime(FFd, 0, &spec, nullptr);
}

void TTimerFd::Clear()
{
  uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = read(FFd, &expirations, sizeof expirations);
}

} // namespace korlink
