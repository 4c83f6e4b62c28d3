#pragma once
// Many open links at once for the benchmarks: null links, serial links to
// korvane-sim processes on pseudo-terminals, and UDP links that all talk to
// one korvane-sim --udp on loopback (it answers each sender). Lock files go to
// a directory of the fleet's own; everything is stopped when the fleet goes,
// the links before the simulators they talk to.
#include <memory>
#include <stdexcept>
#include <string>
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
  void AddUdp(int count)
  {
    if (!FUdpSim) {
      FUdpSim = std::make_unique<test::TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0"});
      if (FUdpSim->Port() == 0)
        throw std::runtime_error("korvane-sim --udp did not start");
    }
    for (int i = 0; i < count; ++i)
      Add(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(FUdpSim->Port())));
  }

  std::vector<std::unique_ptr<TKorLink>> Links;

private:
  void Add(const TKorLinkSpec& spec)
  {
    if (test::SimProgram() == nullptr && spec.FKind != lkNIL)
      throw std::runtime_error("korvane-sim was not built");
    std::unique_ptr<TKorLink> link = TKorLink::Connect(spec);
    if (!link)
      throw std::runtime_error("the link " + spec.FullText() + " did not open");
    Links.push_back(std::move(link));
  }

  test::TTempDir FLockDir{"korlink-bench"};
  test::TEnvVar FLockVariable{"KORLINK_LOCK_DIR", FLockDir.Path().string()};
  std::vector<std::unique_ptr<test::TPtySim>> FPtySims;
  std::unique_ptr<test::TUdpSim> FUdpSim;
};

} // namespace korlink::bench
