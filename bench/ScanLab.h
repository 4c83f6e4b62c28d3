#pragma once
// A lab full of instruments for the scan benchmarks: korvane-sim processes on
// loopback UDP ports and on pseudo-terminals, each its own instrument with a
// probe line of its own, in a throw-away probe home (lock files included).
// Everything stops when the lab goes.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/UdpPeer.h"

namespace korlink::bench {

class TScanLab {
public:
  // Throws std::runtime_error when korvane-sim is missing or does not start.
  void AddUdp(int count)
  {
    RequireSim();
    for (int i = 0; i < count; ++i)
      FUdpSims.push_back(StartUdpSim());
  }
  void AddPty(int count)
  {
    RequireSim();
    for (int i = 0; i < count; ++i) {
      FPtySims.push_back(std::make_unique<test::TPtySim>(std::vector<std::string>{"--id", Identity()}));
      FLines.push_back("TTY:" + FPtySims.back()->Slave());
    }
  }
  // Simulated instruments in the library itself, each with its own identity.
  void AddNil(int count)
  {
    for (int i = 0; i < count; ++i)
      FLines.push_back("NIL: " + Identity());
  }
  // A loopback UDP peer that never answers.
  void AddSilentUdp()
  {
    FSilent.push_back(std::make_unique<test::TUdpPeer>());
    FLines.push_back("UDP:127.0.0.1:" + test::Hex4(FSilent.back()->Port()));
  }

  // The probe lines so far, written as the probe file `name`; returns `name`.
  std::string WriteProbeFile(const std::string& name) const
  {
    std::string text;
    for (const std::string& line : FLines)
      text += line + "\n";
    test::TProbeHome::Write(FHome.XdgDir() + "/" + name, text);
    return name;
  }
  const std::vector<std::string>& Lines() const { return FLines; }

private:
  // The simulator binds with SO_REUSEADDR, so the system may hand two of them
  // one port: such a pair would be one instrument under two names. A clash
  // is started again.
  std::unique_ptr<test::TUdpSim> StartUdpSim()
  {
    const std::string id = Identity();
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto sim =
          std::make_unique<test::TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0", "--id", id});
      const uint16_t port = sim->Port();
      if (port == 0)
        throw std::runtime_error("korvane-sim --udp did not start");
      if (FUdpPorts.insert(port).second) {
        FLines.push_back("UDP:127.0.0.1:" + test::Hex4(port));
        return sim;
      }
    }
    throw std::runtime_error("korvane-sim --udp keeps getting a port in use");
  }
  static void RequireSim()
  {
    if (test::SimProgram() == nullptr)
      throw std::runtime_error("korvane-sim was not built");
  }
  std::string Identity()
  {
    char id[16];
    std::snprintf(id, sizeof id, "QM%06d", 100 + FInstruments++);
    return id;
  }

  test::TProbeHome FHome;
  int FInstruments = 0;
  std::set<uint16_t> FUdpPorts;
  std::vector<std::string> FLines;
  std::vector<std::unique_ptr<test::TUdpSim>> FUdpSims;
  std::vector<std::unique_ptr<test::TPtySim>> FPtySims;
  std::vector<std::unique_ptr<test::TUdpPeer>> FSilent;
};

} // namespace korlink::bench
