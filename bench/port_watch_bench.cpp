// What waiting for lost ports costs and how soon a returning port is seen:
// 64 watches, each in its own thread, on 64 paths that are gone, left alone
// for 5 s (process context switches per second, and CPU); and the time from a
// path's return (a symbolic link made again, as korvane-sim --link makes it)
// to the watch's wake-up, median and p99 over 200 returns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/PortWatch.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A device node that always exists, for the links to point at.
constexpr const char* Present = "/dev/null";

struct TUsage {
  double CpuMs = 0;
  long Switches = 0;
};

TUsage ProcessUsage()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0;
  };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

korlink::TPortTarget PathTarget(const std::string& path)
{
  korlink::TPortTarget target;
  target.Path = path;
  return target;
}

void BM_IdleBrokenWatches(benchmark::State& state)
{
  const korlink::test::TTempDir dir;
  const int wake = eventfd(0, EFD_CLOEXEC);
  std::vector<std::unique_ptr<korlink::TPortWatch>> watches;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 64; ++i) {
    watches.push_back(std::make_unique<korlink::TPortWatch>(
        PathTarget((dir.Path() / ("port" + std::to_string(i))).string())));
    waiters.emplace_back([&watch = *watches.back(), wake] {
      std::string path;
      watch.Wait(wake, path);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every waiter asleep in poll()
  for (auto _ : state) {
    const TUsage before = ProcessUsage();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const TUsage after = ProcessUsage();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu_ms_per_s"] = (after.CpuMs - before.CpuMs) / seconds;
    state.counters["switches_per_s"] = static_cast<double>(after.Switches - before.Switches) / seconds;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
  for (std::thread& waiter : waiters)
    waiter.join();
  close(wake);
  state.counters["watches"] = static_cast<double>(watches.size());
}
BENCHMARK(BM_IdleBrokenWatches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PathBackToWakeUp(benchmark::State& state)
{
  const korlink::test::TTempDir dir;
  const std::string link = (dir.Path() / "instrument").string();
  korlink::TPortWatch watch(PathTarget(link));
  std::vector<double> us;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      std::atomic<int64_t> wokeNs{0};
      std::thread waiter([&] {
        std::string path;
        if (watch.Wait(-1, path) == korlink::TPortWatch::TResult::Back)
          wokeNs = Clock::now().time_since_epoch().count();
      });
      // Not a measure: lets the waiter reach poll() before the path returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const int64_t backNs = Clock::now().time_since_epoch().count();
      fs::create_symlink(Present, link);
      waiter.join();
      us.push_back(static_cast<double>(wokeNs - backNs) / 1000.0);
      fs::remove(link);
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_PathBackToWakeUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
