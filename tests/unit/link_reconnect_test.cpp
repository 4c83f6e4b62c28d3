// Getting a lost instrument back: korvane-sim killed and started again on
// the same --link path, with the same or another identity; a port that is
// back before its instrument answers; a wait that is called off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "engine/KorReconnect.h"
#include "support/AskIdentity.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace korlink {
namespace {

namespace fs = std::filesystem;
using test::TFd;
using test::TProbeHome;
using test::TPtySim;

constexpr auto HangGuard = std::chrono::seconds(60);
const TKorKnownInstrument Lost{"QM001003", "SN000001"};

bool AskIdentity(const std::string& path, TKorKnownInstrument& reached, std::string& why)
{
  return test::AskIdentity(path, Lost.SerialNumber, reached, why);
}

TPortTarget PathTarget(const std::string& path)
{
  TPortTarget target;
  target.Path = path;
  return target;
}

struct TSimReturn {
  const char* Name;
  const char* ComesBackAs;
  TKorReconnect::TOutcome Outcome;
  const char* Words;
};

void PrintTo(const TSimReturn& c, std::ostream* os)
{
  *os << c.Name;
}

class ReconnectTest : public testing::TestWithParam<TSimReturn> {};

TEST_P(ReconnectTest, InstrumentRestartedOnTheSamePath)
{
  TProbeHome home;
  const std::string link = (home.Root() / "instrument").string();
  auto sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link});
  TKorKnownInstrument before;
  std::string why;
  ASSERT_TRUE(AskIdentity(link, before, why)) << why;
  ASSERT_EQ(before.Identity, Lost.Identity);
  sim.reset(); // the instrument goes away, and its link with it
  ASSERT_FALSE(fs::exists(fs::symlink_status(link)));

  TKorReconnect reconnect(PathTarget(link), Lost, AskIdentity);
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::string words;
  auto running = std::async(std::launch::async, [&] { return reconnect.Run(wake.Get(), words); });
  sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link, "--id", GetParam().ComesBackAs});
  ASSERT_EQ(running.wait_for(HangGuard), std::future_status::ready);
  EXPECT_EQ(running.get(), GetParam().Outcome);
  EXPECT_EQ(words, GetParam().Words);
}

INSTANTIATE_TEST_SUITE_P(Returns, ReconnectTest,
                         testing::Values(TSimReturn{"same", "QM001003", TKorReconnect::TOutcome::Reconnected,
                                                    "reconnected"},
                                         TSimReturn{"another", "QM002004", TKorReconnect::TOutcome::Another,
                                                    "instrument came back as QM002004, not QM001003"}),
                         [](const testing::TestParamInfo<TSimReturn>& info) { return info.param.Name; });

long Entries(const fs::path& dir)
{
  long count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir))
    ++count;
  return count;
}

// Killed and started again and again on the same path: every return is seen,
// every query after it gets the instrument's own answer, and descriptors,
// threads and lock files are where they were.
TEST(Reconnect, RestartCyclesLeaveNothingBehind)
{
  TProbeHome home;
  const fs::path locks = home.Root() / "lock";
  const std::string link = (home.Root() / "instrument").string();
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link});
  // Counted after the first cycle: a sanitizer's runtime starts a thread of
  // its own once the process has made one.
  long fds = 0, threads = 0, lockFiles = 0;
  for (int cycle = 0; cycle <= 20; ++cycle) {
    if (cycle == 1) {
      fds = Entries("/proc/self/fd");
      threads = Entries("/proc/self/task");
      lockFiles = Entries(locks);
    }
    sim.reset();
    TKorReconnect reconnect(PathTarget(link), Lost, AskIdentity);
    std::string words;
    auto running = std::async(std::launch::async, [&] { return reconnect.Run(wake.Get(), words); });
    sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link});
    ASSERT_EQ(running.wait_for(HangGuard), std::future_status::ready) << "cycle " << cycle;
    ASSERT_EQ(running.get(), TKorReconnect::TOutcome::Reconnected) << "cycle " << cycle << ": " << words;
    TKorKnownInstrument asked;
    std::string why;
    ASSERT_TRUE(AskIdentity(link, asked, why)) << "cycle " << cycle << ": " << why;
    EXPECT_EQ(asked.Identity, Lost.Identity) << "cycle " << cycle;
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries(locks), lockFiles);
}

// A port that is there, at which a number of reopens find no instrument.
struct TSilentPort {
  TSilentPort() { fs::create_symlink("/dev/null", Path); }
  TProbeHome Home;
  std::string Path = (Home.Root() / "port").string();
  std::atomic<int> Tries{0};
};

TEST(Reconnect, PortBackBeforeItsInstrumentIsTriedAgain)
{
  TSilentPort port;
  TKorReconnect reconnect(PathTarget(port.Path), Lost,
                          [&](const std::string&, TKorKnownInstrument& reached, std::string&) {
                            if (++port.Tries < 3)
                              return false; // not answering yet
                            reached = Lost;
                            return true;
                          });
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::string words;
  EXPECT_EQ(reconnect.Run(wake.Get(), words), TKorReconnect::TOutcome::Reconnected);
  EXPECT_EQ(words, "reconnected");
  EXPECT_EQ(port.Tries, 3);
}

TEST(Reconnect, SilentPortIsTriedBoundedTimesThenWaitsForAChange)
{
  TSilentPort port;
  TKorReconnect reconnect(PathTarget(port.Path), Lost,
                          [&](const std::string&, TKorKnownInstrument&, std::string&) {
                            ++port.Tries;
                            return false;
                          });
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::string words;
  auto running = std::async(std::launch::async, [&] { return reconnect.Run(wake.Get(), words); });
  const auto until = std::chrono::steady_clock::now() + HangGuard;
  while (port.Tries < 1 + TKorReconnect::RetryCount && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(port.Tries, 1 + TKorReconnect::RetryCount);

  // The port changes: made again, it is tried once more.
  fs::remove(port.Path);
  fs::create_symlink("/dev/null", port.Path);
  while (port.Tries < 2 + TKorReconnect::RetryCount && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(port.Tries, 2 + TKorReconnect::RetryCount);

  const uint64_t one = 1;
  ASSERT_EQ(write(wake.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(running.wait_for(HangGuard), std::future_status::ready);
  EXPECT_EQ(running.get(), TKorReconnect::TOutcome::Stopped);
}

} // namespace
} // namespace korlink
