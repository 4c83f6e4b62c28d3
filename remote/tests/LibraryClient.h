#pragma once
// The library's entry points as a test's client of remote links: one
// connection manager per process, so one client at a time.
#include <cstdint>
#include <string>

#include "KorCon/KorLinkApi.h"
#include "support/ProbeHome.h"

namespace korlink::test {

// The library for one test, with the scan's reasons kept.
class TRemoteClient {
public:
  explicit TRemoteClient(const std::string& line)
  {
    TProbeHome::Write(FHome.XdgDir() + "/client.prb", line + "\n");
    LinkSetScanReport([this](const TScanReport& report) { FReasons += report.Reason + "\n"; });
    LinkInit();
    LinkLoadProbe("client.prb");
  }
  ~TRemoteClient()
  {
    LinkDone();
    LinkSetScanReport({});
  }
  TRemoteClient(const TRemoteClient&) = delete;
  TRemoteClient& operator=(const TRemoteClient&) = delete;

  int32_t Scan()
  {
    FReasons.clear();
    LinkCloseAll();
    return LinkScan(100);
  }
  const std::string& Reasons() const { return FReasons; }

private:
  TProbeHome FHome;
  std::string FReasons;
};

inline std::string Ask(int32_t link, const std::string& command, int32_t size, int32_t timeoutMs)
{
  LinkCommand(link, command.c_str(), 0);
  std::string reply(static_cast<std::size_t>(size), '\0');
  return LinkReceive(link, reply.data(), size, timeoutMs) ? reply : std::string();
}

} // namespace korlink::test
