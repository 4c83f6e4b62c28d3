#pragma once
// Many open links at once for the benchmarks: null links, serial links to
// korvane-sim processes on pseudo-terminals, and UDP links shared out among a
// few korvane-sim --udp on loopback (each answers every sender). Lock files go
// to a directory of the fleet's own; everything is stopped when the fleet
// goes, the links before the simulators they talk to.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"

namespace korlink::bench {

class TLinkFleet {
public:
  TLinkFleet() = default;
  TLinkFleet(const TLinkFleet&) = delete;
  TLinkFleet& operator=(const TLinkFleet&) = delete;
  ~TLinkFleet() { Links.clear(); }

  // Each throws std::runtime_error when korvane-sim is missing or a link does not open.
  void AddNull(int count)
  {
    for (int i = 0; i < count; ++i)
      Add(TKorLinkSpec("NIL:"));
  }
  void AddSerial(int count)
  {
    for (int i = 0; i < count; ++i) {
      FPtySims.push_back(std::make_unique<test::TPtySim>(std::vector<std::string>{}));
      Add(TKorLinkSpec("TTY:" + FPtySims.back()->Slave()));
    }
  }
  // A handshake takes a few hundred milliseconds, and a simulator is one
  // instrument that holds one conversation at a time: each opener thread has
  // a simulator of its own and opens its share of the links one after
  // another. The links join the fleet in index order.
  void AddUdp(int count)
  {
    while (FUdpSims.size() < UdpOpeners)
      StartUdpSim();
    std::vector<std::unique_ptr<TKorLink>> opened(count);
    std::vector<std::exception_ptr> failures(UdpOpeners);
    {
      // Joined at the end of the block, before what they fill goes.
      std::vector<std::jthread> openers;
      for (std::size_t t = 0; t < UdpOpeners; ++t)
        openers.emplace_back([&, t, line = "UDP:127.0.0.1:" + test::Hex4(FUdpSims[t]->Port())] {
          const TKorLinkSpec spec(line);
          try {
            for (std::size_t i = t; i < opened.size(); i += UdpOpeners)
              opened[i] = Open(spec);
          } catch (...) {
            failures[t] = std::current_exception();
          }
        });
    }
    for (const std::exception_ptr& failure : failures)
      if (failure)
        std::rethrow_exception(failure);
    for (std::unique_ptr<TKorLink>& link : opened)
      Links.push_back(std::move(link));
  }

  std::vector<std::unique_ptr<TKorLink>> Links;

private:
  static constexpr std::size_t UdpOpeners = 16;

  void Add(const TKorLinkSpec& spec)
  {
    if (spec.FKind != lkNIL)
      RequireSim();
    Links.push_back(Open(spec));
  }
  static void RequireSim()
  {
    if (test::SimProgram() == nullptr)
      throw std::runtime_error("korvane-sim was not built");
  }
  static std::unique_ptr<TKorLink> Open(const TKorLinkSpec& spec)
  {
    std::string failure;
    std::unique_ptr<TKorLink> link = TKorLink::Connect(spec, &failure);
    if (!link)
      throw std::runtime_error("the link " + spec.FullText() + " did not open: " + failure);
    return link;
  }
  // The simulator binds with SO_REUSEADDR, so the system may hand two of them
  // one port, and one instrument would hold two conversations: a clash is
  // started again.
  void StartUdpSim()
  {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto sim = std::make_unique<test::TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0"});
      const uint16_t port = sim->Port();
      if (port == 0)
        throw std::runtime_error("korvane-sim --udp did not start");
      if (FUdpPorts.insert(port).second) {
        FUdpSims.push_back(std::move(sim));
        return;
      }
    }
    throw std::runtime_error("korvane-sim --udp keeps getting a port in use");
  }

  test::TTempDir FLockDir{"korlink-bench"};
  test::TEnvVar FLockVariable{"KORLINK_LOCK_DIR", FLockDir.Path().string()};
  std::vector<std::unique_ptr<test::TPtySim>> FPtySims;
  std::set<uint16_t> FUdpPorts;
  std::vector<std::unique_ptr<test::TUdpSim>> FUdpSims;
};

} // namespace korlink::bench
