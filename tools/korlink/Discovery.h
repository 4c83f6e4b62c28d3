#pragma once
// Finds korlink servers on the network: the DNS-SD services of type
// _korlink._tcp the Avahi daemon sees, each resolved to its addresses.
// Nothing here connects to what it finds.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace korlink::cli {

struct TFoundServer {
  std::string Name;
  std::string Host;
  // "10.0.0.7:50051" or "[fe80::1%eth0]:50051", as a REMOTE line takes it.
  std::string Address;
  // The TXT records, by key.
  std::map<std::string, std::string> Facts;
};

struct TDiscovery {
  std::vector<TFoundServer> Servers;
  // Why nothing could be asked, when the daemon is missing or refused.
  std::string Failure;
};

// Browses until the daemon has told all it knows and every service found is
// resolved, or `within` has passed. The servers are sorted by name, then
// address, once each.
TDiscovery Discover(std::chrono::milliseconds within);

} // namespace korlink::cli
