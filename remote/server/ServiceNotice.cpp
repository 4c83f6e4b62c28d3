/*
 * Sends the server's state to systemd and reads the watchdog interval once, at construction.
 */
#include "server/ServiceNotice.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace korlink::remote {

TServiceNotice::TServiceNotice()
{
  uint64_t usec = 0;
  // 30000000 us / 2000 gives 15000 ms; the 1 ms floor keeps tiny intervals from becoming zero.
  if (sd_watchdog_enabled(0, &usec) > 0)
    FAliveInterval = std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(usec / 2000));
}

void TServiceNotice::Ready(const std::string& status) const
{
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void TServiceNotice::Stopping() const
{
  sd_notify(0, "STOPPING=1");
}

void TServiceNotice::Alive() const
{
  sd_notify(0, "WATCHDOG=1");
}

} // namespace korlink::remote
