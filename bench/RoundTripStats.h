// Round-trip samples of a benchmark, reported as its median and 99th
// percentile so a library figure and its floor compare on more than the mean.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace korlink::bench {

class TRoundTrips {
public:
  using Clock = std::chrono::steady_clock;

  // Starts timing one round trip.
  void Start() { FStart = Clock::now(); }
  // Ends the round trip started last.
  void Stop()
  {
    FMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - FStart).count());
  }

  // Median and 99th percentile in microseconds, and round trips a second.
  void Report(benchmark::State& state)
  {
    if (FMicroseconds.empty())
      return;
    std::sort(FMicroseconds.begin(), FMicroseconds.end());
    const auto at = [&](double q) {
      return FMicroseconds[static_cast<std::size_t>(q * static_cast<double>(FMicroseconds.size() - 1))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(FMicroseconds.size()), benchmark::Counter::kIsRate);
  }

private:
  Clock::time_point FStart;
  std::vector<double> FMicroseconds;
};

} // namespace korlink::bench
