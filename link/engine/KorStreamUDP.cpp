#include "engine/KorStreamUDP.h"

#include "engine/KorLink.h"
#include "platform/TraceOut.h"
#include "platform/UdpSocket.h"

namespace korlink {

TKorStreamUDP::TKorStreamUDP(TKorLink& link, const TUdpSocket& socket, int32_t tag,
                             std::optional<sockaddr_in> peer)
    : TKorStream(link), FSocket(TUdpSocket::Adopt(socket.Handle())), FPeer(peer)
{
  if (tag != 0) {
    FTag.push_back(static_cast<char>((tag >> 8) & 0xFF));
    FTag.push_back(static_cast<char>(tag & 0xFF));
  }
  Start();
}

TKorStreamUDP::~TKorStreamUDP()
{
  Terminate();
  WaitFor();
}

void TKorStreamUDP::Execute()
{
  sockaddr_in sender{};
  while (!Terminated()) {
    const std::string datagram = FSocket->RecvPacket(ReceiveWaitMs(), &sender);
    // A pass that brings no byte into the queue is silence, whatever was
    // dropped: a stream of foreign or repeated datagrams must not hold off
    // the time-out of a reader waiting for its reply.
    if (datagram.size() <= HeaderSize || !FromPeer(sender) || !Accept(datagram))
      FQueue->Signal(leOK);
  }
}

bool TKorStreamUDP::FromPeer(const sockaddr_in& sender) const
{
  return !FPeer || (sender.sin_addr.s_addr == FPeer->sin_addr.s_addr && sender.sin_port == FPeer->sin_port);
}

bool TKorStreamUDP::Accept(const std::string& datagram)
{
  const bool tracing = (FLink.FTrace.load(std::memory_order_relaxed) & trErrors) != 0;
  if (!FTag.empty() && (datagram[0] != FTag[0] || datagram[1] != FTag[1])) {
    // A reply to another exchange on the same group or port.
    if (tracing) {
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
  const int32_t sequence = static_cast<uint8_t>(datagram[3]);
  if (sequence == FSequence) {
    if (tracing)
      WriteTraceLine("Duplicate: " + std::to_string(FSequence));
    return false;
  }
  FSequence = sequence;
  FQueue->Put(std::string_view(datagram).substr(HeaderSize));
  return true;
}

} // namespace korlink
