// Serial links end to end against korvane-sim on a pseudo-terminal: probe
// scan, handshake, identity, device strings, both command layers, line
// settings, lock files, hang-up, echo corruption and reopening.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>

#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"
#include "platform/SerialSpeed2.h"
#include "serial_fixture.h"
#include "support/ErrorCode.h"

using namespace korlink;
using korlink::test::CodeOf;
using namespace serialtest;
using namespace std::chrono_literals;

namespace {

std::string PidText(pid_t pid)
{
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// Two letters, two digits, two letters, two digits.
bool LooksLikeIdent(const std::string& text)
{
  if (text.size() != 8)
    return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const bool letter = (i / 2) % 2 == 0;
    if (letter ? !std::isupper(static_cast<unsigned char>(text[i]))
               : !std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

class SerialLinkTest : public TSimTest {
protected:
  static std::string Ask(TKorLink& link, const std::string& command, int32_t replyLength)
  {
    link.Command(command, 0);
    return link.Reply(replyLength, 0);
  }

  TLockDir FLocks;
  TTempDir FTemp;
};

TEST_F(SerialLinkTest, ProbeScanOpensThePtyAndCarriesCommands)
{
  TSim sim({});
  const std::string line = "TTY:" + sim.Slave();
  fs::create_directories(FTemp.Path() / "korvane");
  WriteFile(FTemp / "korvane/serial.prb", "# the simulator\n" + line + "\n");
  const korlink::test::TEnvVar config("XDG_CONFIG_HOME", FTemp.Path().string());

  LinkInit();
  EXPECT_TRUE(LinkLoadProbe("serial.prb"));
  EXPECT_EQ(LinkScan(100), 1);
  char name[LinkNameCapacity];
  EXPECT_EQ(std::string(LinkName(0, name)), line);
  EXPECT_TRUE(fs::exists(FLocks.LockFor(sim.Slave())));

  LinkCommand(0, "?", 0);
  // A read of nothing returns once the link thread has issued the command
  // and taken its echo, so what waits from then on is reply alone.
  char none[1];
  EXPECT_FALSE(LinkReceive(0, none, 0, 0));
  int32_t waiting = 0;
  for (int64_t end = NowMs() + 5000; waiting < 10 && NowMs() < end; SleepMs(1))
    waiting = LinkAvailable(0);
  EXPECT_EQ(waiting, 10);
  char reply[10];
  ASSERT_TRUE(LinkReceive(0, reply, sizeof reply, 0));
  EXPECT_EQ(std::string(reply, sizeof reply), "\rQM001003\r");
  LinkDone();

  EXPECT_FALSE(fs::exists(FLocks.LockFor(sim.Slave())));
}

TEST_F(SerialLinkTest, HandshakeIdentityAndDeviceStrings)
{
  TSim sim({"--id", "QM002004"});
  const std::string line = "TTY:" + sim.Slave() + ":QM002";
  std::string ident;
  {
    std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec(line));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->Name(), line);
    EXPECT_EQ(link->Identify(0), "QM002004");
    EXPECT_EQ(ReadFile(FLocks.LockFor(sim.Slave())), PidText(getpid()));

    // An erased instrument gets a made-up ident, the vendor and a copy of the
    // ident written into its flash.
    ident = link->ReadIdent();
    EXPECT_TRUE(LooksLikeIdent(ident)) << ident;
    EXPECT_EQ(link->ReadVendor(), "TALVENOR");
    EXPECT_EQ(link->ReadString8(), ident);

    EXPECT_EQ(Ask(*link, "?", 10), "\rQM002004\r");
    EXPECT_EQ(Ask(*link, "[11]@[20]s[10]@[5a]sw", 4), "\r5a\r");
    EXPECT_EQ(Ask(*link, "[11]@[20]sr", 4), "\r5a\r");
  }
  EXPECT_FALSE(fs::exists(FLocks.LockFor(sim.Slave())));

  // What the first link wrote is in the instrument's flash, not in the link.
  std::unique_ptr<TKorLink> again = TKorLink::Connect(TKorLinkSpec(line));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ReadIdent(), ident);
  EXPECT_EQ(again->ReadString8(), ident);
  again.reset();

  // An identity the pattern rejects: no link, and the port is released.
  EXPECT_EQ(TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave() + ":QX")), nullptr);
  EXPECT_FALSE(fs::exists(FLocks.LockFor(sim.Slave())));
}

// A wrapped command reaches the instrument as its hex digits, the last pair of
// which stays in the accumulator; "p" with the index register at 0 prints it
// (the handshake's flash reads left it elsewhere).
TEST_F(SerialLinkTest, CommandsOnBothLayers)
{
  TSim sim({});
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  ASSERT_NE(link, nullptr);
  struct TCase {
    int32_t Layer;
    const char* Text;
    const char* Accumulator;
  };
  const TCase cases[] = {
      {0, "[4e]", "4e"}, {1, "ab", "62"}, {2, "ab", "7c"}, {1, "?", "3f"}, {-5, "[c1]", "c1"}};
  link->Command("[00]@", 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Layer);
    link->Command(c.Text, c.Layer);
    // Without a device behind the instrument the byte expected after a pipe
    // command's echo never comes: that read times out and nothing is left.
    EXPECT_EQ(link->Receive(1, 20), "");
    EXPECT_EQ(Ask(*link, "p", 4), std::string("\r") + c.Accumulator + "\r");
  }
  EXPECT_EQ(link->Identify(1), "");
  EXPECT_EQ(link->Identify(0), "QM001003");
}

