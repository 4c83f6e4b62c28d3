// UDP links to korvane-sim: on loopback against an in-process reference
// instrument, and over multicast inside a private network namespace that the
// test makes for itself.
#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "KorVirtual/KorSockNIL.h"
#include "engine/KorLink.h"
#include "log/LogRecord.h"
#include "log/LogSwitch.h"
#include "platform/Clock.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace korlink {
namespace {

using test::Hex4;
using TSim = test::TUdpSim;

const char* const SimPath = test::SimProgram();

// Every command datagram the simulator took, as --verbose reports them:
// sequence, length and time-to-live.
struct TDatagram {
  unsigned Sequence, Length;
  int Ttl;
};

std::vector<TDatagram> Datagrams(const TSim& sim)
{
  std::vector<TDatagram> datagrams;
  std::istringstream in(sim.Errors());
  for (std::string line; std::getline(in, line);) {
    TDatagram d{};
    if (std::sscanf(line.c_str(), "korvane-sim: datagram %u %u ttl %d", &d.Sequence, &d.Length, &d.Ttl) == 3)
      datagrams.push_back(d);
  }
  return datagrams;
}

// A link with the same spec whose instrument runs in this process: what the
// UDP link must reproduce byte for byte.
std::unique_ptr<TKorLink> ReferenceLink(const TKorLinkSpec& spec)
{
  auto link =
      std::make_unique<TKorLink>(spec, [](TKorLink& owner) { return std::make_shared<TKorSockNIL>(owner); });
  EXPECT_TRUE(link->Open());
  return link;
}

struct TSimCase {
  const char* Name;
  std::vector<std::string> Switches;
  const char* Tag; // the link's tag option
};

class UdpSim : public testing::TestWithParam<TSimCase> {};

TEST_P(UdpSim, LinkBehavesAsTheInProcessInstrument)
{
  if (SimPath == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  std::vector<std::string> arguments{"--verbose", "--udp", "127.0.0.1:0", "--id", "QM001003"};
  arguments.insert(arguments.end(), GetParam().Switches.begin(), GetParam().Switches.end());
  const TSim sim(arguments);
  const uint16_t port = sim.Port();
  ASSERT_NE(port, 0) << "korvane-sim did not start";

  const TKorLinkSpec spec("UDP:127.0.0.1:" + Hex4(port) + ":" + GetParam().Tag + ":QM001003");
  auto link = TKorLink::Connect(spec);
  ASSERT_NE(link, nullptr) << "handshake or identity failed";
  auto reference = ReferenceLink(spec);
  EXPECT_EQ(link->Name(), reference->Name());
  EXPECT_EQ(link->Identify(0), "QM001003");
  // The device strings live in the instrument's memory: after a reopen (which
  // forgets what was cached) they read back the same over the network.
  const std::string ident = link->ReadIdent();
  EXPECT_EQ(ident.size(), 8u);
  EXPECT_EQ(link->ReadString8(), ident);
  EXPECT_EQ(link->ReadVendor(), reference->ReadVendor());
  EXPECT_EQ(link->ReadString4(), reference->ReadString4());
  link->Close();
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(link->ReadIdent(), ident);

  const struct {
    std::string text;
    int layer;
  } commands[] = {
      // Each ends in the one byte that answers, so no reply overtakes an echo.
      {"?", 0},           {"[42]@[a7]sp", 0},
      {"np", 0},          {"[11]@[20]s[10]@[5a]sw", 0},
      {"[11]@[20]sr", 0}, {std::string(300, '0') + "p", 0}, // several datagrams
      {"?", 1},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.text + " on layer " + std::to_string(c.layer));
    reference->Command(c.text, c.layer);
    const std::string expected = reference->Reply(0, 0);
    link->Command(c.text, c.layer);
    EXPECT_EQ(link->Receive(static_cast<int32_t>(expected.size()), 0), expected);
  }

  // A 65-byte command travels as datagrams of 65 and 2 bytes.
  const std::size_t before = Datagrams(sim).size();
  link->Command(std::string(65, '0'), 0);
  link->Receive(0, 0); // waits until it was issued and echoed
  std::vector<unsigned> lengths;
  const auto seen = Datagrams(sim);
  for (std::size_t i = before; i < seen.size(); ++i)
    lengths.push_back(seen[i].Length);
  EXPECT_EQ(lengths, (std::vector<unsigned>{65, 2}));

  // Enough datagrams for the sequence to wrap: the simulator saw 0, 1, 2, ...
  link->Command(std::string(64 * 256, '0'), 0);
  link->Receive(0, 0);
  const auto datagrams = Datagrams(sim);
  ASSERT_GT(datagrams.size(), 256u);
  for (std::size_t i = 0; i < datagrams.size(); ++i)
    ASSERT_EQ(datagrams[i].Sequence, i & 255u) << "datagram " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, UdpSim,
    testing::Values(
        TSimCase{"Plain", {}, ""},
        TSimCase{"TaggedWithRepeatsAndNoise", {"--tag", "1234", "--repeat-replies", "--noise"}, "1234"},
        // The first "!" of the handshake is lost: one echo time-out, then the link opens.
        TSimCase{"FirstDatagramLost", {"--drop-first", "1"}, ""}),
    [](const testing::TestParamInfo<TSimCase>& info) { return std::string(info.param.Name); });

// An instrument that answers "?" and then stops (korvane-sim exits after so
// many command bytes, in the middle of the device-string reads) costs its line
// one unanswered transfer, not one per string: after the first time-out the
// open sends nothing more.
TEST(UdpSimSilence, AnInstrumentSilentAfterItsIdentityCostsOneUnansweredTransfer)
{
  if (SimPath == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  const test::TTempDir dir;
  const std::string log = dir / "dialogue.log";
  for (const char* exitAfter : {"100", "300"}) {
    SCOPED_TRACE(std::string("--exit-after ") + exitAfter);
    std::filesystem::remove(log);
    LogTo(log);
    const TSim sim({"--udp", "127.0.0.1:0", "--exit-after", exitAfter});
    const uint16_t port = sim.Port();
    ASSERT_NE(port, 0) << "korvane-sim did not start";
    const std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(port)));
    LogTo("");
    EXPECT_NE(link, nullptr) << "it answered its identity";
    std::vector<TLogEv> events;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (const std::optional<TLogRecord> record = ParseLogLine(line))
        events.push_back(record->Ev);
    const auto timeout = std::find(events.begin(), events.end(), TLogEv::Timeout);
    ASSERT_NE(timeout, events.end()) << "the simulator must have stopped during the open";
    EXPECT_EQ(std::find(timeout, events.end(), TLogEv::Issue), events.end());
  }
}

