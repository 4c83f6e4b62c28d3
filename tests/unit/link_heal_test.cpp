// Serial links that heal themselves, against korvane-sim on a pseudo-terminal
// behind a --link path, stopped and started again: every reply is the
// command's own, calls while the instrument is away fail at once, one that
// comes back different stays broken, and nothing piles up across returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KorCon/KorHealingLink.h"
#include "KorCon/KorLinkMakers.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "korlink.h"
#include "log/LogRecord.h"
#include "platform/HexByte.h"
#include "platform/SerialPort.h"
#include "support/ErrorCode.h"
#include "support/FakeSerialTree.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/UdpPeer.h"

namespace korlink {
namespace {

namespace fs = std::filesystem;
using test::CodeOf;
using test::TEnvVar;
using test::TProbeHome;
using test::TPtySim;

constexpr auto HangGuard = std::chrono::seconds(60);
constexpr const char* Identity = "QM001003";

// Waits for a state, with a bound only as a guard against a hang.
bool WaitFor(const std::function<bool()>& state)
{
  const auto until = std::chrono::steady_clock::now() + HangGuard;
  while (!state()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

long Entries(const fs::path& dir)
{
  long count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir))
    ++count;
  return count;
}

bool HasFault(const std::vector<TKorFault>& faults, const TKorFault& wanted)
{
  return std::find(faults.begin(), faults.end(), wanted) != faults.end();
}

// An instrument on a --link path whose memory is kept in a file, so that
// started again it is the very same instrument.
class HealTest : public testing::Test {
protected:
  void Start(const std::string& id = Identity, const std::string& flash = {})
  {
    FSim = std::make_unique<TPtySim>(
        std::vector<std::string>{"--link", FPath, "--id", id, "--flash", flash.empty() ? FFlash : flash});
  }
  // Stops the instrument and waits until the link has seen it go.
  void Stop(IKorLink& link)
  {
    FSim.reset();
    ASSERT_TRUE(WaitFor([&] { return link.Broken(); }));
  }
  std::unique_ptr<IKorLink> Open()
  {
    const TKorLinkSpec spec("TTY:" + FPath);
    std::string failure;
    std::unique_ptr<IKorLink> link = ConnectLink(spec, &failure);
    EXPECT_NE(link, nullptr) << failure;
    return link;
  }
  // A register query whose answer is `value` in hex: 02@ picks register 2,
  // the value is stored there and printed.
  static std::string StoreAndPrint(IKorLink& link, uint8_t value)
  {
    link.Command("02@" + HexByte(value) + "sp", 0);
    return link.Reply(4, 5000);
  }
  static std::string AskIdentity(IKorLink& link)
  {
    link.Command("?", 0);
    return link.Reply(10, 5000);
  }

