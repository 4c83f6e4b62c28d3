// Closing many UDP links at once, as LinkDone and CloseAll do: the time to
// destroy 64 open UDP links whose readers are running, in opening order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "LinkFleet.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_DestroyOpenUdpLinks(benchmark::State& state)
{
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    korlink::bench::TLinkFleet fleet;
    try {
      fleet.AddUdp(count);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto start = Clock::now();
    while (!fleet.Links.empty())
      fleet.Links.erase(fleet.Links.begin());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["links"] = count;
}
BENCHMARK(BM_DestroyOpenUdpLinks)->Arg(64)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
