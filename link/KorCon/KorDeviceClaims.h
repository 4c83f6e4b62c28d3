#pragma once
// Which devices a probe line's link could reach while it opens. Two lines
// that claim the same device must not open at the same time, or their
// handshakes would meet at one instrument and the outcome would depend on
// timing. A claim is either exclusive (a serial port, one UDP peer) or shared
// with every line that shares it (the UDP port number that a multicast line
// or a line whose host is not known yet could reach on any host).
#include <cstdint>
#include <string>
#include <vector>

namespace korlink {

class TKorLinkSpec;

struct TDeviceClaim {
  std::string Device;
  bool Exclusive = true;

  bool operator==(const TDeviceClaim&) const = default;
};

// The IPv4 addresses of this host and the broadcast addresses of its networks,
// looked up once per scan.
class TLocalAddresses {
public:
  // The addresses of the interfaces of this host (and network namespace).
  static TLocalAddresses OfThisHost();

  // `address` (host byte order) reaches this host: loopback, "any", or an
  // interface's own address.
  bool IsThisHost(uint32_t address) const;
  // `address` reaches every host that listens: limited or directed broadcast,
  // or a multicast group.
  bool IsGroup(uint32_t address) const;

  std::vector<uint32_t> FOwn;
  std::vector<uint32_t> FBroadcast;
};

// The devices the link of `spec` (a valid specification) could reach.
// Simulated instruments claim nothing: each lives in its own link.
std::vector<TDeviceClaim> DeviceClaims(const TKorLinkSpec& spec, const TLocalAddresses& here);

} // namespace korlink
