// Serial links over a pseudo-terminal against korvane-sim: the "?" round trip
// through the whole library next to a raw ping-pong of the same bytes between
// the same two processes, the throughput of 32 KiB commands, and the idle CPU
// of open links.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"

extern char** environ;

using namespace korlink;

namespace {

const std::string SimPath = std::string(KORLINK_BINARY_DIR) + "/tools/korvane-sim";

// Lock files of the benchmark go to a directory of its own.
class TLockDir {
public:
  TLockDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "korlink-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    FPath = pattern;
    setenv("KORLINK_LOCK_DIR", FPath.c_str(), 1);
  }
  ~TLockDir()
  {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

private:
  std::string FPath;
};

// korvane-sim on a pty, stopped when the object goes.
class TSim {
public:
  TSim()
  {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::string args[] = {SimPath, "--pty"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int err = posix_spawn(&FPid, SimPath.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + SimPath);
    }
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (poll(&fd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
      FSlave += c;
    close(out[0]);
  }
  ~TSim()
  {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  TSim(const TSim&) = delete;
  TSim& operator=(const TSim&) = delete;
  const std::string& Slave() const { return FSlave; }

private:
  pid_t FPid = -1;
  std::string FSlave;
};

bool SimBuilt(benchmark::State& state)
{
  if (access(SimPath.c_str(), X_OK) == 0)
    return true;
  state.SkipWithError("korvane-sim was not built");
  return false;
}

std::unique_ptr<TKorLink> OpenLink(const TSim& sim, benchmark::State& state)
{
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  if (!link)
    state.SkipWithError("the link did not open");
  return link;
}

void BM_IdentityRoundTripLink(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  TLockDir locks;
  TSim sim;
  std::unique_ptr<TKorLink> link = OpenLink(sim, state);
  if (!link)
    return;
  for (auto _ : state) {
    link->Command("?", 0);
    benchmark::DoNotOptimize(link->Reply(10, 0));
  }
}
BENCHMARK(BM_IdentityRoundTripLink)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes with nothing but the pty in between: "?" out, its echo and
// the ten-byte answer back.
void BM_IdentityRoundTripRawPty(benchmark::State& state)
{
  if (!SimBuilt(state))
    return;
  TSim sim;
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
  if (!SimBuilt(state))
    return;
  TLockDir locks;
  TSim sim;
  std::unique_ptr<TKorLink> link = OpenLink(sim, state);
  if (!link)
    return;
  std::string command(32768, '0');
  for (std::size_t i = 0; i < command.size(); ++i)
    command[i] = "0123456789abcdef"[i % 16];
  for (auto _ : state) {
    link->Command(command, 0);
    link->Reply(0, 0); // returns once everything queued was issued and echoed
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
  std::vector<std::unique_ptr<TSim>> sims;
  std::vector<std::unique_ptr<TKorLink>> links;
  for (int i = 0; i < Links; ++i) {
    sims.push_back(std::make_unique<TSim>());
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
