// Remote links over loopback TCP with TLS, as other hosts reach a lab host:
// the "?" round trip of a REMOTE link beside a bare gRPC call of the same
// size on a channel set up the same way, and beside the same question as one
// Query call; a shared server's query rate and CPU while many clients query
// at once; and its memory per idle client connection.
//
// remote_bench --serve-echo CERT KEY is the echo server the lab starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../RoundTripStats.h"
#include "KorCon/KorLinkMakers.h"
#include "KorSpec/KorLinkSpec.h"
#include "ProcessFigures.h"
#include "RemoteLab.h"

namespace {

using korlink::TKorLinkSpec;
using korlink::bench::TRemoteLab;
namespace v2 = korlink_remote::v2;

constexpr int ServedLinks = 64;
// Bounds on every call, far above what one takes on loopback.
constexpr int32_t CallMs = 5000;
constexpr int32_t ReplyMs = 1000;
constexpr int32_t IdentitySize = 10;

std::string SelfPath;
// One lab for the whole run, since a benchmark function runs several times;
// ended by main before the program's statics go.
std::unique_ptr<TRemoteLab> TheLab;

TRemoteLab* Lab(benchmark::State& state)
{
  if (!TheLab) {
    try {
      TheLab = std::make_unique<TRemoteLab>(ServedLinks, SelfPath);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return nullptr;
    }
  }
  return TheLab.get();
}

v2::QueryRequest IdentityQuery(const TRemoteLab& lab, int link)
{
  v2::QueryRequest request;
  request.set_link(lab.LinkNames()[static_cast<std::size_t>(link)]);
  request.set_command("?");
  request.set_size(IdentitySize);
  request.set_timeout_ms(ReplyMs);
  return request;
}

// Through the library, as every program does it: the command goes out on the
// link's lease stream, and its reply comes back on it.
void BM_RemoteRoundTrip(benchmark::State& state)
{
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  const auto link =
      korlink::ConnectLink(TKorLinkSpec("REMOTE:" + lab->ServerAddress() + "/" + lab->LinkNames()[0]));
  if (!link) {
    state.SkipWithError("the remote link did not open");
    return;
  }
  korlink::bench::TRoundTrips trips;
  for (auto _ : state) {
    trips.Start();
    link->Command("?", 0);
    const std::string reply = link->Receive(IdentitySize, 0);
    trips.Stop();
    if (reply != TRemoteLab::IdentityReply(0)) {
      state.SkipWithError("not the identity");
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_RemoteRoundTrip)->UseRealTime();

// The same question as one Query call.
void BM_RemoteQueryRoundTrip(benchmark::State& state)
{
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  const auto stub = v2::LinkService::NewStub(lab->Channel(lab->ServerAddress(), false));
  const v2::QueryRequest request = IdentityQuery(*lab, 0);
  korlink::bench::TRoundTrips trips;
  for (auto _ : state) {
    v2::QueryReply reply;
    trips.Start();
    const grpc::Status status = stub->Query(TRemoteLab::Context(CallMs).get(), request, &reply);
    trips.Stop();
    if (!status.ok() || reply.data() != TRemoteLab::IdentityReply(0)) {
      state.SkipWithError(status.ok() ? "not the identity" : status.error_message().c_str());
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_RemoteQueryRoundTrip)->UseRealTime();

// The floor: a call with the reply's bytes each way to a server that only
// echoes them, on a channel set up as the remote link's.
void BM_EchoRoundTrip(benchmark::State& state)
{
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  const auto stub = korlink::bench::Echo::NewStub(lab->Channel(lab->EchoAddress(), false));
  korlink::bench::EchoMessage request;
  request.set_data(TRemoteLab::IdentityReply(0));
  korlink::bench::TRoundTrips trips;
  for (auto _ : state) {
    korlink::bench::EchoMessage reply;
    trips.Start();
    const grpc::Status status = stub->Echo(TRemoteLab::Context(CallMs).get(), request, &reply);
    trips.Stop();
    if (!status.ok() || reply.data() != request.data()) {
      state.SkipWithError(status.ok() ? "not an echo" : status.error_message().c_str());
      break;
    }
  }
  trips.Report(state);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

// 16 clients, each with a connection of its own, query the server's 64
// links at once, each its own four in turn; every reply must be the identity
// of the link asked. Counts are fixed, so the run is bounded.
void BM_SharedQueries(benchmark::State& state)
{
  constexpr int Clients = 16;
  constexpr int QueriesPerClient = 400;
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  std::vector<std::unique_ptr<v2::LinkService::Stub>> stubs;
  for (int c = 0; c < Clients; ++c) {
    stubs.push_back(v2::LinkService::NewStub(lab->Channel(lab->ServerAddress(), true)));
    // Connected and authenticated before the clock starts.
    v2::ListReply listed;
    if (!stubs.back()->List(TRemoteLab::Context(CallMs).get(), v2::ListRequest(), &listed).ok()) {
      state.SkipWithError("a client could not connect");
      return;
    }
  }
  std::atomic<int> wrong = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = korlink::bench::CpuSeconds(lab->ServerPid());
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] {
          for (int q = 0; q < QueriesPerClient; ++q) {
            const int link = c + Clients * (q % (ServedLinks / Clients));
            v2::QueryReply reply;
            const grpc::Status status = stubs[static_cast<std::size_t>(c)]->Query(
                TRemoteLab::Context(CallMs).get(), IdentityQuery(*lab, link), &reply);
            if (!status.ok() || reply.data() != TRemoteLab::IdentityReply(link))
              ++wrong;
          }
        });
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += korlink::bench::CpuSeconds(lab->ServerPid()) - cpuBefore;
  }
  if (wrong != 0) {
    state.SkipWithError((std::to_string(wrong.load()) + " queries failed or got another reply").c_str());
    return;
  }
  const double queries = static_cast<double>(state.iterations()) * Clients * QueriesPerClient;
  state.counters["queries_per_s"] = queries / seconds;
  state.counters["server_cpu_us_per_query"] = 1e6 * cpu / queries;
}
BENCHMARK(BM_SharedQueries)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server's resident memory with 128 clients connected and idle, less
// its memory before they came, per client.
void BM_IdleConnections(benchmark::State& state)
{
  constexpr int Connections = 128;
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  double perConnection = 0;
  for (auto _ : state) {
    const double before = korlink::bench::ResidentBytes(lab->ServerPid());
    std::vector<std::unique_ptr<v2::LinkService::Stub>> clients;
    for (int c = 0; c < Connections; ++c) {
      clients.push_back(v2::LinkService::NewStub(lab->Channel(lab->ServerAddress(), true)));
      v2::ListReply listed;
      if (!clients.back()->List(TRemoteLab::Context(CallMs).get(), v2::ListRequest(), &listed).ok()) {
        state.SkipWithError("a client could not connect");
        return;
      }
    }
    perConnection = (korlink::bench::ResidentBytes(lab->ServerPid()) - before) / Connections;
  }
  state.counters["server_kib_per_connection"] = perConnection / 1024;
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 leases held through the library and left idle: the server's CPU and
// wake-ups a second over two seconds, and its memory per lease stream.
void BM_IdleLeases(benchmark::State& state)
{
  TRemoteLab* lab = Lab(state);
  if (lab == nullptr)
    return;
  double cpuPerSecond = 0, switchesPerSecond = 0, perLease = 0;
  for (auto _ : state) {
    const double before = korlink::bench::ResidentBytes(lab->ServerPid());
    std::vector<std::unique_ptr<korlink::IKorLink>> links;
    for (int i = 0; i < ServedLinks; ++i) {
      links.push_back(korlink::ConnectLink(
          TKorLinkSpec("REMOTE:" + lab->ServerAddress() + "/" + lab->LinkNames()[static_cast<std::size_t>(i)])));
      if (!links.back()) {
        state.SkipWithError("a remote link did not open");
        return;
      }
    }
    perLease = (korlink::bench::ResidentBytes(lab->ServerPid()) - before) / ServedLinks;
    // Past the settling of the leases' first exchanges.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = korlink::bench::CpuSeconds(lab->ServerPid());
    const double switches = korlink::bench::ContextSwitches(lab->ServerPid());
    constexpr double Seconds = 2;
    std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
    cpuPerSecond = (korlink::bench::CpuSeconds(lab->ServerPid()) - cpu) / Seconds;
    switchesPerSecond = (korlink::bench::ContextSwitches(lab->ServerPid()) - switches) / Seconds;
  }
  state.counters["server_cpu_ms_per_s"] = 1000 * cpuPerSecond;
  state.counters["server_wakeups_per_s"] = switchesPerSecond;
  state.counters["server_kib_per_lease"] = perLease / 1024;
}
BENCHMARK(BM_IdleLeases)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  if (argc == 4 && std::string_view(argv[1]) == "--serve-echo")
    return korlink::bench::ServeEcho(argv[2], argv[3]);
  SelfPath = std::filesystem::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  TheLab.reset();
  benchmark::Shutdown();
  return 0;
}