TEST(UdpSimScan, ProbeFileLineOpensALinkThroughTheEntryPoints)
{
  if (SimPath == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  const TSim sim({"--verbose", "--udp", "127.0.0.1:0"});
  const uint16_t port = sim.Port();
  ASSERT_NE(port, 0) << "korvane-sim did not start";

  const test::TProbeHome home;
  const std::string line = "UDP:127.0.0.1:" + Hex4(port) + "::QM00";
  test::TProbeHome::Write(home.XdgDir() + "/udp.prb", "# the simulator\n" + line + " # korvane-sim\n");

  LinkInit();
  // Only the file's own line may be scanned: nothing else is ever opened here.
  if (LinkLoadProbe("udp.prb")) {
    EXPECT_EQ(LinkScan(100), 1);
    ASSERT_EQ(LinkAvailable(-1), 1);
    char name[LinkNameCapacity];
    EXPECT_EQ(std::string(LinkName(0, name)), line);
    LinkCommand(0, "?", 0);
    for (int64_t end = NowMs() + 5000; LinkAvailable(0) < 10 && NowMs() < end;)
      SleepMs(5);
    char reply[10];
    ASSERT_TRUE(LinkReceive(0, reply, 10, 0));
    EXPECT_EQ(std::string(reply, 10), "\rQM001003\r");
  } else {
    ADD_FAILURE() << "the probe file was not found";
  }
  LinkDone();
}

// --- Multicast, only ever inside a network namespace of the test's own ---

constexpr const char* NamespaceMark = "KORLINK_UDP_TEST_IN_NETNS";

// True when this process sees no interface but loopback, as in a new namespace.
bool OnlyLoopback()
{
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr)
    return false;
  bool onlyLo = true;
  for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
    onlyLo = onlyLo && std::strcmp(i->if_name, "lo") == 0;
  if_freenameindex(interfaces);
  return onlyLo;
}

