#pragma once
// How a UDP link takes a reply datagram apart: tag (2 bytes, high first), one
// spare byte, the sequence byte, then at least one payload byte. Datagrams
// with another exchange's tag, repeats of the last sequence and datagrams too
// short to carry a byte are dropped; the payload of the rest is delivered. Senders are not checked: an
// instrument may answer from any of its addresses, and the tag and sequence are what tell replies apart.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korlink {

class TKorDatagramIntake {
public:
  static constexpr std::size_t HeaderSize = 4;

  using TDeliver = std::function<void(std::string_view payload)>;

  // A non-zero `tag` admits only datagrams that begin with it. With the errors
  // bit of `trace` set, dropped datagrams are traced.
  TKorDatagramIntake(TDeliver deliver, int32_t tag, const std::atomic<uint16_t>& trace);

  // True when the datagram's payload was delivered.
  bool Take(std::string_view datagram);

private:
  bool Tracing() const;

  TDeliver FDeliver;
  std::string FTag;
  int32_t FSequence = -1; // of the last datagram taken; -1 before the first
  const std::atomic<uint16_t>& FTrace;
};

} // namespace korlink
