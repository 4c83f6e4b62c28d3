// What the dialogue log costs a "?" round trip: the same exchange over UDP on
// loopback and over a pty, with the log off and on, in one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "RoundTripStats.h"
#include "engine/KorLink.h"
#include "log/LogSwitch.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"

namespace {

using namespace korlink;

// The log in a file of its own while a benchmark runs with it on.
class TLogOn {
public:
  // FDir is declared below but built before this body runs, so its directory exists when LogTo
  // gets the path.
  TLogOn() { LogTo(FDir / "dialogue.log"); }
  // The body runs before FDir is destroyed, so LogTo is called again while the directory with the
  // log file still exists.
  ~TLogOn() { LogTo(""); }
  TLogOn(const TLogOn&) = delete;
  TLogOn& operator=(const TLogOn&) = delete;

private:
  test::TTempDir FDir{"korlink-bench"};
};

void RoundTrips(benchmark::State& state, TKorLink& link, bool logOn)
{
  // Built before the loop and kept until the function returns, so switching the log on or off
  // falls outside every sample.
  std::unique_ptr<TLogOn> log = logOn ? std::make_unique<TLogOn>() : nullptr;
  bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    link.Command("?", 0);
    const std::string reply = link.Reply(10, 0);
    trips.Stop();
    // A full answer is 10 bytes: a carriage return, eight characters and another carriage return.
    // The check comes after Stop(), so its cost stays out of the sample. SkipWithError does not
    // leave the loop by itself, hence the break.
    if (reply.size() != 10) {
      state.SkipWithError("incomplete reply");
      break;
    }
  }
  trips.Report(state);
}

void UdpRoundTrip(benchmark::State& state, bool logOn)
{
  if (test::SimProgram() == nullptr) {
    state.SkipWithError("korvane-sim was not built");
    return;
  }
  // Declared before the link, so the link closes while its simulator still runs. Port 0 means the
  // simulator did not start; it gives a null link and the same skip as a failed connect.
  test::TUdpSim sim({"--udp", "127.0.0.1:0"});
  std::unique_ptr<TKorLink> link =
      sim.Port() == 0 ? nullptr : TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(sim.Port())));
  if (!link) {
    state.SkipWithError("the link did not open");
    return;
  }
  RoundTrips(state, *link, logOn);
}

void PtyRoundTrip(benchmark::State& state, bool logOn)
{
  if (test::SimProgram() == nullptr) {
    state.SkipWithError("korvane-sim was not built");
    return;
  }
  // Destruction runs in reverse: the link closes first, then the simulator stops, then the
  // variable and the lock directory go.
  test::TTempDir locks("korlink-bench-locks");
  const test::TEnvVar lockDir("KORLINK_LOCK_DIR", locks.Path().string());
  test::TPtySim sim({});
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave()));
  if (!link) {
    state.SkipWithError("the link did not open");
    return;
  }
  RoundTrips(state, *link, logOn);
}

void BM_UdpRoundTripLogOff(benchmark::State& state)
{
  UdpRoundTrip(state, false);
}
void BM_UdpRoundTripLogOn(benchmark::State& state)
{
  UdpRoundTrip(state, true);
}
void BM_PtyRoundTripLogOff(benchmark::State& state)
{
  PtyRoundTrip(state, false);
}
void BM_PtyRoundTripLogOn(benchmark::State& state)
{
  PtyRoundTrip(state, true);
}
// Much of a round trip is spent waiting for another process, so wall time, not this thread's CPU
// time, sets the iteration count.
BENCHMARK(BM_UdpRoundTripLogOff)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UdpRoundTripLogOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PtyRoundTripLogOff)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PtyRoundTripLogOn)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
