// Links under faults of the instrument or the line, on real peers: a
// korvane-sim that stops reading, corrupts an echo or hangs up, silent pty and
// UDP peers, a transport that fails in a way the link does not expect. Nothing
// may hang, no command may be lost silently, and idle links must not wake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <future>
#include <limits>
#include <new>
#include <string>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorStream.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "serial_fixture.h"
#include "support/ErrorCode.h"
#include "support/ProcessName.h"
#include "support/UdpPeer.h"
#include "transport/KorSockUDP.h"

using namespace korlink;
using namespace serialtest;
using namespace std::chrono_literals;
using korlink::test::CodeOf;

namespace {

// Far beyond any time-out these tests use; reaching it means a hang.
constexpr auto HangBound = 10s;

class LinkFaultTest : public TSimTest {
protected:
  static std::unique_ptr<TKorLink> OpenQuietLink(const std::string& device)
  {
    auto link = QuietLink(device);
    EXPECT_TRUE(link->Open());
    return link;
  }

  // Runs `call` on another thread; fails the test rather than hanging it.
  template <class Call> static auto Bounded(Call call)
  {
    auto result = std::async(std::launch::async, call);
    EXPECT_EQ(result.wait_for(HangBound), std::future_status::ready) << "the call hung";
    return result;
  }

  TLockDir FLocks;
};

TEST_F(LinkFaultTest, AnInstrumentThatStopsReadingFailsTheSendInsteadOfHangingTheLink)
{
  TSim sim({"--stall-after", "128"});
  auto link = OpenQuietLink(sim.Slave());
  link->Command(std::string(128, 'A'), 0);
  EXPECT_EQ(link->Receive(0, 0), ""); // issued and echoed: the instrument has taken 128 bytes
  // From here on the simulator fills the line and never reads it again. Until
  // the line is full a command still goes out and only its echo is missing;
  // then the write itself cannot go out, and must fail rather than hang. A
  // whole chunk a round fills the line within a few rounds.
  const std::string stalled = "instrument took no command bytes within 100 ms (leTimeOut)";
  std::string fault;
  for (int i = 0; i < 100 && fault != stalled; ++i) {
    link->Command(std::string(128, 'C'), 0);
    Bounded([&] { return link->Receive(1, 50); }).get();
    fault = FaultsText(link->TakeFaults());
    EXPECT_TRUE(fault == stalled || fault == "no echo within 100 ms (leTimeOut)") << fault;
  }
  EXPECT_EQ(fault, stalled);
  Bounded([&] { link.reset(); }).get();
}

TEST_F(LinkFaultTest, AfterAWrongEchoLaterCommandsAreSentAndTheirRepliesAreNotLost)
{
  TSim sim({"--corrupt-echo", "2"});
  auto link = OpenQuietLink(sim.Slave());
  link->Command("\r\r", 0); // the second echoed byte comes back wrong
  EXPECT_EQ(link->Receive(0, 0), "");
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(0, 0), ""); // issued and echo-checked
  int32_t waiting = 0;
  for (auto end = std::chrono::steady_clock::now() + HangBound;
       waiting < 10 && std::chrono::steady_clock::now() < end; SleepMs(1))
    waiting = link->Available();
  EXPECT_EQ(waiting, 10) << "the query must have gone out and been answered";
  EXPECT_EQ(FaultsText(link->TakeFaults()), "echo did not match (leProtocol)");

  // The flush was made with no read waiting: it left nothing pending that
  // could take the later command's good reply.
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
  EXPECT_EQ(FaultsText(link->TakeFaults()), "");
}

TEST_F(LinkFaultTest, AnInstrumentThatHangsUpDuringTheHandshakeDoesNotOpen)
{
  // Before "?" is answered, and at two places among the device-string reads.
  for (const char* exitAfter : {"1", "100", "300"}) {
    SCOPED_TRACE(std::string("--exit-after ") + exitAfter);
    TSim sim({"--exit-after", exitAfter});
    std::string why;
    EXPECT_EQ(TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()), &why), nullptr);
    EXPECT_EQ(why, "hung up during the handshake");
  }
}

// `why` with the time a line took, which differs from run to run, as "N".
std::string WithTimeMasked(std::string why)
{
  const std::size_t spent = why.rfind(" ms spent");
  const std::size_t comma = why.rfind(", ", spent);
  if (spent != std::string::npos && comma != std::string::npos && spent + 9 == why.size())
    why.replace(comma + 2, spent - comma - 2, "N");
  return why;
}

TEST_F(LinkFaultTest, OpenFailuresSayWhy)
{
  TSim sim({});
  TPty silent;
  TSerialPort holder; // this process holds the lock of the simulator's port
  holder.Connect(sim.Slave());
  ASSERT_EQ(holder.LastError(), 0);
  TSim other({"--id", "QM002004"});
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {"TTY:/dev/korlink-no-such-port", "no such port"},
      {"TTY:" + sim.Slave(), "port locked by " + korlink::test::HolderWords(getpid())},
      {"TTY:" + silent.Slave(), "no answer within 101 ms, N ms spent"},
      {"TTY:" + other.Slave() + ":QX", "identity `QM002004` does not match `QX`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string why;
    EXPECT_EQ(TKorLink::Connect(TKorLinkSpec(c.line), &why), nullptr);
    EXPECT_EQ(WithTimeMasked(why), c.why);
  }
}

