// Byte-queue throughput: bytes put and taken again, in pieces of the sizes the
// link uses (single bytes of echo, 64-byte chunks, whole replies), on one
// thread and across two.
#include "engine/KorQueue.h"
#include "engine/KorQueueTimed.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace {

constexpr int32_t CommandCapacity = 32768;
constexpr int32_t ReplyCapacity = 131072;
constexpr int64_t BytesPerIteration = 1 << 20;

// Put then Get on one thread: the cost of the ring and its lock alone.
void PutGet(benchmark::State& state)
{
  const auto piece = static_cast<int32_t>(state.range(0));
  const std::string data(static_cast<size_t>(piece), 'x');
  korlink::TKorQueue queue(CommandCapacity);
  for (auto _ : state) {
    for (int64_t done = 0; done < BytesPerIteration; done += piece) {
      queue.Put(data);
      benchmark::DoNotOptimize(queue.Get(piece));
    }
  }
  state.SetBytesProcessed(state.iterations() * BytesPerIteration);
}
BENCHMARK(PutGet)->Arg(1)->Arg(64)->Arg(4096);

// Put then Read on one thread: the reply queue's timed read.
void PutRead(benchmark::State& state)
{
  const auto piece = static_cast<int32_t>(state.range(0));
  const std::string data(static_cast<size_t>(piece), 'y');
  korlink::TKorQueueTimed queue(ReplyCapacity);
  for (auto _ : state) {
    for (int64_t done = 0; done < BytesPerIteration; done += piece) {
      queue.Put(data);
      benchmark::DoNotOptimize(queue.Read(piece, 1000));
    }
  }
  state.SetBytesProcessed(state.iterations() * BytesPerIteration);
}
BENCHMARK(PutRead)->Arg(1)->Arg(64)->Arg(4096);

// A producer thread puts commands into a blocking command queue while this
// thread takes them: waits, wake-ups and the lock handed between threads.
void ProducerConsumer(benchmark::State& state)
{
  const auto piece = static_cast<int32_t>(state.range(0));
  const std::string data(static_cast<size_t>(piece), 'z');
  korlink::TKorQueue queue(CommandCapacity, korlink::TKorOverflow::Block);
  for (auto _ : state) {
    std::thread producer([&] {
      for (int64_t done = 0; done < BytesPerIteration; done += piece)
        queue.Put(data);
    });
    for (int64_t taken = 0; taken < BytesPerIteration;)
      taken += static_cast<int64_t>(queue.Get(CommandCapacity).size());
    producer.join();
  }
  state.SetBytesProcessed(state.iterations() * BytesPerIteration);
}
BENCHMARK(ProducerConsumer)->Arg(64)->Arg(4096)->UseRealTime();

} // namespace
