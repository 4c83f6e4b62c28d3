#pragma once
// Tells the service manager that runs korlink serve (systemd's Type=notify)
// when it is ready, when it stops, and that it still serves, through
// sd_notify; without NOTIFY_SOCKET in the environment, says nothing.
#include <chrono>
#include <string>

namespace korlink::remote {

class TServiceNotice {
public:
  TServiceNotice();

  void Ready(const std::string& status) const;
  void Stopping() const;
  // How often the watchdog wants to hear that the server still serves:
  // half the interval the manager set (WATCHDOG_USEC); zero for never.
  std::chrono::milliseconds AliveInterval() const { return FAliveInterval; }
  void Alive() const;

private:
  std::chrono::milliseconds FAliveInterval{0};
};

} // namespace korlink::remote