  TProbeHome FHome;
  const std::string FPath = (FHome.Root() / "instrument").string();
  const std::string FFlash = (FHome.Root() / "flash").string();
  std::unique_ptr<TPtySim> FSim;
};

TEST_F(HealTest, EveryReplyIsItsOwnAcrossRestarts)
{
  Start();
  const std::unique_ptr<IKorLink> link = Open();
  ASSERT_NE(link, nullptr);
  const fs::path locks = FHome.Root() / "lock";
  // Counted after the first return: a sanitizer's runtime starts a thread
  // of its own once the process has made one.
  long fds = 0, threads = 0, lockFiles = 0;
  constexpr int Cycles = 12;
  for (int cycle = 0; cycle < Cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    if (cycle == 1) {
      fds = Entries("/proc/self/fd");
      threads = Entries("/proc/self/task");
      lockFiles = Entries(locks);
    }
    ASSERT_EQ(AskIdentity(*link), std::string("\r") + Identity + "\r");
    const auto value = static_cast<uint8_t>(cycle * 37 + 5);
    ASSERT_EQ(StoreAndPrint(*link, value), "\r" + HexByte(value) + "\r");
    // Left unanswered: its reply must never come to a later caller.
    link->Command("?", 0);
    Stop(*link);

    // Away: refused at once, never queued for after the return.
    EXPECT_EQ(CodeOf([&] { link->Command("02@11sp", 0); }), leBroken);
    EXPECT_TRUE(HasFault(link->TakeFaults(), {leBroken, "instrument hung up"}));

    Start();
    ASSERT_TRUE(WaitFor([&] { return !link->Broken(); }));
    // The reply to the command left unanswered is gone with the lost link.
    EXPECT_EQ(CodeOf([&] { link->Reply(10, 200); }), leBroken);
    std::vector<TKorFault> faults = link->TakeFaults();
    EXPECT_EQ(std::count(faults.begin(), faults.end(), TKorFault{leOK, "reconnected"}), 1)
        << FaultsText(faults);
    EXPECT_FALSE(HasFault(link->TakeFaults(), {leOK, "reconnected"})) << "said once";
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries(locks), lockFiles);
}

struct TReturn {
  const char* Name;
  const char* Id;
  bool OtherFlash; // a memory of its own: another serial number
  const char* WordsStart;
};

void PrintTo(const TReturn& r, std::ostream* os)
{
  *os << r.Name;
}

class HealReturnTest : public HealTest, public testing::WithParamInterface<TReturn> {};

TEST_P(HealReturnTest, AnotherInstrumentLeavesTheLinkBroken)
{
  Start();
  const std::unique_ptr<IKorLink> link = Open();
  ASSERT_NE(link, nullptr);
  Stop(*link);
  Start(GetParam().Id, GetParam().OtherFlash ? FFlash + "-other" : FFlash);
  std::vector<TKorFault> faults;
  const auto said = [&] {
    return std::any_of(faults.begin(), faults.end(), [](const TKorFault& f) {
      return f.Code == leBroken && f.Words.rfind(GetParam().WordsStart, 0) == 0;
    });
  };
  ASSERT_TRUE(WaitFor([&] {
    for (TKorFault& fault : link->TakeFaults())
      faults.push_back(std::move(fault));
    return said();
  })) << FaultsText(faults);
  EXPECT_TRUE(link->Broken());
  EXPECT_EQ(CodeOf([&] { link->Command("?", 0); }), leBroken);
  faults = link->TakeFaults();
  EXPECT_TRUE(said()) << "still said: " << FaultsText(faults);
  // Its port is let go: another program can open it.
  TSerialPort port;
  port.Connect(FPath);
  EXPECT_EQ(port.LastError(), 0) << TSerialPort::ErrorText(port.LastError());
}

INSTANTIATE_TEST_SUITE_P(
    Returns, HealReturnTest,
    testing::Values(TReturn{"identity", "QM002004", false, "instrument came back as QM002004, not QM001003"},
                    TReturn{"serial_number", Identity, true, "instrument came back with serial number"}),
    [](const testing::TestParamInfo<TReturn>& info) { return info.param.Name; });

TEST_F(HealTest, ClosingEndsTheWaitForTheReturn)
{
  Start();
  std::unique_ptr<IKorLink> link = Open();
  ASSERT_NE(link, nullptr);
  Stop(*link);
  auto closing = std::async(std::launch::async, [&] {
    link->EndWaits();
    EXPECT_EQ(CodeOf([&] { link->Reply(1, IKorLink::ForeverMs); }), leAbort);
    link.reset();
  });
  ASSERT_EQ(closing.wait_for(HangGuard), std::future_status::ready);
}

// KORLINK_RECONNECT=0 or LinkSetReconnect(0): the old rule, a link that
// stays broken once its instrument hung up.
TEST_F(HealTest, TheSettingTurnsHealingOff)
{
  struct TCase {
    std::optional<std::string> Env;
    int32_t Mode; // LinkSetReconnect's
    bool Heals;
  };
  for (const TCase& c : {TCase{std::nullopt, -1, true}, TCase{"0", -1, false}, TCase{"1", -1, true},
                         TCase{std::nullopt, 0, false}, TCase{"0", 1, true}}) {
    SCOPED_TRACE(c.Env.value_or("unset") + ", mode " + std::to_string(c.Mode));
    const TEnvVar env("KORLINK_RECONNECT", c.Env);
    ::LinkSetReconnect(c.Mode);
    Start();
    const std::unique_ptr<IKorLink> link = Open();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(dynamic_cast<TKorHealingLink*>(link.get()) != nullptr, c.Heals);
    FSim.reset();
    ::LinkSetReconnect(-1);
  }
}

// A USB adapter pulled out and plugged into another socket comes back under
// another node name, found by its serial number; the link is served there
// under its own name. The tree is made up (no kernel event describes it), so
// this is the path watch's doing; the terminal behind the node is real.
TEST_F(HealTest, AnAdapterBackUnderAnotherNodeNameIsServedThere)
{
  const test::TFakeSerialTree tree;
  Start();
  tree.Plug("1-2", "A10K1ZQ3", "ttyUSB0", FSim->Slave());
  const std::string name = "TTY:" + tree.Dev("ttyUSB0").string();
  std::string failure;
  const std::unique_ptr<IKorLink> link = ConnectLink(TKorLinkSpec(name), &failure);
  ASSERT_NE(link, nullptr) << failure;
  Stop(*link);
  tree.Unplug("1-2", "A10K1ZQ3", "ttyUSB0");
  Start();
  tree.Plug("1-4", "A10K1ZQ3", "ttyUSB3", FSim->Slave());
  ASSERT_TRUE(WaitFor([&] { return !link->Broken(); }));
  EXPECT_EQ(AskIdentity(*link), std::string("\r") + Identity + "\r");
  EXPECT_EQ(link->Name(), name);
  EXPECT_TRUE(HasFault(link->TakeFaults(), {leOK, "reconnected"}));
}

// The next program to make a pseudo-terminal gets its number: a link on
// /dev/pts/N must not wait for that and open another program's terminal.
TEST_F(HealTest, APseudoTerminalNamedByNumberDoesNotWait)
{
  Start();
  std::string failure;
  const std::unique_ptr<IKorLink> link = ConnectLink(TKorLinkSpec("TTY:" + FSim->Slave()), &failure);
  ASSERT_NE(link, nullptr) << failure;
  EXPECT_EQ(dynamic_cast<TKorHealingLink*>(link.get()), nullptr);
}

// A UDP instrument that stops answering and answers again: a command
// meanwhile times out. Its late answer comes first once the instrument goes
// on, and must never be taken for the next command's reply: that command
// gets its own reply or fails, and every one after it gets its own.
TEST(HealUdp, AfterSilenceNoReplyIsAnotherCommands)
{
  test::TUdpSim sim({"--udp", "127.0.0.1:0"});
  ASSERT_NE(sim.Port(), 0) << sim.Errors();
  std::string failure;
  const std::unique_ptr<IKorLink> link =
      ConnectLink(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(sim.Port())), &failure);
  ASSERT_NE(link, nullptr) << failure;
  ASSERT_TRUE(sim.Pause());
  link->Command("?", 0);
  EXPECT_EQ(CodeOf([&] { link->Reply(10, 300); }), leTimeOut);
  sim.Resume();
  for (int round = 0; round < 4; ++round) {
    const auto value = static_cast<uint8_t>(0x40 + round);
    const std::string own = "\r" + HexByte(value) + "\r";
    std::string reply;
    const EKorLinkErrno code = CodeOf([&] {
      link->Command("02@" + HexByte(value) + "sp", 0);
      reply = link->Reply(4, 5000);
    });
    if (round == 0 && code != leOK)
      continue; // the late answer met this command's echo
    EXPECT_EQ(code, leOK) << "round " << round;
    EXPECT_EQ(reply, own) << "round " << round;
  }
  EXPECT_FALSE(link->Broken());
}

// What a C caller sees: the fault text says "reconnected" once, and the
// dialogue log has a lost and a reconnected record for the link.
TEST_F(HealTest, CallersAndTheLogAreTold)
{
  const std::string log = (FHome.Root() / "dialogue.jsonl").string();
  Start();
  ::LinkInit();
  ASSERT_TRUE(::LinkLogTo(log.c_str())) << ::LinkLastError();
  ASSERT_EQ(::LinkOpen(("TTY:" + FPath).c_str()), 0) << ::LinkLastError();
  FSim.reset();
  ASSERT_TRUE(WaitFor([] { return std::string(::LinkFault(0)).find("leBroken") != std::string::npos; }));
  Start();
  std::string said;
  ASSERT_TRUE(WaitFor([&] {
    said = ::LinkFault(0);
    return said.find("leBroken") == std::string::npos;
  }));
  EXPECT_EQ(said, "reconnected");
  EXPECT_EQ(std::string(::LinkFault(0)), "");
  ::LinkCommand(0, "?", 0);
  char reply[11] = {};
  ASSERT_TRUE(::LinkReceive(0, reply, 10, 5000));
  EXPECT_EQ(std::string(reply), std::string("\r") + Identity + "\r");
  ::LinkDone();
  ASSERT_TRUE(::LinkLogTo(nullptr));

  std::ifstream in(log);
  std::vector<TLogEv> events;
  std::string identity;
  for (std::string line; std::getline(in, line);) {
    std::string error;
    const std::optional<TLogRecord> record = ParseLogLine(line, &error);
    ASSERT_TRUE(record) << error << ": " << line;
    if (record->Ev == TLogEv::Lost || record->Ev == TLogEv::Reconnected) {
      events.push_back(record->Ev);
      EXPECT_EQ(record->Link, 0);
    }
    if (record->Ev == TLogEv::Reconnected)
      identity = record->Identity;
  }
  EXPECT_EQ(events, (std::vector<TLogEv>{TLogEv::Lost, TLogEv::Reconnected}));
  EXPECT_EQ(identity, Identity);
}

} // namespace
} // namespace korlink
