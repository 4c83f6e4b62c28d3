#pragma once
// The datagram reader of the UDP transports. It receives on the transport's
// operating-system socket through a socket object of its own, keeps the
// datagrams that carry the link's tag and a new sequence number, and puts
// their payload into the reply queue.
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "engine/KorStream.h"

namespace korlink {

class TUdpSocket;

class TKorStreamUDP : public TKorStream {
public:
  // A reply datagram: tag (2 bytes, high first), one spare byte, the sequence
  // byte, then at least one payload byte.
  static constexpr std::size_t HeaderSize = 4;
  // Receives on the operating-system socket of `socket`, which stays the
  // transport's to close. A non-zero `tag` admits only datagrams that begin
  // with it, high byte first. With `peer`, datagrams from any other address
  // or port are dropped before they are looked at. The thread runs from the
  // end of construction.
  TKorStreamUDP(TKorLink& link, const TUdpSocket& socket, int32_t tag,
                std::optional<sockaddr_in> peer = std::nullopt);
  ~TKorStreamUDP() override;

protected:
  void Execute() override;

private:
  // Takes one received datagram apart; true when its payload went into the queue.
  bool Accept(const std::string& datagram);
  bool FromPeer(const sockaddr_in& sender) const;

  std::unique_ptr<TUdpSocket> FSocket;
  std::string FTag;
  int32_t FSequence = -1;
  std::optional<sockaddr_in> FPeer;
};

} // namespace korlink
