#pragma once
// A dialogue log as a packet capture (pcapng) for packet viewers: one
// interface per link, named after it; one packet per issued chunk and per
// reply, with its direction; echoes, time-outs and faults as comments on the
// link's latest packet.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "log/LogRecord.h"

namespace korlink::cli {

class TLogPcapng {
public:
  // Takes a record; those of other events are passed over.
  void Add(const TLogRecord& record);
  // The whole capture file.
  std::string Bytes() const;

private:
  struct TPacket {
    uint32_t Interface = 0;
    int64_t WallUs = 0;
    bool Inbound = false;
    std::string Data;
    std::vector<std::string> Comments;
  };
  uint32_t InterfaceOf(const std::string& name);

  std::vector<std::string> FInterfaces; // link names, by interface number
  std::map<std::string, uint32_t> FInterfaceOf;
  std::map<uint32_t, std::size_t> FLatest; // interface -> its latest packet
  std::vector<TPacket> FPackets;
};

} // namespace korlink::cli
