// A remote link whose server goes away and comes back on the same address:
// a server process killed and started again, in front of a simulated
// instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibraryClient.h"
#include "ServeProcess.h"
#include "engine/KorError.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace korlink::test {
namespace {

using Clock = std::chrono::steady_clock;

// korvane-sim answering as `id`, reachable at a fixed path, and korlink
// serve in front of it on a fixed Unix socket, each started again at will.
class TRestartBench {
public:
  TRestartBench() { TProbeHome::Write(FHome.XdgDir() + "/serve.prb", "TTY:" + LinePath() + "\n"); }

  void StartInstrument(const std::string& id)
  {
    FSim.reset();
    FSim = std::make_unique<TPtySim>(std::vector<std::string>{"--id", id, "--link", LinePath()});
  }
  void StartServer()
  {
    // Named by its path: the client's own home is the process's by then.
    FServer = std::make_unique<TServeProcess>(FHome.XdgDir() + "/serve.prb",
                                              std::vector<std::string>{"--listen", Socket()});
  }
  void KillServer() { FServer->Stop(SIGKILL); }
  std::string Line() const { return "REMOTE:unix:" + Socket(); }
  std::string ServerErrors() const { return FServer->Errors(); }

private:
  std::string LinePath() const { return (FHome.Root() / "instrument").string(); }
  std::string Socket() const { return (FHome.Root() / "run" / "serve.sock").string(); }

  TProbeHome FHome;
  std::unique_ptr<TPtySim> FSim;
  std::unique_ptr<TServeProcess> FServer;
};

// The link's faults while its server was away, and the replies to "?"
// that were neither its identity nor no reply at all.
struct TOutage {
  std::string Faults;
  int Wrong = 0;
};

// Ask, where a broken link's refusal of the command is no reply too.
std::string AskOrNothing(const std::string& command, int32_t size)
{
  try {
    return Ask(0, command, size, 1000);
  } catch (const EKorLink&) {
    return {};
  }
}

bool GaveUp(const std::string& faults)
{
  return faults.find("another instrument answers") != std::string::npos ||
         faults.find("no longer serves") != std::string::npos;
}

TEST(RemoteReconnect, LinkAttachesAgainToTheSameInstrumentOnly)
{
  struct TCase {
    const char* What;
    const char* IdAfter; // the instrument behind the restarted server
    bool ComesBack;
  };
  for (const TCase& row : {TCase{"the same instrument", "QM001003", true},
                           TCase{"another instrument on the same line", "QM009999", false}}) {
    SCOPED_TRACE(row.What);
    TRestartBench bench;
    bench.StartInstrument("QM001003");
    bench.StartServer();
    TRemoteClient client(bench.Line());
    ASSERT_EQ(client.Scan(), 1) << client.Reasons();
    ASSERT_EQ(Ask(0, "?", 10, 1000), "\rQM001003\r") << LinkFault(0);

    // A read in flight when the server dies fails; it asks for more than
    // comes, so only the server's end can end it before its time.
    LinkCommand(0, "?", 0);
    std::string reply(20, '\0');
    bool received = true;
    std::thread reader([&] { received = LinkReceive(0, reply.data(), 20, 60000); });
    while (LinkAvailable(0) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bench.KillServer();
    reader.join();
    EXPECT_FALSE(received);

    // The simulator holds its end of the line open, so the port's exclusive
    // mode would outlast the killed server: the lab host starts afresh.
    bench.StartInstrument(row.IdAfter);
    bench.StartServer();
    TOutage outage;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    bool back = false;
    while (!back && Clock::now() < until) {
      const std::string answer = AskOrNothing("?", 10);
      outage.Faults += LinkFault(0) + "\n";
      if (!answer.empty() && answer != "\rQM001003\r")
        ++outage.Wrong;
      back = answer == "\rQM001003\r" || GaveUp(outage.Faults);
      if (!back)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(back) << outage.Faults << bench.ServerErrors();
    EXPECT_EQ(outage.Wrong, 0) << outage.Faults;
    EXPECT_NE(outage.Faults.find("not reachable"), std::string::npos) << outage.Faults;
    if (row.ComesBack) {
      const std::size_t said = outage.Faults.find("reconnected");
      ASSERT_NE(said, std::string::npos) << outage.Faults;
      EXPECT_EQ(outage.Faults.find("reconnected", said + 1), std::string::npos) << outage.Faults;
      EXPECT_EQ(Ask(0, "00@17p", 4, 2000), "\r17\r") << LinkFault(0);
    } else {
      EXPECT_TRUE(GaveUp(outage.Faults)) << outage.Faults;
      EXPECT_EQ(AskOrNothing("?", 10), "");
      EXPECT_NE(LinkFault(0).find("leBroken"), std::string::npos);
    }
  }
}

} // namespace
} // namespace korlink::test
