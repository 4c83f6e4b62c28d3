// Links that heal themselves, whole: a serial link opened on korvane-sim's
// --link path, the simulator stopped and started again 200 times. Per
// return, the time from the instrument's return (its link's creation time)
// to the first good reply to "?" through the link, median and p99; replies
// that were not the command's own; and descriptors, threads and lock files
// before and after. Then the idle cost of 64 such links whose instruments
// are gone: process CPU and context switches a second over 5 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "KorCon/IKorLink.h"
#include "KorCon/KorLinkMakers.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace {

namespace fs = std::filesystem;
// Compared whole with each reply, so a short, late or mixed-up one counts as wrong.
constexpr const char* Answer = "\rQM001003\r";
constexpr int Cycles = 200;
// Bounds each wait for a link to change state, so one that never does ends in a reported failure
// instead of a hang.
constexpr auto HangGuard = std::chrono::seconds(30);

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. It is in
// both the earlier and the later count, so it cancels out in their difference.
long Entries(const fs::path& dir)
{
  long count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir))
    ++count;
  return count;
}

// For example, 2 s and 500,000,000 ns give 2500.0.
double RealtimeMs(const timespec& t)
{
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The wall clock, because the result is compared with a file's modification time; a steady clock
// has a different zero and could not be subtracted from it.
double NowRealtimeMs()
{
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return RealtimeMs(now);
}

// Wakes the benchmark when the link says something changed.
struct TReady {
  std::mutex Guard;
  std::condition_variable Changed;
  void Ring()
  {
    {
      // Guards no data. Passing through the mutex means a waiter has either not yet tested its
      // condition or is already asleep; without it the notification could fall between the test
      // and the sleep and be lost.
      const std::lock_guard lock(Guard);
    }
    Changed.notify_all();
  }
  // Returns at once if the link is already in the wanted state, and false if it is still not there
  // after HangGuard. The condition asks only about the link passed in, so many links can share one
  // TReady.
  bool WaitUntil(korlink::IKorLink& link, bool broken)
  {
    std::unique_lock lock(Guard);
    return Changed.wait_for(lock, HangGuard, [&] { return link.Broken() == broken; });
  }
};

std::unique_ptr<korlink::test::TPtySim> Sim(const std::string& link, const std::string& flash)
{
  return std::make_unique<korlink::test::TPtySim>(std::vector<std::string>{"--link", link, "--flash", flash});
}

void BM_HealingLinkCycles(benchmark::State& state)
{
  // Declared first and so destroyed last, after the link and the simulator that use paths under
  // it.
  korlink::test::TProbeHome home;
  const fs::path locks = home.Root() / "lock";
  const std::string path = (home.Root() / "instrument").string();
  const std::string flash = (home.Root() / "flash").string();
  std::unique_ptr<korlink::test::TPtySim> sim;
  std::unique_ptr<korlink::IKorLink> link;
  TReady ready;
  try {
    sim = Sim(path, flash);
    std::string failure;
    link = korlink::ConnectLink(korlink::TKorLinkSpec("TTY:" + path), &failure);
    if (!link)
      throw std::runtime_error(failure);
    link->SetReadyHook([&ready] { ready.Ring(); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  long fds = 0, threads = 0, lockFiles = 0;
  std::vector<double> ms;
  int wrong = 0, failed = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < Cycles; ++cycle) {
      // The baseline is taken after one complete break and return, with link and simulator both
      // up, so what the first recovery sets up for good is not counted as growth.
      if (cycle == 1) {
        fds = Entries("/proc/self/fd");
        threads = Entries("/proc/self/task");
        lockFiles = Entries(locks);
      }
      sim.reset();
      // The break must be seen before the simulator is started again; otherwise the wait for the
      // return could succeed at once on the old, unbroken state. A timeout in either wait ends the
      // cycles, so not_reconnected is at most 1.
      if (!ready.WaitUntil(*link, true)) {
        ++failed;
        break;
      }
      sim = Sim(path, flash);
      if (!ready.WaitUntil(*link, false)) {
        ++failed;
        break;
      }
      // A reply owed to nothing: the first command after the return is the
      // measure, as a caller would send it.
      std::string reply;
      // An exception leaves the reply empty, so the cycle counts as wrong and the run goes on.
      try {
        link->Command("?", 0);
        reply = link->Reply(10, 5000);
      } catch (const korlink::EKorLink&) {
      }
      // Read before anything else is done, so the sample ends at the reply.
      const double goodMs = NowRealtimeMs();
      link->TakeFaults();
      // A wrong reply adds no time, so the median and p99 cover good replies only.
      if (reply != Answer) {
        ++wrong;
        continue;
      }
      // lstat reads the link itself and not the terminal it points to, whose times change with
      // use. A negative difference, as after the clock is set back, is held at 0.
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0)
        ms.push_back(std::max(0.0, goodMs - RealtimeMs(st.st_mtim)));
    }
  }
  // Counted before the resets below, while link and simulator are up as they were at the baseline.
  state.counters["fds_added"] = static_cast<double>(Entries("/proc/self/fd") - fds);
  state.counters["threads_added"] = static_cast<double>(Entries("/proc/self/task") - threads);
  state.counters["lock_files_added"] = static_cast<double>(Entries(locks) - lockFiles);
  // The hook refers to ready, which is declared after the link and would be destroyed before it,
  // so the link is closed here by hand.
  link.reset();
  sim.reset();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With 200 samples the median is index 100 and the p99 index 198, the second largest.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["cycles"] = static_cast<double>(ms.size() + static_cast<std::size_t>(wrong));
  state.counters["wrong_replies"] = wrong;
  state.counters["not_reconnected"] = failed;
}
BENCHMARK(BM_HealingLinkCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Totals since the process started; only the difference between two readings is of use.
struct TUsage {
  double CpuMs = 0;
  long Switches = 0;
};

TUsage ProcessUsage()
{
  // Covers all threads of this process but not the running simulators, which are processes of
  // their own. A time of 1 s and 250,000 us becomes 1250.0 ms.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// Opens each link on a path of its own, stops its simulator and waits for the break before going
// on to the next. No simulator is started on that path again, so all 64 links stay broken while
// they are measured.
void BM_IdleBrokenHealingLinks(benchmark::State& state)
{
  korlink::test::TProbeHome home;
  std::vector<std::unique_ptr<korlink::IKorLink>> links;
  TReady ready;
  try {
    for (int i = 0; i < 64; ++i) {
      const std::string n = std::to_string(i);
      auto sim = Sim((home.Root() / ("instrument" + n)).string(), (home.Root() / ("flash" + n)).string());
      std::string failure;
      links.push_back(korlink::ConnectLink(
          korlink::TKorLinkSpec("TTY:" + (home.Root() / ("instrument" + n)).string()), &failure));
      if (!links.back())
        throw std::runtime_error(failure);
      links.back()->SetReadyHook([&ready] { ready.Ring(); });
      sim.reset(); // gone: the link waits for it
      if (!ready.WaitUntil(*links.back(), true))
        throw std::runtime_error("link " + n + " never saw its instrument go");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every waiter asleep
  for (auto _ : state) {
    const TUsage before = ProcessUsage();
    const auto start = std::chrono::steady_clock::now();
    // This thread only sleeps, so nearly all the usage measured comes from the links' own waiting.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const TUsage after = ProcessUsage();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Divided by the time that really passed, since a sleep may overrun: 30 ms of CPU over 5 s is
    // 6 ms per second.
    state.counters["cpu_ms_per_s"] = (after.CpuMs - before.CpuMs) / seconds;
    state.counters["switches_per_s"] = static_cast<double>(after.Switches - before.Switches) / seconds;
  }
  state.counters["links"] = static_cast<double>(links.size());
}
BENCHMARK(BM_IdleBrokenHealingLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
