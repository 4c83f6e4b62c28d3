// Serial links over a pseudo-terminal against korvane-sim: the "?" round trip
// through the whole library next to a raw ping-pong of the same bytes between
// the same two processes, the throughput of 32 KiB commands, and the idle CPU
// of open links.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"

using namespace korlink;

namespace {

// Lock files of the benchmark go to a directory of its own.
struct TLockDir {
  test::TTempDir Dir{"korlink-bench"};
  test::TEnvVar Variable{"KORLINK_LOCK_DIR", Dir.Path().string()};
};

using test::TPtySim;

bool SimBuilt(benchmark::State& state)
{
  if (test::SimProgram() != nullptr)
    return true;
  state.SkipWithError("korvane-sim was not built");
  return false;
}

std::unique_ptr<TKorLink> OpenLink(const TPtySim& sim, benchmark::State& state)
{
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  if (!link)
    state.SkipWithError("the link did not open");
  return link;
}

// One simulated instrument and a link to it, its lock file in a directory of
// its own.
struct TSimLink {
  TLockDir Locks;
  TPtySim Sim{{}};
  std::unique_ptr<TKorLink> Link;
};

// Null, and the benchmark skipped, when korvane-sim is not built or the link
// did not open.
std::unique_ptr<TSimLink> StartSimLink(benchmark::State& state)
{
  if (!SimBuilt(state))
    return nullptr;
  auto made = std::make_unique<TSimLink>();
  made->Link = OpenLink(made->Sim, state);
  return made->Link ? std::move(made) : nullptr;
}

void BM_IdentityRoundTripLink(benchmark::State& state)
{
  const auto sim = StartSimLink(state);
  if (!sim)
    return;
  TKorLink& link = *sim->Link;
  for (auto _ : state) {
    link.Command("?", 0);
    benchmark::DoNotOptimize(link.Reply(10, 0));
  }
}
BENCHMARK(BM_IdentityRoundTripLink)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes with nothing but the pty in between: "?" out, its echo and
// the ten-byte answer back.
void BM_IdentityRoundTripRawPty(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  const TPtySim sim({});
  const int fd = open(sim.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  char buffer[64];
  for (auto _ : state) {
    if (write(fd, "?", 1) != 1) {
      state.SkipWithError("write failed");
      break;
    }
    std::size_t got = 0;
    while (got < 11) {
      const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer);
  }
  close(fd);
}
BENCHMARK(BM_IdentityRoundTripRawPty)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 32 KiB command without delimiters goes out in 128-byte chunks, each
// waiting for its echo; the instrument answers nothing but the echo.
void BM_CommandThroughput32KiB(benchmark::State& state)
{
  const auto sim = StartSimLink(state);
  if (!sim)
    return;
  TKorLink& link = *sim->Link;
  std::string command(32768, '0');
  for (std::size_t i = 0; i < command.size(); ++i)
    command[i] = "0123456789abcdef"[i % 16];
  for (auto _ : state) {
    link.Command(command, 0);
    link.Reply(0, 0); // returns once everything queued was issued and echoed
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_CommandThroughput32KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sixteen open serial links doing nothing for five seconds: the process's CPU
// time over that span, as a percentage of one core.
void BM_IdleSerialLinks(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  constexpr int Links = 16;
  TLockDir locks;
  std::vector<std::unique_ptr<TPtySim>> sims;
  std::vector<std::unique_ptr<TKorLink>> links;
  for (int i = 0; i < Links; ++i) {
    sims.push_back(std::make_unique<TPtySim>(std::vector<std::string>{}));
    links.push_back(OpenLink(*sims.back(), state));
    if (!links.back())
      return;
  }
  const auto cpuMs = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  };
  double percent = 0;
  for (auto _ : state) {
    const double cpuStart = cpuMs();
    const int64_t start = NowMs();
    SleepMs(5000);
    percent = 100.0 * (cpuMs() - cpuStart) / static_cast<double>(NowMs() - start);
  }
  state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(BM_IdleSerialLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
