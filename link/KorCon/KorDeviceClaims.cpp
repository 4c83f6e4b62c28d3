#include "KorCon/KorDeviceClaims.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "KorSpec/KorLinkSpec.h"
#include "platform/SerialLock.h"
#include "platform/SerialPort.h"

namespace korlink {

namespace {

uint32_t HostOrder(const sockaddr* address)
{
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

bool Contains(const std::vector<uint32_t>& addresses, uint32_t address)
{
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// A serial line reaches its device node under any name: "COM3" and
// "/dev/ttyS2", a symbolic link, another node for the same device number. Two
// names with one lock file refuse each other while either is open.
std::vector<TDeviceClaim> SerialClaims(const TKorLinkSpec& spec)
{
  const std::string path = TSerialPort::DeviceName(spec.ShortText());
  std::vector<TDeviceClaim> claims{{"lock " + TSerialLock::LockPath(path), true}};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      claims.push_back(
          {"device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), true});
    else
      claims.push_back({"file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), true});
  }
  return claims;
}

// A unicast line claims its peer alone and shares the port number with every
// other unicast line; a line that could reach any host on that port (a group,
// a broadcast, a host name not resolved yet) claims the port number alone.
std::vector<TDeviceClaim> UdpClaims(const TKorLinkSpec& spec, const TLocalAddresses& here)
{
  const std::string port = std::to_string(spec.FPort);
  const TDeviceClaim anyHost{"udp *:" + port, true};
  in_addr parsed{};
  if (spec.FKind == lkMCAST || spec.FAddress.empty() ||
      ::inet_pton(AF_INET, spec.FAddress.c_str(), &parsed) != 1)
    return {anyHost};
  const uint32_t address = ntohl(parsed.s_addr);
  if (here.IsGroup(address))
    return {anyHost};
  // Every address of this host reaches an instrument bound to all of them.
  const std::string peer = here.IsThisHost(address) ? "this host" : spec.FAddress;
  return {{"udp *:" + port, false}, {"udp " + peer + ":" + port, true}};
}

} // namespace

TLocalAddresses TLocalAddresses::OfThisHost()
{
  TLocalAddresses here;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return here;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    here.FOwn.push_back(HostOrder(entry->ifa_addr));
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
        entry->ifa_broadaddr->sa_family == AF_INET)
      here.FBroadcast.push_back(HostOrder(entry->ifa_broadaddr));
  }
  ::freeifaddrs(list);
  return here;
}

bool TLocalAddresses::IsThisHost(uint32_t address) const
{
  return (address >> 24) == 127 || address == INADDR_ANY || Contains(FOwn, address);
}

bool TLocalAddresses::IsGroup(uint32_t address) const
{
  return address == INADDR_BROADCAST || IN_MULTICAST(address) || Contains(FBroadcast, address);
}

std::vector<TDeviceClaim> DeviceClaims(const TKorLinkSpec& spec, const TLocalAddresses& here)
{
  switch (spec.Method()) {
  case lpTTY:
  case lpUSB: return SerialClaims(spec);
  case lpUDP: return UdpClaims(spec, here);
  case lpNIL:
  case lpREMOTE: break;
  }
  return {};
}

} // namespace korlink
