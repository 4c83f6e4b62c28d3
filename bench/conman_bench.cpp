// The connection manager's costs: a scan of the default USB lines when no
// such ports exist, a scan and shutdown of 64 simulated instruments through
// the entry points, LinkDone of 64 open links of every kind (and what it
// leaves behind), and the resident memory one open simulated or UDP link
// takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkApi.h"
#include "ScanLab.h"
#include "support/ProbeHome.h"

namespace {

using korlink::bench::TScanLab;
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

size_t Entries(const char* directory)
{
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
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

// The simulators are other processes: only the links' own memory counts.
// Memory freed by the benchmark before is handed back first, so that the
// links cannot hide in it.
void BM_ResidentPerOpenUdpLink(benchmark::State& state)
{
  constexpr int Links = 64;
  TScanLab lab;
  try {
    lab.AddUdp(Links);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  korlink::LinkInit();
  korlink::LinkLoadProbe(lab.WriteProbeFile("udp.prb").c_str());
  for (auto _ : state) {
    malloc_trim(0);
    const long before = ResidentBytes();
    const int32_t opened = korlink::LinkScan(1000);
    const long after = ResidentBytes();
    if (opened != Links)
      state.SkipWithError("not every UDP link opened");
    state.counters["KiB_per_link"] = static_cast<double>(after - before) / 1024.0 / Links;
    state.PauseTiming();
    korlink::LinkCloseAll();
    state.ResumeTiming();
  }
  korlink::LinkDone();
}
BENCHMARK(BM_ResidentPerOpenUdpLink)->Iterations(1)->Unit(benchmark::kMillisecond);

// LinkDone of 64 open links, a third each simulated, on a pseudo-terminal
// and over UDP, with their readers running. Counts the threads and file
// descriptors left after it that were not there before LinkInit.
void BM_LinkDone64MixedLinks(benchmark::State& state)
{
  TScanLab lab;
  try {
    lab.AddNil(22);
    lab.AddPty(21);
    lab.AddUdp(21);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string probe = lab.WriteProbeFile("mixed.prb");
  double threadsLeft = 0, fdsLeft = 0;
  for (auto _ : state) {
    const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
    korlink::LinkInit();
    korlink::LinkLoadProbe(probe.c_str());
    if (korlink::LinkScan(1000) != 64)
      state.SkipWithError("not every link opened");
    const auto start = std::chrono::steady_clock::now();
    korlink::LinkDone();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    threadsLeft += static_cast<double>(Entries("/proc/self/task")) - static_cast<double>(threads);
    fdsLeft += static_cast<double>(Entries("/proc/self/fd")) - static_cast<double>(fds);
  }
  state.counters["threads_left"] = benchmark::Counter(threadsLeft, benchmark::Counter::kAvgIterations);
  state.counters["fds_left"] = benchmark::Counter(fdsLeft, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LinkDone64MixedLinks)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
