// Links on stream transports send each chunk from whichever thread can go on:
// the caller that finds the link idle, the reader that completes an echo, the
// link thread for what the port would not take at once. What callers and
// traces see must stay as when one thread sent everything, on a pty and over
// UDP, with commands queued from several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "link_test_support.h"
#include "serial_fixture.h"
#include "support/UdpPeer.h"

using namespace korlink;
using namespace std::chrono_literals;
using korlink::test::TStdoutCapture;

namespace {

// A korvane-sim on a pty or over UDP, and an open link to it.
class TSimLink {
public:
  virtual ~TSimLink() = default;
  std::unique_ptr<TKorLink> Link;
};

class TPtySimLink : public TSimLink {
public:
  TPtySimLink()
  {
    Link = std::make_unique<TKorLink>(TKorLinkSpec("TTY:" + FSim.Slave()));
    Link->FSpec->FID = "-";
    Link->Open();
  }

private:
  serialtest::TLockDir FLocks;
  test::TPtySim FSim{{}};
};

class TUdpSimLink : public TSimLink {
public:
  TUdpSimLink()
  {
    Link = std::make_unique<TKorLink>(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(FSim.Port()) + "::-"));
    Link->Open();
  }

private:
  test::TUdpSim FSim{{"--udp", "127.0.0.1:0"}};
};

struct TTransport {
  const char* Name;
  std::unique_ptr<TSimLink> (*Make)();
};

const TTransport Transports[] = {
    {"pty", [] { return std::unique_ptr<TSimLink>(std::make_unique<TPtySimLink>()); }},
    {"udp", [] { return std::unique_ptr<TSimLink>(std::make_unique<TUdpSimLink>()); }},
};

class StreamIssueTest : public serialtest::TSimTest {};

// Runs `call` on another thread; fails the test rather than hanging it.
template <class Call> auto Bounded(Call call)
{
  auto result = std::async(std::launch::async, call);
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << "the call hung";
  return result;
}

} // namespace

TEST_F(StreamIssueTest, ChunksAreIssuedInOrderEachAfterItsEchoAndRepliesFollow)
{
  for (const TTransport& transport : Transports) {
    SCOPED_TRACE(transport.Name);
    const auto sim = transport.Make();
    TKorLink& link = *sim->Link;
    link.FTrace = trIssued | trErrors;
    std::vector<std::string> lines;
    {
      TStdoutCapture capture;
      // Three chunks, the last a query whose reply must follow its echo.
      link.Command("ab!cd!?", 0);
      EXPECT_EQ(Bounded([&] { return link.Receive(10, 1000); }).get(), "\rQM001003\r");
      lines = capture.Finish();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Issued: ab!", "Issued: cd!", "Issued: ?"}));
    EXPECT_EQ(FaultsText(link.TakeFaults()), "");
  }
}

TEST_F(StreamIssueTest, CommandsQueuedFromSeveralThreadsAllGoOutWhole)
{
  for (const TTransport& transport : Transports) {
    SCOPED_TRACE(transport.Name);
    const auto sim = transport.Make();
    TKorLink& link = *sim->Link;
    // Hexadecimal digits, which the instrument only echoes, one digit per
    // caller; lengths that end chunks anywhere.
    constexpr int Callers = 4, Commands = 40;
    const auto length = [](int t, int i) {
      return static_cast<std::size_t>(1 + (t * Commands + i) * 7 % 300);
    };
    link.FTrace = trIssued;
    std::string issued;
    {
      TStdoutCapture capture;
      std::vector<std::thread> callers;
      for (int t = 0; t < Callers; ++t)
        callers.emplace_back([&, t] {
          for (int i = 0; i < Commands; ++i)
            link.Command(std::string(length(t, i), "0123"[t]), 0);
        });
      for (std::thread& caller : callers)
        caller.join();
      // Its reply comes once everything queued before it went out.
      link.Command("?", 0);
      EXPECT_EQ(Bounded([&] { return link.Reply(10, 0); }).get(), "\rQM001003\r");
      for (const std::string& line : capture.Finish())
        issued += line.substr(std::string("Issued: ").size());
    }
    // Whole: every run of one caller's digit is made of that caller's next
    // commands, each entirely, in the order it queued them.
    int next[Callers] = {};
    for (std::size_t at = 0; at + 1 < issued.size();) {
      const int t = issued[at] - '0';
      ASSERT_TRUE(t >= 0 && t < Callers) << "a byte nobody queued at " << at;
      const std::size_t end = std::min(issued.find_first_not_of(issued[at], at), issued.size() - 1);
      std::size_t run = end - at;
      while (run > 0 && next[t] < Commands && length(t, next[t]) <= run)
        run -= length(t, next[t]++);
      ASSERT_EQ(run, 0u) << "a command of caller " << t << " was cut at " << end;
      at = end;
    }
    for (int t = 0; t < Callers; ++t)
      EXPECT_EQ(next[t], Commands) << "caller " << t;
    EXPECT_EQ(issued.back(), '?');
    EXPECT_EQ(FaultsText(link.TakeFaults()), "") << "every echo matched";
    EXPECT_EQ(link.Available(), 0) << "echoes never reach the reply queue";
  }
}

TEST_F(StreamIssueTest, CommandDoesNotWaitForAPortThatTakesNoBytes)
{
  serialtest::TLockDir locks;
  serialtest::TPty pty; // nobody reads its master: a wedged instrument
  // A second opening of the slave, made before the link's exclusive mode
  // keeps later openers out.
  const int filler = open(pty.Slave().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  auto link = QuietLink(pty.Slave());
  ASSERT_TRUE(link->Open());
  // Fill the line toward the instrument through it, until it has stayed
  // full: the kernel moves bytes on toward the master for a while after the
  // first refusal.
  const std::string block(4096, 'F');
  for (int round = 0; round < 50; ++round) {
    std::size_t written = 0;
    for (const std::size_t size : {block.size(), std::size_t{1}}) {
      ssize_t n = 0;
      while ((n = write(filler, block.data(), size)) > 0)
        written += static_cast<std::size_t>(n);
    }
    if (round > 0 && written == 0)
      break;
    std::this_thread::sleep_for(100ms);
  }
  close(filler);
  // A stall limit far beyond the bound on Command: the link thread waits it
  // out, not the caller.
  link->FTimeout = 3000;
  link->FChunk = 16384; // more than any room left
  const auto start = std::chrono::steady_clock::now();
  link->Command(std::string(16384, 'C'), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "Command waited for the instrument";
  Bounded([&] { return link->Receive(0, 0); }).get();
  EXPECT_EQ(FaultsText(link->TakeFaults()), "instrument took no command bytes within 3000 ms (leTimeOut)");
  Bounded([&] { link.reset(); }).get();
}