TEST_F(SerialLinkTest, LineSettingsByKindAndSpeed)
{
  TSim sim({});
  struct TCase {
    const char* Keyword;
    const char* Speed;
    int Baud;
    bool HardFlow;
  };
  const TCase cases[] = {{"USB", "", 1250000, true},
                         {"TTY", "", 115200, false},
                         {"TTY", ":250000", 250000, false},
                         {"USB", ":115200", 115200, true},
                         {"TTY", ":1250000", 1250000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Keyword) + c.Speed);
    // Opened before the link: its exclusive mode keeps later openers out.
    const int observer = open(sim.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    std::unique_ptr<TKorLink> link =
        TKorLink::Connect(TKorLinkSpec(c.Keyword + (":" + sim.Slave()) + c.Speed));
    ASSERT_NE(link, nullptr);
    int speed = 0;
    EXPECT_EQ(SerialGetSpeed2(observer, &speed), 0);
    EXPECT_EQ(speed, c.Baud);
    termios tio{};
    EXPECT_EQ(tcgetattr(observer, &tio), 0);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.HardFlow);
    close(observer);
    EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
  }
}

TEST_F(SerialLinkTest, LockedPortIsRefused)
{
  TSim sim({});
  const std::string lock = FLocks.LockFor(sim.Slave());
  WriteFile(lock, PidText(getppid()));
  for (const char* keyword : {"TTY:", "USB:"}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(TKorLink::Connect(TKorLinkSpec(keyword + sim.Slave())), nullptr);
    EXPECT_EQ(ReadFile(lock), PidText(getppid()));
  }
}

TEST_F(SerialLinkTest, QuietLinkReopensWithoutEverReading)
{
  TSim sim({});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(link->Open());
    EXPECT_TRUE(fs::exists(FLocks.LockFor(sim.Slave())));
    link->Close();
    EXPECT_FALSE(fs::exists(FLocks.LockFor(sim.Slave())));
  }
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
}

// The reply-read silence limit gets the link's latency allowance on top.
TEST_F(SerialLinkTest, ReadAllowsLatencyOnTopOfTimeout)
{
  TSim sim({});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  ASSERT_TRUE(link->Open());
  link->FLatency = 0.3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { link->FSock->Read(1, 50); }), leTimeOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

// On a slow line the whole exchange takes longer than the time-out; only the
// silences between bytes count.
TEST_F(SerialLinkTest, SlowLineWithinSilenceLimit)
{
  TSim sim({"--byte-delay-us", "25000"});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  ASSERT_TRUE(link->Open());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(*link, "[11]@[20]sr", 4), "\rff\r");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(link->FTimeout));
}

TEST_F(SerialLinkTest, HangUpBreaksTheLinkUntilReopened)
{
  const std::string device = FTemp / "ttySIM";
  std::unique_ptr<TKorLink> link = QuietLink(device);
  {
    // The instrument goes away after five bytes of an eleven-byte command.
    TSim sim({"--link", device, "--exit-after", "5"});
    ASSERT_TRUE(link->Open());
    link->Command("[11]@[20]sr", 0);
    auto reply = std::async(std::launch::async, [&] { return CodeOf([&] { link->Reply(4, 0); }); });
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get(), leBroken);
    EXPECT_EQ(CodeOf([&] { link->Reply(1, 1000); }), leBroken);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(fs::exists(device));
  }
  // The broken reader has closed the port and released its lock.
  EXPECT_FALSE(fs::exists(FLocks.LockFor(device)));
  EXPECT_FALSE(link->Open());

  TSim back({"--link", device});
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
}

TEST_F(SerialLinkTest, SimulatorStopsCleanlyOnSignals)
{
  const std::string device = FTemp / "ttySIM";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TSim sim({"--link", device});
    EXPECT_EQ(fs::read_symlink(device), sim.Slave());
    EXPECT_EQ(sim.Stop(signal), 0);
    EXPECT_FALSE(fs::is_symlink(device));
  }
}

TEST_F(SerialLinkTest, HangUpWhileIdleFailsRepliesPromptly)
{
  TSim sim({});
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  ASSERT_NE(link, nullptr);
  sim.Stop(SIGKILL);
  EXPECT_EQ(CodeOf([&] { link->Reply(1, 60000); }), leBroken);
  link.reset();
  EXPECT_FALSE(fs::exists(FLocks.LockFor(sim.Slave())));
}

// A wrong echo discards everything queued behind it; the flush makes the next
// reply read fail once with leAbort.
TEST_F(SerialLinkTest, CorruptedEchoDiscardsQueueAndFailsTheReplyOnce)
{
  TSim sim({"--corrupt-echo", "3"});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  ASSERT_TRUE(link->Open());
  link->Command("[11]@[20]sr[11]@[21]s[10]@[77]sw", 0);
  // Aborted when the read was already waiting, timed out when it came later:
  // either way nothing of the discarded commands is a reply.
  const EKorLinkErrno failed = CodeOf([&] { link->Reply(4, 0); });
  EXPECT_TRUE(failed == leAbort || failed == leTimeOut) << ErrnoName(failed);
  EXPECT_EQ(Ask(*link, "[11]@[21]sr", 4), "\rff\r");
  EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
}

} // namespace
