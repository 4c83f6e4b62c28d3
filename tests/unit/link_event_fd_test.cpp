// The event descriptor of a link, through the C entry points: readable while
// reply bytes wait or the link is broken, quiet otherwise, and never taking or
// moving a reply byte; on a simulated, a serial and a UDP instrument.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korlink.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/UdpPeer.h"

namespace {

using korlink::test::Hex4;
using korlink::test::SimProgram;
using korlink::test::TProbeHome;
using korlink::test::TPtySim;
using korlink::test::TUdpSim;

// Only a bound against a hang: every wait below ends by a state it waits for.
constexpr int HangGuardMs = 60000;

// A command the instrument echoes and answers with nothing: a register store.
const char* const Silent = "[11]@[07]s";
const std::string Identity = "\rQM001003\r";

// Waits until `fds` are all readable, or the hang guard ran out; which of
// them are readable at the end.
std::vector<bool> WaitReadable(const std::vector<int>& fds, int guardMs = HangGuardMs)
{
  std::vector<bool> readable(fds.size(), false);
  const int64_t end = korlink::NowMs() + guardMs;
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!readable[i]) {
        polled.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (polled.empty())
      return readable;
    const int64_t left = std::max<int64_t>(0, end - korlink::NowMs());
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    for (std::size_t k = 0; k < polled.size(); ++k)
      if ((polled[k].revents & POLLIN) != 0)
        readable[which[k]] = true;
    if (ready <= 0)
      return readable;
  }
}

bool Readable(int fd)
{
  return WaitReadable({fd}).front();
}

bool ReadableNow(int fd)
{
  return WaitReadable({fd}, 0).front();
}

std::string Receive(int32_t index, int32_t size)
{
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!LinkReceive(index, bytes.data(), size, 0))
    return "(nothing: " + std::string(LinkLastError()) + ")";
  return bytes;
}

// Waits until at least `count` reply bytes wait on link `index` (whose
// descriptor is `fd`); how many do.
int32_t WaitAvailable(int32_t index, int fd, int32_t count)
{
  const int64_t end = korlink::NowMs() + HangGuardMs;
  int32_t waiting = 0;
  // The descriptor tells the first byte; once some wait it stays readable,
  // so the rest is waited for by looking again.
  while ((waiting = LinkAvailable(index)) < count && korlink::NowMs() < end) {
    if (waiting == 0)
      Readable(fd);
    else
      korlink::SleepMs(1);
  }
  return waiting;
}

// Waits until everything queued on link `index` has been sent and echoed.
void WaitSent(int32_t index)
{
  char none = 0;
  LinkReceive(index, &none, 0, 0); // reads nothing, after the link went idle
}

// An instrument of each kind, and the probe line that reaches it.
struct TInstrument {
  std::unique_ptr<TPtySim> Pty;
  std::unique_ptr<TUdpSim> Udp;
  std::string Line;
};

enum class TKind { Nil, Pty, Udp };

std::string KindName(const testing::TestParamInfo<TKind>& info)
{
  switch (info.param) {
  case TKind::Nil: return "Nil";
  case TKind::Pty: return "Pty";
  case TKind::Udp: return "Udp";
  }
  return "?";
}

TInstrument Start(TKind kind)
{
  TInstrument instrument;
  switch (kind) {
  case TKind::Nil: instrument.Line = "NIL:"; break;
  case TKind::Pty:
    instrument.Pty = std::make_unique<TPtySim>(std::vector<std::string>{"--id", "QM001003"});
    instrument.Line = "TTY:" + instrument.Pty->Slave();
    break;
  case TKind::Udp:
    instrument.Udp =
        std::make_unique<TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0", "--id", "QM001003"});
    instrument.Line = "UDP:127.0.0.1:" + Hex4(instrument.Udp->Port());
    break;
  }
  return instrument;
}

class EventFdOfEachKind : public testing::TestWithParam<TKind> {
protected:
  void SetUp() override
  {
    if (GetParam() != TKind::Nil && SimProgram() == nullptr)
      GTEST_SKIP() << "korvane-sim is not built";
    ::LinkInit();
    FInstrument = Start(GetParam());
    FIndex = ::LinkOpen(FInstrument.Line.c_str());
    ASSERT_GE(FIndex, 0) << FInstrument.Line << ": " << LinkLastError();
    FFd = ::LinkEventFd(FIndex);
    ASSERT_GE(FFd, 0) << LinkLastError();
  }
  void TearDown() override { ::LinkDone(); }

