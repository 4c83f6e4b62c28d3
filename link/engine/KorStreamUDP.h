#pragma once
// The datagram reader of the UDP transports. It receives on the transport's
// operating-system socket through a socket object of its own and hands every
// datagram to its intake, which keeps the replies.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/KorDatagramIntake.h"
#include "engine/KorStream.h"

namespace korlink {

class TUdpSocket;

class TKorStreamUDP : public TKorStream {
public:
  // Receives on the operating-system socket of `socket`, which stays the
  // transport's to close. A non-zero `tag` admits only datagrams that begin
  // with it, high byte first. The thread runs from the end of construction.
  TKorStreamUDP(TKorLink& link, const TUdpSocket& socket, int32_t tag);
  ~TKorStreamUDP() override;

  bool ReceiveNow(std::optional<TEchoOutcome>& settled) override;

protected:
  void Receive() override;

private:
  // Takes in every datagram waiting, without waiting; entered with
  // FIntakeGuard held. True when one came.
  bool TakeWaiting();

  enum class TWoken { Datagram, Wake, Failed };
  // Waits until a datagram arrives or Stop is asked for.
  TWoken WaitForDatagram();

  std::unique_ptr<TUdpSocket> FSocket;
  // One thread at a time receives and takes in, so that datagrams go into
  // the queue in the order they came: this thread, or a caller about to wait.
  // Lock order: FIntakeGuard, then the echo watch's, then the reply queue's.
  std::mutex FIntakeGuard;
  TKorDatagramIntake FIntake;           // guarded by FIntakeGuard
  std::optional<TEchoOutcome> FSettled; // an echo the intake completed; guarded
};

} // namespace korlink
