// korvane-sim killed and started again 200 times on the same --link path,
// with a reconnect waiting for it each time: the time from the instrument's
// return (its link's creation time) to the first good answer to "?" on the
// port that is back, median and p99; the answers that were not the
// instrument's own; and descriptors, threads and lock files before and after.
// The reopen here is the port and the "?" exchange, not a whole link.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/KorReconnect.h"
#include "support/AskIdentity.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* Identity = "QM001003";
constexpr int Cycles = 200;

long Entries(const fs::path& dir)
{
  long count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir))
    ++count;
  return count;
}

double RealtimeMs(const timespec& t)
{
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double NowRealtimeMs()
{
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return RealtimeMs(now);
}

void BM_ReconnectCycles(benchmark::State& state)
{
  korlink::test::TProbeHome home;
  const fs::path locks = home.Root() / "lock";
  const std::string link = (home.Root() / "instrument").string();
  const korlink::TKorKnownInstrument lost{Identity, ""};
  const auto reopen = [](const std::string& path, korlink::TKorKnownInstrument& reached, std::string& why) {
    return korlink::test::AskIdentity(path, "", reached, why);
  };
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<korlink::test::TPtySim> sim;
  try {
    sim = std::make_unique<korlink::test::TPtySim>(std::vector<std::string>{"--link", link});
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    close(wake);
    return;
  }
  const long fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task"), lockFiles = Entries(locks);
  std::vector<double> ms;
  int wrong = 0, failed = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < Cycles; ++cycle) {
      sim.reset();
      korlink::TKorReconnect reconnect(
          [&] {
            korlink::TPortTarget target;
            target.Path = link;
            return target;
          }(),
          lost, reopen);
      std::string words;
      auto running = std::async(std::launch::async, [&] { return reconnect.Run(wake, words); });
      sim = std::make_unique<korlink::test::TPtySim>(std::vector<std::string>{"--link", link});
      if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
          running.get() != korlink::TKorReconnect::TOutcome::Reconnected) {
        ++failed;
        break;
      }
      korlink::TKorKnownInstrument asked;
      std::string why;
      const bool answered = korlink::test::AskIdentity(link, "", asked, why);
      const double goodMs = NowRealtimeMs();
      if (!answered || asked.Identity != Identity) {
        ++wrong;
        continue;
      }
      struct stat st {};
      if (lstat(link.c_str(), &st) == 0)
        ms.push_back(std::max(0.0, goodMs - RealtimeMs(st.st_mtim)));
    }
  }
  // Counted as at the start: a simulator serving, the wake descriptor open.
  state.counters["fds_added"] = static_cast<double>(Entries("/proc/self/fd") - fds);
  state.counters["threads_added"] = static_cast<double>(Entries("/proc/self/task") - threads);
  state.counters["lock_files_added"] = static_cast<double>(Entries(locks) - lockFiles);
  sim.reset();
  close(wake);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["cycles"] = static_cast<double>(ms.size() + static_cast<std::size_t>(wrong));
  state.counters["wrong_replies"] = wrong;
  state.counters["not_reconnected"] = failed;
}
BENCHMARK(BM_ReconnectCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
