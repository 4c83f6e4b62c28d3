/*
 * Collects log records in memory and turns them into one pcapng byte string. Issued and received
 * chunks become packets, while echoes, time-outs and faults become comments on the packet added
 * last for the same link, so records have to arrive in log order. Links are numbered at first use,
 * and that number ties a packet to its interface block. Output is built from scratch on each
 * request: section header, interfaces, then packets, because a packet block may refer only to an
 * interface already described.
 */
#include "LogPcapng.h"

#include <cstring>

namespace korlink::cli {

namespace {

// Block types and options of the pcapng format.
constexpr uint32_t SectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t InterfaceBlock = 1;
constexpr uint32_t EnhancedPacketBlock = 6;
constexpr uint16_t OptEnd = 0;
constexpr uint16_t OptComment = 1;
constexpr uint16_t OptIfName = 2;
constexpr uint16_t OptIfTsResol = 9;
// Shares the value 2 with OptIfName without conflict, since an option code is read in the context
// of its block type.
constexpr uint16_t OptEpbFlags = 2;
constexpr uint32_t FlagInbound = 1;
constexpr uint32_t FlagOutbound = 2;
// The first link type set aside for private use: the bytes are the
// instrument's own, with no protocol header a viewer would know.
constexpr uint16_t LinkTypeUser0 = 147;

// Writes the machine's own byte order; a reader learns which it is from the byte-order magic in
// the section header.
void Put16(std::string& out, uint16_t value)
{
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void Put32(std::string& out, uint32_t value)
{
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
// Counts from the start of `out`, so the string must itself begin on a 4-byte boundary of the
// block.
void Pad(std::string& out)
{
  while (out.size() % 4 != 0)
    out.push_back('\0');
}
void Option(std::string& out, uint16_t code, const std::string& text)
{
  // The length field holds the size before padding: a 5-byte text gives length 5, three zero bytes
  // and 12 bytes in total.
  const std::string value = text.substr(0, 0xFFFF); // an option's length has 16 bits
  Put16(out, code);
  Put16(out, static_cast<uint16_t>(value.size()));
  out += value;
  Pad(out);
}

// A block around `body`: type, total length, body, total length again.
std::string Block(uint32_t type, std::string body)
{
  Pad(body);
  // The 12 are the type and the two length fields, 4 bytes each: the 16-byte section body makes a
  // block of 28.
  const auto total = static_cast<uint32_t>(body.size() + 12);
  std::string block;
  Put32(block, type);
  Put32(block, total);
  block += body;
  Put32(block, total);
  return block;
}

std::string EchoComment(const TLogRecord& record)
{
  // Only an Ok equal to false is reported as a mismatch; an absent expected or received value is
  // then formatted as an empty string.
  if (record.Ok != false)
    return "echo ok";
  return "echo mismatch: expected " + LogHex(record.Expected.value_or("")) + ", received " +
         LogHex(record.Received.value_or(""));
}

} // namespace

uint32_t TLogPcapng::InterfaceOf(const std::string& name)
{
  // The next free number is the current size of FInterfaces, so the name pushed below lands at
  // exactly that index.
  const auto [it, added] = FInterfaceOf.try_emplace(name, static_cast<uint32_t>(FInterfaces.size()));
  if (added)
    FInterfaces.push_back(name);
  return it->second;
}

void TLogPcapng::Add(const TLogRecord& record)
{
  std::string comment;
  switch (record.Ev) {
  case TLogEv::Issue:
  case TLogEv::Reply: {
    TPacket packet;
    packet.Interface = InterfaceOf(record.Name);
    packet.WallUs = record.WallUs;
    packet.Inbound = record.Dir == '<';
    packet.Data = record.Bytes;
    if (record.Cut > 0)
      packet.Comments.push_back(std::to_string(record.Cut) + " bytes cut from the middle");
    if (record.Ms)
      packet.Comments.push_back("reply after " + std::to_string(*record.Ms) + " ms");
    // An index is kept rather than a pointer, as FPackets may move its elements when it grows. It
    // must be taken before the push.
    FLatest[packet.Interface] = FPackets.size();
    FPackets.push_back(std::move(packet));
    return;
  }
  case TLogEv::Echo: comment = EchoComment(record); break;
  case TLogEv::Timeout: comment = "timeout: " + record.Error; break;
  case TLogEv::Fault: comment = "fault: " + record.Error; break;
  default: return;
  }
  const uint32_t interface = InterfaceOf(record.Name);
  const auto latest = FLatest.find(interface);
  if (latest != FLatest.end()) {
    FPackets[latest->second].Comments.push_back(comment);
    return;
  }
  // Nothing of this link went over the wire yet: an empty packet carries it.
  TPacket packet;
  packet.Interface = interface;
  packet.WallUs = record.WallUs;
  packet.Comments.push_back(comment);
  FLatest[interface] = FPackets.size();
  FPackets.push_back(std::move(packet));
}

std::string TLogPcapng::Bytes() const
{
  std::string out;
  {
    std::string body;
    Put32(body, 0x1A2B3C4D); // byte-order magic
    Put16(body, 1);          // version 1.0
    Put16(body, 0);
    Put32(body, 0xFFFFFFFF); // section length unknown
    Put32(body, 0xFFFFFFFF);
    out += Block(SectionHeaderBlock, body);
  }
  for (const std::string& name : FInterfaces) {
    std::string body;
    Put16(body, LinkTypeUser0);
    Put16(body, 0);
    Put32(body, 0); // no snapshot limit
    Option(body, OptIfName, name);
    Option(body, OptIfTsResol, std::string(1, '\x06')); // microseconds
    Put16(body, OptEnd);
    Put16(body, 0);
    out += Block(InterfaceBlock, body);
  }
  for (const TPacket& packet : FPackets) {
    std::string body;
    Put32(body, packet.Interface);
    // Microseconds go out as two 32-bit halves, high half first: 1700000000000000 becomes 395812
    // and 404635648.
    const auto us = static_cast<uint64_t>(packet.WallUs);
    Put32(body, static_cast<uint32_t>(us >> 32));
    Put32(body, static_cast<uint32_t>(us & 0xFFFFFFFFu));
    Put32(body, static_cast<uint32_t>(packet.Data.size()));
    Put32(body, static_cast<uint32_t>(packet.Data.size()));
    body += packet.Data;
    Pad(body);
    std::string flags;
    // A packet without data, such as one made just to carry a comment, gets no direction.
    Put32(flags, packet.Data.empty() ? 0 : (packet.Inbound ? FlagInbound : FlagOutbound));
    Option(body, OptEpbFlags, flags);
    for (const std::string& comment : packet.Comments)
      Option(body, OptComment, comment);
    Put16(body, OptEnd);
    Put16(body, 0);
    out += Block(EnhancedPacketBlock, body);
  }
  return out;
}

} // namespace korlink::cli
