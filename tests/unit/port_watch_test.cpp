// Waiting for a port to come back: a pseudo-terminal's symbolic link that a
// restarted korvane-sim removes and makes again, and a USB adapter on a
// made-up device tree that leaves and returns under another node name. The
// hot-plug events of the real device tree are not exercised here: no adapter
// can be pulled on the build machine, and no kernel event describes a
// made-up tree. Which port counts as the same one is checked as a table.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/PortWatch.h"
#include "platform/SerialPortList.h"
#include "support/FakeSerialTree.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace korlink {
namespace {

namespace fs = std::filesystem;
using test::TEnvVar;
using test::TFd;
using test::TProbeHome;
using test::TPtySim;

// Generous: only a hang guard, never a measure.
constexpr auto HangGuard = std::chrono::seconds(60);

void Wake(const TFd& wake)
{
  const uint64_t one = 1;
  ASSERT_EQ(write(wake.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

void Drain(const TFd& wake)
{
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(wake.Get(), &value, sizeof value);
}

struct TWaitOutcome {
  TPortWatch::TResult Result;
  std::string Path;
};

std::future<TWaitOutcome> WaitAsync(TPortWatch& watch, const TFd& wake)
{
  return std::async(std::launch::async, [&watch, &wake] {
    TWaitOutcome outcome{TPortWatch::TResult::Failed, {}};
    outcome.Result = watch.Wait(wake.Get(), outcome.Path);
    return outcome;
  });
}

TWaitOutcome Outcome(std::future<TWaitOutcome>& pending)
{
  if (pending.wait_for(HangGuard) != std::future_status::ready)
    ADD_FAILURE() << "the watch did not return";
  return pending.get();
}

TEST(PortWatch, PseudoTerminalLinkRemovedAndMadeAgain)
{
  TProbeHome home;
  const std::string link = (home.Root() / "instrument").string();
  auto sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link});
  TPortWatch watch(TargetOf(link, ListSerialPorts()));
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  std::string path;
  EXPECT_EQ(watch.Wait(wake.Get(), path), TPortWatch::TResult::Back) << "present from the start";
  EXPECT_EQ(path, link);

  sim->Stop(); // removes the link and the pseudo-terminal
  sim.reset();
  ASSERT_FALSE(fs::exists(fs::symlink_status(link)));
  auto away = WaitAsync(watch, wake);
  Wake(wake);
  EXPECT_EQ(Outcome(away).Result, TPortWatch::TResult::Woken) << "nothing there to come back to";
  Drain(wake);

  auto back = WaitAsync(watch, wake);
  sim = std::make_unique<TPtySim>(std::vector<std::string>{"--link", link});
  const TWaitOutcome outcome = Outcome(back);
  EXPECT_EQ(outcome.Result, TPortWatch::TResult::Back);
  EXPECT_EQ(outcome.Path, link);
}

using FakeTree = test::TFakeSerialTree;

TEST(PortWatch, AdapterReturnsUnderAnotherNodeName)
{
  const FakeTree tree;
  tree.Plug("1-2", "A10K1ZQ3", "ttyUSB0");
  const TPortTarget target = TargetOf(tree.Dev("ttyUSB0").string(), ListSerialPorts());
  ASSERT_EQ(target.SerialNumber, "A10K1ZQ3");
  TPortWatch watch(target);
  EXPECT_FALSE(watch.HotPlug()) << "no kernel event describes a made-up tree";
  const TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  tree.Unplug("1-2", "A10K1ZQ3", "ttyUSB0");
  auto away = WaitAsync(watch, wake);
  Wake(wake);
  EXPECT_EQ(Outcome(away).Result, TPortWatch::TResult::Woken);
  Drain(wake);

  // Plugged into another USB socket, where the kernel numbers it anew; the
  // by-id directory went with the last adapter and comes back with this one.
  fs::remove_all(tree.Dev("serial"));
  auto back = WaitAsync(watch, wake);
  tree.Plug("1-4", "A10K1ZQ3", "ttyUSB3");
  const TWaitOutcome outcome = Outcome(back);
  EXPECT_EQ(outcome.Result, TPortWatch::TResult::Back);
  EXPECT_EQ(outcome.Path, tree.Dev("ttyUSB3").string());
}

TEST(PortWatch, WhichPortIsTheSame)
{
  const FakeTree tree;
  tree.Plug("1-2", "A10K1ZQ3", "ttyUSB0");
  const TPortTarget adapter = TargetOf(tree.Dev("ttyUSB0").string(), ListSerialPorts());
  tree.Unplug("1-2", "A10K1ZQ3", "ttyUSB0");
  TProbeHome::Write(tree.Dev("ttyS0"), "");

  TPortTarget noSerial = adapter;
  noSerial.SerialNumber.reset();
  TPortTarget byPath;
  byPath.Path = tree.Dev("ttyS0").string();
  TPortTarget gonePath;
  gonePath.Path = tree.Dev("ttyS9").string();

  const struct {
    const char* Name;
    const TPortTarget& Target;
    const char* PlugSerial; // the adapter that is plugged in, at ttyUSB1; "" none
    std::optional<std::string> Found;
  } cases[] = {
      {"same adapter, new node", adapter, "A10K1ZQ3", tree.Dev("ttyUSB1").string()},
      {"another adapter at the node", adapter, "B20L2ZR4", std::nullopt},
      {"by-id name without a serial number", noSerial, "A10K1ZQ3", tree.Dev("ttyUSB1").string()},
      {"by-id name of another adapter", noSerial, "B20L2ZR4", std::nullopt},
      {"a path that is there", byPath, "", byPath.Path},
      {"a path that is not", gonePath, "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (*c.PlugSerial != '\0')
      tree.Plug("1-3", c.PlugSerial, "ttyUSB1");
    EXPECT_EQ(FindTarget(c.Target, ListSerialPorts()), c.Found) << c.Name;
    if (*c.PlugSerial != '\0')
      tree.Unplug("1-3", c.PlugSerial, "ttyUSB1");
  }
}

} // namespace
} // namespace korlink
