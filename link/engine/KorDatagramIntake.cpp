/*
 * Filters reply datagrams by length, tag and sequence, in that order, and passes the payload of
 * those that remain to the callback. The sequence is remembered only for a datagram that passed
 * the tag check, so foreign replies do not disturb duplicate detection.
 */
#include "engine/KorDatagramIntake.h"

#include <utility>

#include "engine/KorLink.h"
#include "platform/TraceOut.h"

namespace korlink {

TKorDatagramIntake::TKorDatagramIntake(TDeliver deliver, int32_t tag, const std::atomic<uint16_t>& trace)
    : FDeliver(std::move(deliver)), FTrace(trace)
{
  // Tag 0x1234 is kept as the bytes 0x12, 0x34; tag 0 leaves FTag empty and turns the check off.
  if (tag != 0) {
    FTag.push_back(static_cast<char>((tag >> 8) & 0xFF));
    FTag.push_back(static_cast<char>(tag & 0xFF));
  }
}

bool TKorDatagramIntake::Tracing() const
{
  return (FTrace.load(std::memory_order_relaxed) & trErrors) != 0;
}

bool TKorDatagramIntake::Take(std::string_view datagram)
{
  // This also guarantees that the header bytes indexed below exist.
  if (datagram.size() <= HeaderSize)
    return false; // carries nothing
  if (!FTag.empty() && (datagram[0] != FTag[0] || datagram[1] != FTag[1])) {
    // A reply to another exchange on the same group or port.
    if (Tracing()) {
      std::string line = "Mismatch: Cmd ";
      line.push_back(datagram[0]);
      line.push_back('/');
      line.push_back(FTag[0]);
      line.append(" Data ");
      line.push_back(datagram[1]);
      line.push_back('/');
      line.push_back(FTag[1]);
      WriteTraceLine(line);
    }
    return false;
  }
  // The unsigned range 0 to 255 cannot equal the initial -1, so the first datagram is not taken
  // for a repeat.
  const int32_t sequence = static_cast<uint8_t>(datagram[3]);
  if (sequence == FSequence) {
    if (Tracing())
      WriteTraceLine("Duplicate: " + std::to_string(FSequence));
    return false;
  }
  FSequence = sequence;
  FDeliver(datagram.substr(HeaderSize));
  return true;
}

} // namespace korlink
