#include "engine/KorStreamTTY.h"

#include <memory>

#include "platform/SerialPort.h"
#include "transport/KorSockTTY.h"

namespace korlink {

namespace {

// The most bytes taken in one receive; whatever is left waits for the next
// pass, which follows at once. The buffer is not zero-filled, so only the
// pages that input reaches become resident.
constexpr int MaxReceive = 65536;

} // namespace

TKorStreamTTY::TKorStreamTTY(TKorLink& link, TKorSockTTY& sock)
    : TKorStream(link), FSock(sock), FBuffer(std::make_unique_for_overwrite<char[]>(MaxReceive))
{
  FQueue->SetInputProbe([this] { return FSock.Serial().InputWaiting(); });
  Start();
}

TKorStreamTTY::~TKorStreamTTY()
{
  Stop();
}

void TKorStreamTTY::Receive()
{
  TSerialPort& port = FSock.Serial();
  while (!Terminated()) {
    if (IsStopped()) {
      IdleWhileStopped();
      continue;
    }
    // Waits for as long as the line is quiet: readers of the queue time
    // themselves out, and Stop or closing the port ends the wait.
    const int got = port.RecvBufferEx(FBuffer.get(), MaxReceive, -1, WakeFd());
    CheckError(port.LastError());
    if (got > 0)
      Deliver(std::string_view(FBuffer.get(), static_cast<std::size_t>(got)));
  }
}

void TKorStreamTTY::CheckError(int code)
{
  switch (code) {
  case 0:
  case TSerialPort::ErrRecvTimeout:
  case TSerialPort::ErrFraming:
  case TSerialPort::ErrOverrun:
  case TSerialPort::ErrRecvOverflow:
  case TSerialPort::ErrParity: return;
  default: break;
  }
  if (code != TSerialPort::ErrPortNotOpen)
    FSock.Serial().CloseSocket();
  Break();
}

} // namespace korlink
