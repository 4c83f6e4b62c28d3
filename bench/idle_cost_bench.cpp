// What 64 open links cost while nothing happens on them: 16 null links, 24
// serial links on pseudo-terminals and 24 UDP links on loopback, left alone
// for 10 s. Reports the process's CPU time per second of wall time and its
// context switches per second (all threads, from getrusage), and the number
// of threads (from /proc/self/status).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "LinkFleet.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TUsage {
  double CpuMs = 0;
  long Voluntary = 0;
  long Involuntary = 0;
};

TUsage ProcessUsage()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0;
  };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

long ThreadCount()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0)
      return std::stol(line.substr(8));
  return 0;
}

void BM_IdleLinks(benchmark::State& state)
{
  korlink::bench::TLinkFleet fleet;
  try {
    fleet.AddNull(16);
    fleet.AddSerial(24);
    fleet.AddUdp(24);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    const TUsage before = ProcessUsage();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const TUsage after = ProcessUsage();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu_ms_per_s"] = (after.CpuMs - before.CpuMs) / seconds;
    state.counters["voluntary_switches_per_s"] =
        static_cast<double>(after.Voluntary - before.Voluntary) / seconds;
    state.counters["involuntary_switches_per_s"] =
        static_cast<double>(after.Involuntary - before.Involuntary) / seconds;
    state.counters["switches_per_s"] =
        static_cast<double>(after.Voluntary + after.Involuntary - before.Voluntary - before.Involuntary) /
        seconds;
    state.counters["threads"] = static_cast<double>(ThreadCount());
  }
  state.counters["links"] = static_cast<double>(fleet.Links.size());
}
BENCHMARK(BM_IdleLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
