// UDP links on loopback: the "?" round trip through the whole library against
// a raw datagram ping-pong with the same korvane-sim process, the reader's
// datagram intake rate, and the process's memory under a flood of datagrams
// the reader must drop.
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"
#include "transport/KorSockUDP.h"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace korlink;

const std::string SimPath = std::string(KORLINK_BINARY_DIR) + "/tools/korvane-sim";

std::string Hex4(unsigned value)
{
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

// korvane-sim --udp 127.0.0.1:0 for the life of one benchmark.
class TSim {
public:
  TSim()
  {
    char path[] = "/tmp/udp_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
      return;
    close(fd);
    FOut = path;
    std::string program = SimPath, mode = "--udp", address = "127.0.0.1:0";
    char* argv[] = {program.data(), mode.data(), address.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, FOut.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (posix_spawn(&FPid, SimPath.c_str(), &files, nullptr, argv, environ) != 0)
      FPid = -1;
    posix_spawn_file_actions_destroy(&files);
    for (int64_t end = NowMs() + 10000; FPid > 0 && FPort == 0 && NowMs() < end; SleepMs(5)) {
      std::ifstream in(FOut);
      std::string word, endpoint;
      if (in >> word >> endpoint && word == "udp")
        FPort = static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.find(':') + 1)));
    }
  }
  ~TSim()
  {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (!FOut.empty())
      std::remove(FOut.c_str());
  }
  uint16_t Port() const { return FPort; }

private:
  std::string FOut;
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

// A plain datagram socket on 127.0.0.1.
class TRaw {
public:
  TRaw()
  {
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &size);
    FPort = ntohs(local.sin_port);
  }
  ~TRaw() { close(FFd); }
  uint16_t Port() const { return FPort; }
  void SendTo(uint16_t port, const std::string& bytes) const
  {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::string Receive(int timeoutMs, uint16_t* fromPort = nullptr) const
  {
    pollfd entry{FFd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1)
      return {};
    char buffer[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(FFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (fromPort != nullptr)
      *fromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

void BM_LinkQueryRoundTrip(benchmark::State& state)
{
  const TSim sim;
  if (sim.Port() == 0) {
    state.SkipWithError("korvane-sim is not built or did not start");
    return;
  }
  auto link = TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(sim.Port())));
  if (!link) {
    state.SkipWithError("the link did not open");
    return;
  }
  for (auto _ : state) {
    link->Command("?", 0);
    if (link->Receive(10, 0).size() != 10) {
      state.SkipWithError("no identity");
      break;
    }
  }
}
BENCHMARK(BM_LinkQueryRoundTrip)->UseRealTime();

// The transport alone, driven from this thread: the raw exchange plus the
// reader thread's hand-over through the reply queue, without the link thread.
void BM_TransportQueryRoundTrip(benchmark::State& state)
{
  const TSim sim;
  if (sim.Port() == 0) {
    state.SkipWithError("korvane-sim is not built or did not start");
    return;
  }
  TKorLink link(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(sim.Port()) + "::-"));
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
  const TSim sim;
  if (sim.Port() == 0) {
    state.SkipWithError("korvane-sim is not built or did not start");
    return;
  }
  const TRaw raw;
  unsigned sequence = 0;
  for (auto _ : state) {
    raw.SendTo(sim.Port(), std::string{static_cast<char>(sequence++), '?'});
    if (raw.Receive(1000).size() != 4 + 11) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_RawQueryPingPong)->UseRealTime();

// Reply datagrams of one payload byte each, sent in bursts small enough for
// the socket's receive buffer and taken from the reply queue after each burst.
void BM_ReaderIntake(benchmark::State& state)
{
  const int burst = static_cast<int>(state.range(0));
  const TRaw instrument;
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
  const TRaw instrument;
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
