// Throughput of the virtual instrument on the traffic a link sends it: flash
// read and write idioms, identity queries and command-pipe wrapped text, read
// back in echo-sized pieces the way the null transport does.
#include "KorVirtual/KorVM.h"
#include "platform/HexByte.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using korlink::HexByte;

std::string PipeWrap(const std::string& text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    out += "[" + HexByte(static_cast<uint8_t>(text[i])) + (i + 1 < text.size() ? "]x" : "]|");
  return out;
}

// A few hundred commands as a link would issue them, one string per command.
std::vector<std::string> CommandMix()
{
  std::vector<std::string> mix;
  for (int a = 0; a < 256; a += 4) {
    const std::string addr = HexByte(static_cast<uint8_t>(a));
    const std::string value = HexByte(static_cast<uint8_t>(a ^ 0x5A));
    mix.push_back("[11]@[" + addr + "]s[10]@[" + value + "]sw");
    mix.push_back("[11]@[" + addr + "]sr");
    if (a % 16 == 0) {
      mix.push_back("?");
      mix.push_back("!");
      mix.push_back(PipeWrap("[11]@[" + addr + "]sr"));
    }
  }
  return mix;
}

std::size_t TotalBytes(const std::vector<std::string>& mix)
{
  std::size_t n = 0;
  for (const auto& c : mix)
    n += c.size();
  return n;
}

// Each command is processed and its output read back in full.
void BM_ProcessCommandMix(benchmark::State& state)
{
  const auto mix = CommandMix();
  korlink::TKorVM vm("QM001003");
  for (auto _ : state) {
    for (const auto& command : mix) {
      benchmark::DoNotOptimize(vm.Process(command));
      benchmark::DoNotOptimize(vm.ReadOutput(0));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(mix)));
}
BENCHMARK(BM_ProcessCommandMix);

// The whole mix in one go, then read in 64-byte pieces from the front of a long
// buffer: the pattern where an output kept as one string must not turn quadratic.
void BM_ProcessThenReadInChunks(benchmark::State& state)
{
  const auto mix = CommandMix();
  std::string all;
  for (int i = 0; i < 32; ++i)
    for (const auto& c : mix)
      all += c;
  korlink::TKorVM vm("QM001003");
  for (auto _ : state) {
    vm.Process(all);
    while (vm.OutputCount() > 0)
      benchmark::DoNotOptimize(vm.ReadOutput(64));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ProcessThenReadInChunks);

} // namespace