  TProbeHome FHome;
  TInstrument FInstrument;
  int32_t FIndex = -1;
  int FFd = -1;
};

TEST_P(EventFdOfEachKind, ReadableWhileReplyBytesWaitAndQuietOnceTheyAreRead)
{
  EXPECT_FALSE(ReadableNow(FFd)) << "nothing waits after the open";
  // An echo alone is no reply.
  LinkCommand(FIndex, Silent, 0);
  WaitSent(FIndex);
  EXPECT_FALSE(ReadableNow(FFd));

  LinkCommand(FIndex, "?", 0);
  ASSERT_TRUE(Readable(FFd));
  // Waiting takes nothing: it stays readable, and the reply is whole.
  EXPECT_TRUE(ReadableNow(FFd));
  EXPECT_EQ(WaitAvailable(FIndex, FFd, 10), 10);
  EXPECT_TRUE(ReadableNow(FFd)) << "asking how many leaves them waiting";
  EXPECT_EQ(Receive(FIndex, 4), Identity.substr(0, 4));
  EXPECT_TRUE(ReadableNow(FFd)) << "part of the reply still waits";
  EXPECT_EQ(Receive(FIndex, 6), Identity.substr(4));
  EXPECT_FALSE(ReadableNow(FFd)) << "every byte was read";

  // Two replies: the first one read leaves the second waiting, in order.
  LinkCommand(FIndex, "?", 0);
  LinkCommand(FIndex, "[42]@[a7]sp", 0);
  WaitSent(FIndex);
  ASSERT_TRUE(Readable(FFd));
  EXPECT_EQ(Receive(FIndex, 10), Identity);
  EXPECT_TRUE(Readable(FFd)) << "the second reply was not told";
  EXPECT_EQ(Receive(FIndex, 4), "\ra7\r");
  EXPECT_FALSE(ReadableNow(FFd));
}

// A wake-up is never lost between a caller's read and the next reply: a
// thread that only waits on the descriptor gets every reply of many round
// trips another thread asks for, one at a time.
TEST_P(EventFdOfEachKind, AWaiterGetsEveryReplyOfManyRoundTrips)
{
  constexpr int RoundTrips = 200;
  std::mutex guard;
  std::condition_variable changed;
  int received = 0;
  bool stopped = false;
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < RoundTrips; ++i) {
      LinkCommand(FIndex, "?", 0);
      std::unique_lock lock(guard);
      changed.wait(lock, [&] { return received > i || stopped; });
      if (received <= i)
        return i;
    }
    return RoundTrips;
  });
  const auto readAll = [&]() -> std::string {
    for (int i = 0; i < RoundTrips; ++i) {
      std::string reply;
      while (reply.size() < Identity.size()) {
        if (!Readable(FFd))
          return "round trip " + std::to_string(i) + " was never told";
        const int32_t waiting = LinkAvailable(FIndex);
        const auto missing = static_cast<int32_t>(Identity.size() - reply.size());
        if (waiting > 0)
          reply += Receive(FIndex, std::min(waiting, missing));
      }
      if (reply != Identity)
        return "round trip " + std::to_string(i) + " got " + reply;
      const std::lock_guard lock(guard);
      ++received;
      changed.notify_all();
    }
    return "";
  };
  const std::string failure = readAll();
  {
    const std::lock_guard lock(guard);
    stopped = true;
    changed.notify_all();
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(sender.get(), RoundTrips);
  EXPECT_FALSE(ReadableNow(FFd));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventFdOfEachKind, testing::Values(TKind::Nil, TKind::Pty, TKind::Udp),
                         KindName);

class EventFd : public testing::Test {
protected:
  void SetUp() override
  {
    if (SimProgram() == nullptr)
      GTEST_SKIP() << "korvane-sim is not built";
    ::LinkInit();
  }
  void TearDown() override { ::LinkDone(); }

  TProbeHome FHome;
};

