// Probe-line parsing: lines per second for the line forms a probe file holds,
// parsed into one reused spec the way the connection manager does, plus the
// cost of a spec made from a link's name (its patterns compiled afresh).
#include "KorSpec/KorLinkSpec.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void ParseLine(benchmark::State& state, const std::string& line)
{
  korlink::TKorLinkSpec spec;
  for (auto _ : state) {
    spec.Parse(line);
    benchmark::DoNotOptimize(spec.FValid);
  }
  if (!spec.FValid && line.front() != '#')
    state.SkipWithError("the line did not parse");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(ParseLine, Serial, std::string("TTY:/dev/ttyS1:9600:QM001003"));
BENCHMARK_CAPTURE(ParseLine, Usb, std::string("USB:/dev/ttyUSB0"));
BENCHMARK_CAPTURE(ParseLine, Udp, std::string("UDP:10.0.0.7:4002:00A5:QN"));
BENCHMARK_CAPTURE(ParseLine, Nil, std::string("NIL: QN000120 : SERIAL01 : VENDOR01"));
BENCHMARK_CAPTURE(ParseLine, Comment, std::string("# USB:/dev/ttyUSB1 is the spare adapter"));

// What the manager does per line: parse, then take the name.
void ParseAndName(benchmark::State& state)
{
  korlink::TKorLinkSpec spec;
  for (auto _ : state) {
    spec.Parse("UDP:10.0.0.7:4002:00A5:QN");
    benchmark::DoNotOptimize(spec.FullText());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ParseAndName);

// A link makes its own spec from the name: compiling the five patterns included.
void CreateFromName(benchmark::State& state)
{
  for (auto _ : state) {
    const korlink::TKorLinkSpec spec("NIL:QM001003:SIMULATE:TALVENOR");
    benchmark::DoNotOptimize(spec.FValid);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(CreateFromName);

} // namespace
