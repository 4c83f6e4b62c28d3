// Which probe lines a concurrent scan keeps apart: those that could reach one
// device, by any of its names, wait for each other in file order; others open
// at once. UDP lines here are parsed only, never opened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <string>
#include <vector>

#include "KorCon/KorDeviceClaims.h"
#include "KorCon/KorScanOrder.h"
#include "KorSpec/KorLinkSpec.h"
#include "support/ProbeHome.h"

using namespace korlink;
using korlink::test::TProbeHome;

namespace {

uint32_t Address(const char* dotted)
{
  in_addr parsed{};
  inet_pton(AF_INET, dotted, &parsed);
  return ntohl(parsed.s_addr);
}

// This host as the tests see it: one interface address and its network's
// broadcast address, from the documentation range.
TLocalAddresses TestHost()
{
  TLocalAddresses here;
  here.FOwn = {Address("192.0.2.5")};
  here.FBroadcast = {Address("192.0.2.255")};
  return here;
}

std::vector<TDeviceClaim> ClaimsOf(const std::string& line)
{
  const TKorLinkSpec spec(line);
  EXPECT_TRUE(spec.FValid) << line;
  return DeviceClaims(spec, TestHost());
}

// Whether the second line must wait for the first.
bool KeptApart(const std::string& first, const std::string& second)
{
  const auto order = ScanOrder({ClaimsOf(first), ClaimsOf(second)});
  return order[1] == std::vector<size_t>{0};
}

struct TPairCase {
  std::string First, Second;
  bool Apart;
};

TEST(ConManClaims, LinesThatCouldReachOneDeviceAreKeptApart)
{
  TProbeHome home;
  const std::string node = TProbeHome::Write(home.Root() / "node", "");
  const std::string alias = (home.Root() / "alias").string();
  std::filesystem::create_symlink(node, alias);
  const std::string other = TProbeHome::Write(home.Root() / "other", "");
  const std::string sameBaseName = TProbeHome::Write(home.Root() / "sub" / "node", "");

  const std::vector<TPairCase> cases{
      // Serial: one port by its two names, through a link, or by one lock file.
      {"TTY:COM3", "USB:/dev/ttyS2", true},
      {"TTY:" + node, "TTY:" + alias + ":9600:QM", true},
      {"TTY:" + node, "TTY:" + sameBaseName, true},
      {"TTY:" + node, "TTY:" + other, false},
      {"TTY:COM3", "TTY:COM4", false},
      // UDP: one peer under two names; every address of this host is one peer.
      {"UDP:192.0.2.9:4002", "UDP:192.0.2.9:4002:00A5:QM", true},
      {"UDP:127.0.0.1:4002", "UDP:127.0.0.2:4002", true},
      {"UDP:127.0.0.1:4002", "UDP:192.0.2.5:4002", true},
      {"UDP:127.0.0.1:4002", "UDP:0.0.0.0:4002", true},
      {"UDP:192.0.2.9", "UDP:192.0.2.10", false},
      {"UDP:192.0.2.9:4002", "UDP:192.0.2.9:4003", false},
      // A line that may reach any host on its port waits for every line on it.
      {"UDP:MULTICAST", "UDP:192.0.2.9", true},
      {"UDP:192.0.2.9", "UDP:MULTICAST", true},
      {"UDP:MULTICAST:4002", "UDP:192.0.2.9", false},
      {"UDP:lab", "UDP:192.0.2.9", true},
      {"UDP:", "UDP:192.0.2.9", true},
      {"UDP:255.255.255.255", "UDP:192.0.2.9", true},
      {"UDP:192.0.2.255", "UDP:192.0.2.9", true},
      {"UDP:239.1.2.3", "UDP:192.0.2.9", true},
      // Different kinds never meet; simulated instruments claim nothing (the
      // scan keeps lines of one name apart by itself).
      {"TTY:COM1", "UDP:192.0.2.9", false},
      {"NIL:", "NIL:", false},
  };
  for (const TPairCase& c : cases)
    EXPECT_EQ(KeptApart(c.First, c.Second), c.Apart) << c.First << " / " << c.Second;
}

struct TOrderCase {
  const char* Name;
  std::vector<std::vector<TDeviceClaim>> Claims;
  std::vector<std::vector<size_t>> After;
};

TEST(ConManClaims, ExclusiveClaimsWaitForAllEarlierSharedOnlyForExclusive)
{
  const TDeviceClaim portAlone{"port", true}, portShared{"port", false}, peer{"peer", true};
  const std::vector<TOrderCase> cases{
      {"shared claims open together, after the exclusive one before them",
       {{portAlone}, {portShared}, {portShared}, {portAlone}, {portShared}},
       {{}, {0}, {0}, {0, 1, 2}, {3}}},
      {"a line waits once for a line it meets on two devices",
       {{portAlone, peer}, {portAlone, peer}},
       {{}, {0}}},
      {"of two devices, only the one claimed alone orders",
       {{portShared, peer}, {portShared, peer}, {portAlone}},
       {{}, {0}, {0, 1}}},
      {"lines on different devices wait for nothing", {{portAlone}, {peer}, {}}, {{}, {}, {}}},
  };
  for (const TOrderCase& c : cases)
    EXPECT_EQ(ScanOrder(c.Claims), c.After) << c.Name;
}

} // namespace
