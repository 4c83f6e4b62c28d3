// UDP links on loopback: the "?" round trip through the whole library against
// a raw datagram ping-pong with the same korvane-sim process, the reader's
// datagram intake rate, and the process's memory under a flood of datagrams
// the reader must drop.
#include "KorSpec/KorLinkSpec.h"
#include "RoundTripStats.h"
#include "engine/KorLink.h"
#include "support/KorvaneSim.h"
#include "support/UdpPeer.h"
#include "transport/KorSockUDP.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korlink;

using test::Hex4;
using test::TUdpPeer;
using test::TUdpSim;

// korvane-sim --udp 127.0.0.1:0 for the life of one benchmark; null, and the
// benchmark skipped, when it is not built or did not start.
std::unique_ptr<TUdpSim> StartSim(benchmark::State& state)
{
  if (test::SimProgram() != nullptr) {
    auto sim = std::make_unique<TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0"});
    if (sim->Port() != 0)
      return sim;
  }
  state.SkipWithError("korvane-sim is not built or did not start");
  return nullptr;
}

void BM_LinkQueryRoundTrip(benchmark::State& state)
{
  const auto sim = StartSim(state);
  if (!sim)
    return;
  auto link = TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(sim->Port())));
  if (!link) {
    state.SkipWithError("the link did not open");
    return;
  }
  bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    link->Command("?", 0);
    const std::string reply = link->Receive(10, 0);
    trips.Stop();
    if (reply.size() != 10) {
      state.SkipWithError("no identity");
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_LinkQueryRoundTrip)->UseRealTime();

// The transport alone, driven from this thread: the raw exchange plus the
// reader thread's hand-over through the reply queue, without the link thread.
void BM_TransportQueryRoundTrip(benchmark::State& state)
{
  const auto sim = StartSim(state);
  if (!sim)
    return;
  TKorLink link(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(sim->Port()) + "::-"));
  link.Open();
  for (auto _ : state) {
    link.FSock->Write("?");
    try {
      link.FSock->Read(11, 1000);
    } catch (const std::exception&) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_TransportQueryRoundTrip)->UseRealTime();

// The same exchange as one datagram each way, with no library in between.
void BM_RawQueryPingPong(benchmark::State& state)
{
  const auto sim = StartSim(state);
  if (!sim)
    return;
  const TUdpPeer raw;
  const uint16_t port = sim->Port();
  unsigned sequence = 0;
  bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    raw.SendTo(port, std::string{static_cast<char>(sequence++), '?'});
    const std::size_t answered = raw.Receive(1000).size();
    trips.Stop();
    if (answered != 4 + 11) {
      state.SkipWithError("no answer");
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_RawQueryPingPong)->UseRealTime();

// Reply datagrams of one payload byte each, sent in bursts small enough for
// the socket's receive buffer and taken from the reply queue after each burst.
void BM_ReaderIntake(benchmark::State& state)
{
  const int burst = static_cast<int>(state.range(0));
  const TUdpPeer instrument;
  TKorLink link(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(instrument.Port()) + "::-"));
  link.Open();
  link.FSock->Write("x");
  uint16_t linkPort = 0;
  instrument.Receive(1000, &linkPort);
  std::vector<std::string> datagrams;
  for (int i = 0; i < 256; ++i)
    datagrams.push_back(std::string{'\0', '\0', '\0', static_cast<char>(i), 'r'});
  std::size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i)
      instrument.SendTo(linkPort, datagrams[next++ & 255u]);
    try {
      link.FSock->Read(burst, 1000);
    } catch (const std::exception&) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_ReaderIntake)->Arg(1)->Arg(64)->UseRealTime();

long ResidentKiB()
{
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 100 000 repeated and foreign-tagged datagrams per iteration, each burst let
// drain before the next; reports how the resident size moved over the whole run.
void BM_FloodMemory(benchmark::State& state)
{
  const TUdpPeer instrument;
  TKorLink link(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(instrument.Port()) + ":1234:-"));
  link.Open();
  link.FSock->Write("x");
  uint16_t linkPort = 0;
  instrument.Receive(1000, &linkPort);
  link.FSock->Read(0, 0); // starts the reader
  const int fd = dynamic_cast<TKorSockUDP&>(*link.FSock).Handle();
  const std::string junk[] = {std::string("\x12\x34\x00\x01"
                                          "dup",
                                          7),
                              std::string("\x43\x21\x00\x02"
                                          "foreign",
                                          11),
                              std::string(4, '\0')};
  instrument.SendTo(linkPort, junk[0]);
  const long before = ResidentKiB();
  long peak = before;
  for (auto _ : state) {
    for (int sent = 0; sent < 100000;) {
      for (int i = 0; i < 64; ++i, ++sent)
        instrument.SendTo(linkPort, junk[i % 3]);
      for (int next = 1; ioctl(fd, FIONREAD, &next) == 0 && next != 0;)
        std::this_thread::yield();
    }
    peak = std::max(peak, ResidentKiB());
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
  state.counters["queued_bytes"] = link.Available() - 3; // the one accepted "dup"
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FloodMemory)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