// In the child, before exec: loopback up with multicast, and the multicast
// range routed to it. System calls only, as the parent may have threads.
int PrepareLoopback()
{
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &loopback) != 0)
    return errno;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP | IFF_MULTICAST);
  if (ioctl(fd, SIOCSIFFLAGS, &loopback) != 0)
    return errno;
  rtentry route{};
  auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  destination->sin_family = AF_INET;
  destination->sin_addr.s_addr = htonl(0xE0000000u); // 224.0.0.0
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(0xF0000000u); // /4
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  if (ioctl(fd, SIOCADDRT, &route) != 0)
    return errno;
  close(fd);
  return 0;
}

void MulticastInsideNamespace()
{
  ASSERT_TRUE(OnlyLoopback()) << "refusing to send multicast outside a private namespace";
  const TSim sim({"--verbose", "--udp", "127.0.0.1:16385", "--group", MulticastGroup, "--id", "QM001003"});
  ASSERT_EQ(sim.Port(), 16385) << "korvane-sim did not join the group";

  const TKorLinkSpec spec("UDP:MULTICAST");
  auto link = TKorLink::Connect(spec);
  ASSERT_NE(link, nullptr) << "no answer over multicast";
  EXPECT_EQ(link->Identify(0), "QM001003");
  link->Command("[42]@[a7]sp", 0);
  EXPECT_EQ(link->Receive(4, 0), "\ra7\r");

  const auto datagrams = Datagrams(sim);
  ASSERT_FALSE(datagrams.empty());
  for (const auto& d : datagrams)
    EXPECT_EQ(d.Ttl, 1) << "datagram " << d.Sequence;
}

TEST(UdpMulticast, OpensAndTalksInsideAPrivateNetworkNamespace)
{
  if (SimPath == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  if (std::getenv(NamespaceMark) != nullptr) {
    MulticastInsideNamespace();
    return;
  }
  // Run this test again in a child that has a network namespace of its own.
  std::string filter = "--gtest_filter=UdpMulticast.OpensAndTalksInsideAPrivateNetworkNamespace";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  const std::string mark = std::string(NamespaceMark) + "=1";
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e)
    environment.push_back(*e);
  environment.push_back(const_cast<char*>(mark.c_str()));
  environment.push_back(nullptr);

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failure = unshare(CLONE_NEWNET) == 0 ? PrepareLoopback() : errno;
    if (failure == 0) {
      execve(self, argv, environment.data());
      failure = errno;
    }
    // Tell the parent why, then leave without running anything of the parent's.
    [[maybe_unused]] const ssize_t written = write(pipeFds[1], &failure, sizeof failure);
    _exit(111);
  }
  close(pipeFds[1]);
  int failure = 0;
  const bool reported = read(pipeFds[0], &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (reported)
    GTEST_SKIP() << "cannot make a private network namespace with multicast on loopback ("
                 << std::strerror(failure) << "); multicast is never tried outside one";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the multicast test failed inside its namespace (output above)";
}

} // namespace
} // namespace korlink
