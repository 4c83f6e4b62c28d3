#pragma once
// The serial device listing beside a probe file, for programs linked with the
// library itself (korlink ports --probe); the shared library's entry point is
// LinkPorts in KorLinkApi.h.
#include <string>
#include <vector>

namespace korlink {

// As LinkPorts, and each object ends in "in_probe": whether one of the TTY:
// and USB: lines of `probeLines` names the device, symbolic links followed.
std::string LinkPortsInProbe(const std::vector<std::string>& probeLines);

} // namespace korlink
