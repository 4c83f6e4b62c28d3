#pragma once
// A timer a thread blocked in poll() wakes through: readable from the time it
// is armed for until Clear. Arming and disarming are one system call each and
// wake nobody, so a limit met before it ends costs no thread a wake-up.
#include <chrono>

namespace korlink {

class TTimerFd {
public:
  using TClock = std::chrono::steady_clock;

  // Throws std::system_error when the system has no descriptor to spare.
  TTimerFd();
  ~TTimerFd();
  TTimerFd(const TTimerFd&) = delete;
  TTimerFd& operator=(const TTimerFd&) = delete;

  int Fd() const { return FFd; }
  void ArmAt(TClock::time_point when);
  void Disarm();
  // Takes back an expiry that made it readable.
  void Clear();

private:
  int FFd = -1;
};

} // namespace korlink
