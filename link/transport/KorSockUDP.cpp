#include "transport/KorSockUDP.h"

#include <algorithm>
#include <cstring>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "engine/KorStreamUDP.h"
#include "platform/UdpSocket.h"

namespace korlink {

TKorSockUDP::TKorSockUDP(TKorLink& link) : TKorSockStream(link), FSocket(std::make_unique<TUdpSocket>()) {}

TKorSockUDP::~TKorSockUDP() = default;

bool TKorSockUDP::Open()
{
  TKorLinkSpec* spec = FLink.FSpec.get();
  if (spec == nullptr)
    return false;
  std::lock_guard guard(FSocketGuard);
  if (spec->FHost == "MULTICAST") {
    // Any local address and port; replies come back to whatever the system picks.
    // Time-to-live 1 keeps the group's datagrams on the local segment.
    FSocket->Bind("0.0.0.0", "0");
    FSocket->SetMulticastTTL(1);
  } else if (spec->FAddress.empty() && !spec->FHost.empty()) {
    // Resolved once: the address stays in the link's spec for later opens. A
    // name service that does not answer costs no more than the instrument
    // itself may take to answer.
    spec->SetAddress(TUdpSocket::ResolveName(spec->FHost, FLink.FTimeout));
  }
  FPortText = std::to_string(spec->FPort);
  FSocket->SetDestination(spec->FAddress, FPortText);
  return FSocket->LastError() == 0;
}

void TKorSockUDP::SendDatagrams(std::string_view data)
{
  char datagram[1 + DatagramPayload];
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), DatagramPayload);
    datagram[0] = static_cast<char>(FSequence++);
    data.copy(datagram + 1, n);
    // Not examined: a lost datagram shows up as a missing echo.
    FSocket->SendBuffer(datagram, static_cast<int>(n + 1));
    data.remove_prefix(n);
  }
}

std::size_t TKorSockUDP::WriteNow(std::string_view data)
{
  StartReader();
  Write(data);
  return data.size();
}

void TKorSockUDP::Write(std::string_view data)
{
  std::lock_guard guard(FSocketGuard);
  SendDatagrams(data);
}

void TKorSockMCAST::Write(std::string_view data)
{
  std::lock_guard guard(FSocketGuard);
  FSocket->SetDestination(MulticastGroup, FPortText);
  SendDatagrams(data);
}

std::unique_ptr<TKorStream> TKorSockUDP::MakeReader()
{
  std::lock_guard guard(FSocketGuard);
  return std::make_unique<TKorStreamUDP>(FLink, *FSocket, FLink.FSpec ? FLink.FSpec->FTag : 0);
}

void TKorSockUDP::Close()
{
  // The reader receives on this socket: it must have ended before the socket goes.
  StopReader();
  std::lock_guard guard(FSocketGuard);
  FSocket->CloseSocket();
}

std::string TKorSockUDP::OpenError() const
{
  std::lock_guard guard(FSocketGuard);
  const int error = FSocket->LastError();
  if (error == 0)
    return {};
  const TKorLinkSpec* spec = FLink.FSpec.get();
  return "cannot send to " +
         (spec != nullptr ? spec->FAddress + ":" + FPortText : std::string("the instrument")) + ": " +
         std::strerror(error);
}

int TKorSockUDP::LocalPort() const
{
  std::lock_guard guard(FSocketGuard);
  return FSocket->LocalPort();
}

int TKorSockUDP::Handle() const
{
  std::lock_guard guard(FSocketGuard);
  return FSocket->Handle();
}

} // namespace korlink
