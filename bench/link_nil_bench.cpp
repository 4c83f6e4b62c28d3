// A link to a simulated instrument: the "?" round trip (queue, issue, echo
// check, reply read) beside the cost of two threads handing a turn back and
// forth through a condition variable, which is the least a round trip through
// the link thread can cost; command throughput; reading the whole flash.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "RoundTripStats.h"
#include "device/KorLinkFlash.h"
#include "engine/KorLink.h"

namespace {

using korlink::TKorLink;
using korlink::TKorLinkSpec;

std::unique_ptr<TKorLink> OpenNullLink()
{
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  if (!link)
    throw std::runtime_error("the simulated link did not open");
  return link;
}

void BM_NilRoundTrip(benchmark::State& state)
{
  auto link = OpenNullLink();
  korlink::bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    link->Command("?", 0);
    const std::string reply = link->Receive(10, 0);
    trips.Stop();
    if (reply.size() != 10) {
      state.SkipWithError("incomplete reply");
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_NilRoundTrip)->UseRealTime();

// The floor: one turn to a second thread and back, as a command goes to the
// link thread and its idleness comes back.
void BM_ConditionVariableFloor(benchmark::State& state)
{
  std::mutex guard;
  std::condition_variable turned;
  int turn = 0; // 0: ours, 1: the partner's, -1: the partner stops
  std::thread partner([&] {
    std::unique_lock lock(guard);
    for (;;) {
      turned.wait(lock, [&] { return turn != 0; });
      if (turn < 0)
        return;
      turn = 0;
      turned.notify_all();
    }
  });
  korlink::bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    {
      std::unique_lock lock(guard);
      turn = 1;
      turned.notify_all();
      turned.wait(lock, [&] { return turn == 0; });
    }
    trips.Stop();
  }
  {
    std::lock_guard lock(guard);
    turn = -1;
  }
  turned.notify_all();
  partner.join();
  trips.Report(state);
}
BENCHMARK(BM_ConditionVariableFloor)->UseRealTime();

// 32 KiB of commands through one link. Arg 0: register stores ending in "!",
// so every command is its own chunk; arg 1: text without a delimiter, issued
// in chunks of the kind's full size.
void BM_NilCommandThroughput(benchmark::State& state)
{
  auto link = OpenNullLink();
  const std::string one = state.range(0) == 0 ? "[20]@[41]s!" : std::string(64, 'x');
  std::vector<std::string> commands;
  std::size_t total = 0;
  while (total + one.size() <= 32768) {
    commands.push_back(one);
    total += one.size();
  }
  for (auto _ : state) {
    for (const auto& command : commands)
      link->Command(command, 0);
    link->FIdle->WaitFor();
    if (link->Available() != 0) {
      state.SkipWithError("an echo was left over");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_NilCommandThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NilFlashReadAll(benchmark::State& state)
{
  auto link = OpenNullLink();
  korlink::TKorLinkFlash& flash = *link->FFlash;
  for (auto _ : state) {
    for (int32_t address = 0; address < flash.Size(); ++address)
      benchmark::DoNotOptimize(flash.ReadByte(address));
  }
}
BENCHMARK(BM_NilFlashReadAll)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
