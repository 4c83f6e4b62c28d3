#pragma once
// Serving the instrument over UDP. Each command datagram is one sequence byte
// and the command bytes; every one of them goes to the instrument, and what it
// sends back goes to the datagram's sender as reply datagrams: two tag bytes
// (high first), one spare byte, the simulator's own sequence byte (one more per
// reply datagram, so no reply looks like a repeat of the one before) and the
// instrument's output.
#include "SimCommon.h"

#include <cstdint>
#include <string>

namespace korvanesim {

struct TUdpOptions {
  std::string Address = "127.0.0.1"; // where to listen; with Group, the interface that joins it
  uint16_t Port = 16385;             // 0 lets the system choose; the port in use is printed
  uint16_t Tag = 0;                  // the first two bytes of every reply datagram
  std::string Group;                 // a multicast group to join; empty: none
  // Test switches.
  bool RepeatReplies = false; // every reply datagram goes out twice
  bool Noise = false;         // before each reply: a 4-byte datagram and, with a tag, one with another tag
  uint64_t DropFirst = 0;     // the first N command datagrams are ignored
};

// "ADDRESS:PORT" with a dotted IPv4 address and a decimal port (0 to 65535);
// false when the text is not of that form.
bool ParseUdpEndpoint(const std::string& text, std::string& address, uint16_t& port);

// Prints "udp ADDRESS:PORT" (the port actually bound) on standard output, then
// serves `device` until a stop signal arrives or the device is done. With
// --verbose every command datagram is reported as
// "datagram SEQUENCE LENGTH ttl TTL". Returns the process exit status.
int ServeUdp(const TUdpOptions& options, TSimDevice& device, TStopSignals& stop);

// Adds --udp ADDRESS:PORT with --tag HHHH, --group GROUP and the test switches
// --repeat-replies, --noise and --drop-first N.
void AddUdpMode(TSimModes& modes);

} // namespace korvanesim
