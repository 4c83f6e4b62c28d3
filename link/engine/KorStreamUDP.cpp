#include "engine/KorStreamUDP.h"

#include <cerrno>
#include <poll.h>

#include <utility>

#include "engine/KorLink.h"
#include "platform/UdpSocket.h"

namespace korlink {

TKorStreamUDP::TKorStreamUDP(TKorLink& link, const TUdpSocket& socket, int32_t tag)
    : TKorStream(link), FSocket(TUdpSocket::Adopt(socket.Handle())), FIntake(
                                                                         [this](std::string_view payload) {
                                                                           if (auto settled = Intake(payload))
                                                                             FSettled = std::move(settled);
                                                                         },
                                                                         tag, link.FTrace)
{
  FQueue->SetInputProbe([this] { return FSocket->InputWaiting(); });
  Start();
}

TKorStreamUDP::~TKorStreamUDP()
{
  Stop();
}

TKorStreamUDP::TWoken TKorStreamUDP::WaitForDatagram()
{
  for (;;) {
    pollfd fds[2] = {{FSocket->Handle(), POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || (fds[0].revents & POLLNVAL) != 0)
      return TWoken::Failed;
    return fds[0].revents != 0 ? TWoken::Datagram : TWoken::Wake;
  }
}

bool TKorStreamUDP::TakeWaiting()
{
  bool came = false;
  // Everything that waits, one datagram at a time, without waiting again.
  for (std::string datagram = FSocket->RecvPacket(0); !datagram.empty(); datagram = FSocket->RecvPacket(0)) {
    FIntake.Take(datagram);
    came = true;
  }
  return came;
}

bool TKorStreamUDP::ReceiveNow(std::optional<TEchoOutcome>& settled)
{
  std::unique_lock guard(FIntakeGuard, std::try_to_lock);
  if (!guard.owns_lock() || !TakeWaiting())
    return false;
  settled = std::exchange(FSettled, std::nullopt);
  return true;
}

void TKorStreamUDP::Receive()
{
  // Sleeps for as long as nothing arrives: readers of the queue time
  // themselves out, and Stop ends the wait.
  for (TWoken woken = WaitForDatagram(); woken != TWoken::Failed && !Terminated();
       woken = WaitForDatagram()) {
    if (woken == TWoken::Wake)
      continue; // Stop, which the loop's test sees
    std::optional<TEchoOutcome> settled;
    {
      std::lock_guard guard(FIntakeGuard);
      TakeWaiting();
      settled = std::exchange(FSettled, std::nullopt);
    }
    FLink.Echo().HandOn(std::move(settled));
    TellIfRepliesWait();
  }
  // A socket that failed under the reader: wait for the owner's Stop.
  while (!Terminated())
    WaitForStop(-1);
}

} // namespace korlink
