// What one client leaves on a server's link never reaches the next: client
// processes of their own hand a korlink serve's link, an instrument of
// korvane-sim on a pseudo-terminal, from one to the other.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ServeProcess.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace korlink::test {
namespace {

// korlink serve on a Unix socket, sharing one simulated instrument.
class THandOverBench {
public:
  THandOverBench() : FSim(std::vector<std::string>{})
  {
    TProbeHome::Write(FHome.XdgDir() + "/serve.prb", "TTY:" + FSim.Slave() + "\n");
    FServer = std::make_unique<TServeProcess>(
        "serve.prb", std::vector<std::string>{"--listen", (FHome.Root() / "run" / "serve.sock").string()});
    TProbeHome::Write(FHome.XdgDir() + "/client.prb", "REMOTE:" + FServer->Address() + "\n");
  }
  TServeProcess& Server() { return *FServer; }

private:
  TProbeHome FHome;
  TPtySim FSim;
  std::unique_ptr<TServeProcess> FServer;
};

// remote_client with `steps` on the bench's link; its lines come as it
// writes them.
class TClient {
public:
  explicit TClient(std::vector<std::string> steps)
  {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FOut = std::make_unique<TFd>(out[0]);
    steps.insert(steps.begin(), {REMOTE_CLIENT_PATH, "client.prb"});
    const TFd writeEnd(out[1]);
    FProcess = std::make_unique<TChildProcess>(std::move(steps), writeEnd.Get());
  }
  std::string Line() { return ReadLine(FOut->Get()); }
  void Kill() { FProcess->Stop(SIGKILL); }
  int Wait() { return FProcess->Wait(); }

private:
  std::unique_ptr<TFd> FOut;
  std::unique_ptr<TChildProcess> FProcess;
};

TEST(RemoteHandOver, NextHolderGetsOnlyItsOwnReplies)
{
  struct TCase {
    const char* What;
    std::vector<std::string> Steps;
    bool Kill;       // once the client says "holding"
    bool StopServer; // while the client is killed
  };
  // Each first client's reply "\r42\r" waits on the server's link when it goes.
  const std::vector<TCase> cases = {
      {"closed without reading", {"open", "send=00@42p", "await"}, false, false},
      {"killed while holding", {"open", "send=00@42p", "await", "hold"}, true, false},
      {"killed while the server was stopped", {"open", "send=00@42p", "await", "hold"}, true, true},
      {"closed with its reply on the way", {"open", "send=00@42p"}, false, false},
  };
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.What);
    THandOverBench bench;
    {
      TClient first(row.Steps);
      ASSERT_EQ(first.Line(), "opened") << bench.Server().Errors();
      if (std::find(row.Steps.begin(), row.Steps.end(), "await") != row.Steps.end()) {
        ASSERT_NE(first.Line(), "waiting 0");
      }
      if (row.Kill) {
        ASSERT_EQ(first.Line(), "holding");
        if (row.StopServer) {
          ASSERT_TRUE(bench.Server().Pause());
        }
        first.Kill();
        if (row.StopServer)
          bench.Server().Signal(SIGCONT);
      } else {
        ASSERT_EQ(first.Wait(), 0);
      }
    }
    TClient next({"open", "ask=?", "ask=00@17p"});
    EXPECT_EQ(next.Line(), "opened") << bench.Server().Errors();
    EXPECT_EQ(next.Line(), "reply \\rQM001003\\r");
    EXPECT_EQ(next.Line(), "reply \\r17\\r");
    EXPECT_EQ(next.Wait(), 0);
  }
}

// Two clients take the link from each other in rounds, each leaving a
// question unread at the end of its round, answered or still on its way.
TEST(RemoteHandOver, ClientsTakingTheLinkInTurnsNeverReadTheOthersReplies)
{
  constexpr int Rounds = 40;
  THandOverBench bench;
  TClient one({"rounds=" + std::to_string(Rounds)});
  TClient two({"rounds=" + std::to_string(Rounds)});
  for (TClient* client : {&one, &two}) {
    // A line a round: a slow machine is told from a client that hangs.
    std::string counts = client->Line();
    while (counts.rfind("round ", 0) == 0)
      counts = client->Line();
    int good = 0, wrong = -1, failed = 0, unopened = 0;
    ASSERT_EQ(std::sscanf(counts.c_str(), "rounds good=%d wrong=%d failed=%d unopened=%d", &good, &wrong,
                          &failed, &unopened),
              4)
        << counts;
    EXPECT_EQ(wrong, 0) << counts;
    // A call that runs out of time on a loaded machine is an error, which
    // is allowed; a reply that is another command's is not.
    EXPECT_GT(good, 0) << counts;
    EXPECT_EQ(client->Wait(), 0);
  }
}

} // namespace
} // namespace korlink::test
