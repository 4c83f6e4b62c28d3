// Serial links over a pseudo-terminal against korvane-sim: the "?" round trip
// through the whole library next to a raw ping-pong of the same bytes between
// the same two processes, the throughput of 32 KiB commands next to a raw
// program doing the same chunk-echo ping-pong, and the idle CPU of open links.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "RoundTripStats.h"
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
  bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    link.Command("?", 0);
    const std::string reply = link.Reply(10, 0);
    trips.Stop();
    if (reply.size() != 10) {
      state.SkipWithError("incomplete reply");
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_IdentityRoundTripLink)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The slave end of a simulator's pty opened raw, as the link opens it; -1, and
// the benchmark skipped, when that fails.
int OpenRawPty(const TPtySim& sim, benchmark::State& state)
{
  const int fd = open(sim.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    if (fd >= 0)
      close(fd);
    state.SkipWithError("cannot open the pty");
    return -1;
  }
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// Writes `out` and reads until `back` bytes came; false on an error or end.
bool Exchange(int fd, const char* out, std::size_t size, char* in, std::size_t back)
{
  if (write(fd, out, size) != static_cast<ssize_t>(size))
    return false;
  for (std::size_t got = 0; got < back;) {
    const ssize_t n = read(fd, in + got, back - got);
    if (n <= 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The same bytes with nothing but the pty in between: "?" out, its echo and
// the ten-byte answer back.
void BM_IdentityRoundTripRawPty(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  const TPtySim sim({});
  const int fd = OpenRawPty(sim, state);
  if (fd < 0)
    return;
  bench::TRoundTrips trips;
  char buffer[11];
  for (auto _ : state) {
    trips.Start();
    const bool answered = Exchange(fd, "?", 1, buffer, sizeof buffer);
    trips.Stop();
    if (!answered) {
      state.SkipWithError("no answer");
      break;
    }
  }
  close(fd);
  trips.Report(state);
}
BENCHMARK(BM_IdentityRoundTripRawPty)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bytes of the 32 KiB bulk command: hexadecimal digits, which the instrument
// only echoes.
std::string BulkCommand()
{
  std::string command(32768, '0');
  for (std::size_t i = 0; i < command.size(); ++i)
    command[i] = "0123456789abcdef"[i % 16];
  return command;
}

// A 32 KiB command without delimiters goes out in 128-byte chunks, each
// waiting for its echo; the instrument answers nothing but the echo.
void BM_CommandThroughput32KiB(benchmark::State& state)
{
  const auto sim = StartSimLink(state);
  if (!sim)
    return;
  TKorLink& link = *sim->Link;
  const std::string command = BulkCommand();
  for (auto _ : state) {
    link.Command(command, 0);
    link.Reply(0, 0); // returns once everything queued was issued and echoed
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_CommandThroughput32KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the bulk command: a raw program writing the same 128-byte
// chunks to the same pty, each after the echo of the one before.
void BM_ChunkEchoRawPty32KiB(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  constexpr std::size_t Chunk = 128;
  const TPtySim sim({});
  const int fd = OpenRawPty(sim, state);
  if (fd < 0)
    return;
  const std::string command = BulkCommand();
  char echo[Chunk];
  for (auto _ : state) {
    for (std::size_t at = 0; at < command.size(); at += Chunk) {
      if (!Exchange(fd, command.data() + at, Chunk, echo, Chunk) ||
          command.compare(at, Chunk, echo, Chunk) != 0) {
        state.SkipWithError("wrong or missing echo");
        close(fd);
        return;
      }
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_ChunkEchoRawPty32KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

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
