// How long a scan takes with its lines opened at once (64 in flight) and one
// after another (1 in flight): 64 simulated instruments, 64 UDP links to 64
// korvane-sim processes on loopback, and one silent UDP peer among ten
// working UDP lines, next to the silent line scanned alone (about one open
// time-out). Each figure is the scan alone; closing the links is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <string>

#include "KorCon/KorConManFile.h"
#include "ScanLab.h"

namespace {

using Clock = std::chrono::steady_clock;
using korlink::TKorConManFile;
using korlink::bench::TScanLab;

// Scans `lines` with `inFlight` lines opening at once, timing the scan alone.
void TimeScans(benchmark::State& state, const TScanLab& lab, size_t inFlight, int32_t expectedLinks)
{
  for (auto _ : state) {
    TKorConManFile manager;
    manager.FLines = lab.Lines();
    manager.FMaxLinesInFlight = inFlight;
    const auto start = Clock::now();
    const int32_t opened = manager.Scan(1000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (opened != expectedLinks)
      state.SkipWithError(("opened " + std::to_string(opened) + " links").c_str());
  }
  state.counters["lines"] = static_cast<double>(lab.Lines().size());
}

template <typename Setup> bool Prepare(benchmark::State& state, TScanLab& lab, Setup setup)
{
  try {
    setup(lab);
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

void BM_Scan64NilLines(benchmark::State& state)
{
  TScanLab lab;
  lab.AddNil(64);
  TimeScans(state, lab, static_cast<size_t>(state.range(0)), 64);
}
BENCHMARK(BM_Scan64NilLines)
    ->ArgName("in_flight")
    ->Arg(64)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Scan64UdpSimulators(benchmark::State& state)
{
  TScanLab lab;
  if (Prepare(state, lab, [](TScanLab& l) { l.AddUdp(64); }))
    TimeScans(state, lab, static_cast<size_t>(state.range(0)), 64);
}
BENCHMARK(BM_Scan64UdpSimulators)
    ->ArgName("in_flight")
    ->Arg(64)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ScanSilentUdpLineAlone(benchmark::State& state)
{
  TScanLab lab;
  lab.AddSilentUdp();
  TimeScans(state, lab, korlink::TKorConManFile::DefaultLinesInFlight, 0);
}
BENCHMARK(BM_ScanSilentUdpLineAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScanSilentUdpLineAmongTenWorking(benchmark::State& state)
{
  TScanLab lab;
  if (Prepare(state, lab, [](TScanLab& l) {
        l.AddSilentUdp();
        l.AddUdp(10);
      }))
    TimeScans(state, lab, static_cast<size_t>(state.range(0)), 10);
}
BENCHMARK(BM_ScanSilentUdpLineAmongTenWorking)
    ->ArgName("in_flight")
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