TEST_F(LinkFaultTest, TheLongestTimeOutMeansAsLongAsItTakes)
{
  TSim sim({});
  auto link = OpenQuietLink(sim.Slave());
  for (const int32_t timeout : {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 1,
                                std::numeric_limits<int32_t>::max() - 100}) {
    SCOPED_TRACE(timeout);
    link->Command("?", 0);
    EXPECT_EQ(Bounded([&] { return link->Receive(10, timeout); }).get(), "\rQM001003\r");
  }
}

// The link's reader thread as /proc shows it.
struct TReaderState {
  bool Found = false;
  bool Sleeping = false;
  int64_t Switches = 0; // voluntary and involuntary context switches so far
};

TReaderState ReaderState()
{
  TReaderState state;
  DIR* tasks = opendir("/proc/self/task");
  for (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr; entry != nullptr;
       entry = readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kor-reader")
      continue;
    state.Found = true;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0)
        state.Sleeping = line.find('S') != std::string::npos;
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        state.Switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  if (tasks != nullptr)
    closedir(tasks);
  return state;
}

TEST_F(LinkFaultTest, AnIdleReaderDoesNotWake)
{
  TSim sim({});
  const test::TUdpPeer peer;
  const struct {
    const char* name;
    std::function<std::unique_ptr<TKorLink>()> open;
  } cases[] = {
      {"pty", [&] { return OpenQuietLink(sim.Slave()); }},
      {"udp",
       [&] {
         auto link =
             std::make_unique<TKorLink>(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(peer.Port()) + "::-"));
         EXPECT_TRUE(link->Open());
         return link;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = c.open();
    EXPECT_EQ(link->FSock->Read(0, 0), ""); // starts the reader
    // Asleep, and still so 20 ms later: a new thread may sleep for a moment
    // while it starts, before it reaches its wait for input.
    TReaderState before, earlier;
    for (auto end = std::chrono::steady_clock::now() + HangBound;
         !(earlier.Sleeping && before.Sleeping && before.Switches == earlier.Switches) &&
         std::chrono::steady_clock::now() < end;
         SleepMs(20)) {
      earlier = before;
      before = ReaderState();
    }
    ASSERT_TRUE(before.Found && before.Sleeping);
    // Quiet for three times the longest wait the reader ever made on its own.
    SleepMs(300);
    EXPECT_EQ(ReaderState().Switches, before.Switches);
    const auto start = std::chrono::steady_clock::now();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "closing must end the reader at once";
  }
}

// A transport whose write fails as no link error does.
class TFailingSock : public TKorSock {
public:
  using TKorSock::TKorSock;
  bool Open() override { return true; }
  void Write(std::string_view) override { throw std::bad_alloc(); }
  std::string Read(int32_t, int32_t) override { throw EKorLink(leTimeOut); }
  void Flush() override {}
  void Close() override {}
};

TEST(LinkThreadFailure, ALinkWhoseThreadStoppedFailsEveryCallWithBrokenAndStillCloses)
{
  auto link = std::make_unique<TKorLink>(
      TKorLinkSpec("NIL:"), [](TKorLink& owner) { return std::make_shared<TFailingSock>(owner); });
  link->Command("x", 0);
  auto reply = std::async(std::launch::async, [&] { return link->Reply(1, 50); });
  ASSERT_EQ(reply.wait_for(HangBound), std::future_status::ready) << "a waiting reply read hung";
  EXPECT_EQ(CodeOf([&] { reply.get(); }), leBroken);
  EXPECT_EQ(CodeOf([&] { link->Command("y", 0); }), leBroken);
  EXPECT_EQ(link->Receive(1, 50), "");
  EXPECT_EQ(FaultsText(link->TakeFaults()), "sending stopped: std::bad_alloc (leBroken)");
  link.reset();
}

// A reader whose body fails at once, as a bug or a failed allocation would.
class TDyingReader : public TKorStream {
public:
  explicit TDyingReader(TKorLink& link) : TKorStream(link) { Start(); }
  ~TDyingReader() override { Stop(); }

protected:
  void Receive() override { throw std::runtime_error("no memory for the datagram"); }
};

class TUdpWithDyingReader : public TKorSockUDP {
public:
  using TKorSockUDP::TKorSockUDP;

protected:
  std::unique_ptr<TKorStream> MakeReader() override { return std::make_unique<TDyingReader>(FLink); }
};

TEST(LinkThreadFailure, AReaderThatDiesBreaksItsLinkAndReleasesEveryWaiter)
{
  const korlink::test::TUdpPeer instrument;
  auto link = std::make_unique<TKorLink>(
      TKorLinkSpec("UDP:127.0.0.1:" + korlink::test::Hex4(instrument.Port()) + "::-"),
      [](TKorLink& owner) { return std::make_shared<TUdpWithDyingReader>(owner); });
  ASSERT_TRUE(link->Open());
  // The command starts the reader, which dies before any echo can come.
  auto reply = std::async(std::launch::async, [&] {
    link->Command("?", 0);
    return link->Reply(10, IKorLink::ForeverMs);
  });
  ASSERT_EQ(reply.wait_for(HangBound), std::future_status::ready) << "a reply read hung on a dead reader";
  EXPECT_EQ(CodeOf([&] { reply.get(); }), leBroken);
  EXPECT_TRUE(link->Broken());
  EXPECT_EQ(CodeOf([&] { link->Command("?", 0); }), leBroken);
  const std::vector<TKorFault> faults = link->TakeFaults();
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults.front(), (TKorFault{leBroken, "reader thread stopped: no memory for the datagram"}));
  link.reset(); // and it closes
}

TEST(NilLink, AReadOfNothingTakesNothing)
{
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_NE(link, nullptr);
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(0, 0), "");
  EXPECT_EQ(link->Available(), 10);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
}

} // namespace