TEST_F(EventFd, ABrokenLinkStaysReadable)
{
  TInstrument instrument = Start(TKind::Pty);
  const int32_t index = LinkOpen(instrument.Line.c_str());
  ASSERT_GE(index, 0) << LinkLastError();
  const int fd = LinkEventFd(index);
  EXPECT_FALSE(ReadableNow(fd));
  instrument.Pty->Stop(SIGKILL);
  ASSERT_TRUE(Readable(fd)) << "the hang-up was not told";
  EXPECT_EQ(LinkAvailable(index), 0);
  EXPECT_TRUE(ReadableNow(fd)) << "a broken link stays readable";
  EXPECT_NE(std::string(LinkFaults(index)).find("leBroken"), std::string::npos);
  EXPECT_TRUE(ReadableNow(fd));
}

TEST_F(EventFd, OnePollWaitsOnManyLinksAndWakesForTheOnesWithReplies)
{
  TInstrument pty = Start(TKind::Pty);
  TInstrument udp = Start(TKind::Udp);
  const std::vector<std::string> lines = {"NIL:", "NIL:QN000120", pty.Line, udp.Line};
  std::vector<int32_t> links;
  std::vector<int> fds;
  for (const std::string& line : lines) {
    links.push_back(LinkOpen(line.c_str()));
    ASSERT_GE(links.back(), 0) << line << ": " << LinkLastError();
    fds.push_back(LinkEventFd(links.back()));
    ASSERT_GE(fds.back(), 0);
  }
  const struct {
    std::vector<std::size_t> asked; // the links asked "?"
  } rounds[] = {{{2}}, {{0, 3}}, {{1, 2, 3}}, {{0, 1, 2, 3}}};
  for (const auto& round : rounds) {
    std::vector<int> askedFds;
    for (const std::size_t i : round.asked) {
      LinkCommand(links[i], "?", 0);
      askedFds.push_back(fds[i]);
    }
    const std::vector<bool> ready = WaitReadable(askedFds);
    for (std::size_t k = 0; k < round.asked.size(); ++k)
      EXPECT_TRUE(ready[k]) << lines[round.asked[k]];
    const std::vector<bool> now = WaitReadable(fds, 0);
    for (std::size_t i = 0; i < links.size(); ++i) {
      const bool asked = std::find(round.asked.begin(), round.asked.end(), i) != round.asked.end();
      EXPECT_EQ(now[i], asked) << lines[i];
      if (asked) {
        EXPECT_EQ(Receive(links[i], 10).substr(0, 2), "\rQ") << lines[i];
      }
      EXPECT_FALSE(ReadableNow(fds[i])) << lines[i];
    }
  }
}

// Closing wakes whoever waits on the descriptor; it stays a valid descriptor
// while the closed index stays reserved, and readable, since calls on the
// closed link fail at once.
TEST_F(EventFd, ClosingWakesAThreadWaitingOnTheDescriptor)
{
  const struct {
    const char* name;
    bool all; // LinkCloseAll rather than LinkClose
  } cases[] = {{"LinkClose", false}, {"LinkCloseAll", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t index = LinkOpen("NIL:");
    ASSERT_GE(index, 0) << LinkLastError();
    const int fd = LinkEventFd(index);
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
      waiting.set_value();
      // Should the close come first, a descriptor LinkCloseAll closed wakes
      // the poll as well (POLLNVAL): the waiter never hangs.
      pollfd polled{fd, POLLIN, 0};
      int ready = 0;
      while ((ready = ::poll(&polled, 1, HangGuardMs)) < 0 && errno == EINTR) {
      }
      return ready > 0 && (polled.revents & (POLLIN | POLLNVAL)) != 0;
    });
    waiting.get_future().wait();
    if (c.all)
      LinkCloseAll();
    else
      LinkClose(index);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(LinkEventFd(index), -1);
    EXPECT_NE(std::string(LinkLastError()), "");
    if (!c.all) {
      EXPECT_TRUE(ReadableNow(fd));
      EXPECT_EQ(LinkAvailable(index), 0);
      EXPECT_TRUE(ReadableNow(fd));
      LinkCloseAll();
    }
  }
}

TEST_F(EventFd, AnIndexOfNoLinkGivesMinusOneWithAReason)
{
  for (const int32_t index : {-1, 0, 5}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(LinkEventFd(index), -1);
    EXPECT_NE(std::string(LinkLastError()), "");
  }
}

} // namespace
