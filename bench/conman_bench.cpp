// The connection manager's costs: a scan of the default USB lines when no
// such ports exist, a scan and shutdown of 64 simulated instruments through
// the entry points, and the resident memory one open simulated link takes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkApi.h"
#include "support/ProbeHome.h"

namespace {

using korlink::test::TProbeHome;

constexpr int NilLinks = 64;

// 64 simulated instruments, each with its own identity and so its own name.
void WriteNilProbeFile(const TProbeHome& home)
{
  std::string text;
  for (int i = 0; i < NilLinks; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "NIL: QM%06d\n", 100 + i);
    text += line;
  }
  TProbeHome::Write(home.XdgDir() + "/bench.prb", text);
}

long ResidentBytes()
{
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Registered first, so that no earlier benchmark has left freed memory
// behind for the links to reuse.
void BM_ResidentPerOpenNilLink(benchmark::State& state)
{
  TProbeHome home;
  WriteNilProbeFile(home);
  korlink::LinkInit();
  korlink::LinkLoadProbe("bench.prb");
  for (auto _ : state) {
    const long before = ResidentBytes();
    const int32_t opened = korlink::LinkScan(1000);
    const long after = ResidentBytes();
    if (opened != NilLinks)
      state.SkipWithError("not every simulated link opened");
    state.counters["KiB_per_link"] = static_cast<double>(after - before) / 1024.0 / NilLinks;
    state.PauseTiming();
    korlink::LinkCloseAll();
    state.ResumeTiming();
  }
  korlink::LinkDone();
}
BENCHMARK(BM_ResidentPerOpenNilLink)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScanDefaultUsbLinesWithoutDevices(benchmark::State& state)
{
  TProbeHome home;
  korlink::TKorConManFile manager;
  if (manager.Load("korvane.prb") || manager.FLines.size() != 3)
    state.SkipWithError("expected the three default lines");
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.Scan(100));
}
BENCHMARK(BM_ScanDefaultUsbLinesWithoutDevices)->Unit(benchmark::kMillisecond);

void BM_ScanAndDone64NilLines(benchmark::State& state)
{
  TProbeHome home;
  WriteNilProbeFile(home);
  for (auto _ : state) {
    korlink::LinkInit();
    korlink::LinkLoadProbe("bench.prb");
    if (korlink::LinkScan(1000) != NilLinks)
      state.SkipWithError("not every simulated link opened");
    korlink::LinkDone();
  }
}
BENCHMARK(BM_ScanAndDone64NilLines)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
