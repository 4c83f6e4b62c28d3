// How late a reply read on a silent serial link gives up: the median and 99th
// percentile of (elapsed - limit) for 10 ms and 30 ms limits. The link adds
// its latency allowance on purpose (twice on a serial link); the figures are
// measured from the limit plus that allowance, so they show only how late the
// time-out fires.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"

namespace {

using namespace korlink;
using Clock = std::chrono::steady_clock;

void BM_SilentSerialReceiveLateness(benchmark::State& state)
{
  if (test::SimProgram() == nullptr) {
    state.SkipWithError("korvane-sim was not built");
    return;
  }
  const test::TTempDir locks("korlink-bench");
  const test::TEnvVar lockDir("KORLINK_LOCK_DIR", locks.Path().string());
  const test::TPtySim sim({});
  const std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  if (!link) {
    state.SkipWithError("the link did not open");
    return;
  }
  const auto limitMs = static_cast<int32_t>(state.range(0));
  const double allowanceMs = 2 * std::round(1000 * link->FLatency);
  std::vector<double> lateMs;
  for (auto _ : state) {
    const auto start = Clock::now();
    // An instrument that said everything it had: the read waits out its limit.
    const std::string got = link->Receive(1, limitMs);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!got.empty()) {
      state.SkipWithError("the silent link answered");
      return;
    }
    lateMs.push_back(elapsed - limitMs - allowanceMs);
  }
  std::sort(lateMs.begin(), lateMs.end());
  const auto at = [&](double q) {
    return lateMs[static_cast<std::size_t>(q * static_cast<double>(lateMs.size() - 1))];
  };
  state.counters["late_median_ms"] = at(0.5);
  state.counters["late_p99_ms"] = at(0.99);
  state.counters["late_max_ms"] = lateMs.back();
  state.counters["allowance_ms"] = allowanceMs;
}
BENCHMARK(BM_SilentSerialReceiveLateness)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
