#include "transport/KorSockTTY.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorStreamTTY.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

namespace korlink {

namespace {

// What a failed open means to the person who wrote the probe line.
std::string OpenErrorText(const TSerialPort& port, int error)
{
  switch (error) {
  case ENOENT:
  case ENODEV:
  case ENXIO: return "no such port";
  case EACCES:
  case EPERM: return "permission denied";
  case EBUSY:
    if (const std::optional<TPortHolder> holder = port.Holder())
      return "port locked by " + HolderText(*holder);
    return "port locked by another program";
  default: return "cannot open port: " + port.ErrorText(error);
  }
}

} // namespace

TKorSockTTY::TKorSockTTY(TKorLink& link) : TKorSockStream(link), FSerial(std::make_unique<TSerialPort>()) {}

TKorSockTTY::~TKorSockTTY()
{
  // The link closes before it releases the transport; should it not have, the
  // reader must still end before the port object it reads goes.
  StopReader();
}

bool TKorSockTTY::Open()
{
  FOpenError.clear();
  const TKorLinkSpec* spec = FLink.FSpec.get();
  if (spec == nullptr)
    return false;
  FSerial->Connect(spec->ShortText());
  // A failed connect must not be masked by settings that then apply cleanly,
  // as they would when the object was still connected from before.
  int error = FSerial->LastError();
  FSerial->Config(spec->FBaud, 8, 'N', 1, false, spec->IsUSB());
  if (error == 0)
    error = FSerial->LastError();
  if (error != 0) {
    FOpenError = OpenErrorText(*FSerial, error);
    // A transport that did not open is left closed, so the next attempt
    // starts from scratch.
    if (error != EISCONN)
      FSerial->CloseSocket();
    return false;
  }
  return true;
}

void TKorSockTTY::Write(std::string_view data)
{
  const int32_t stallMs = AddMs(FLink.FTimeout, SilenceAllowanceMs());
  // A failed port is not reported here: the reader has seen it, and the echo
  // read fails with leBroken.
  if (FSerial->SendString(data, stallMs) == TSerialPort::TSent::Stalled) {
    Flush();
    throw EKorLink(leTimeOut);
  }
}

std::size_t TKorSockTTY::WriteNow(std::string_view data)
{
  StartReader();
  const int sent = FSerial->SendNow(data);
  return sent < 0 ? data.size() : static_cast<std::size_t>(sent);
}

std::unique_ptr<TKorStream> TKorSockTTY::MakeReader()
{
  return std::make_unique<TKorStreamTTY>(FLink, *this);
}

int32_t TKorSockTTY::SilenceAllowanceMs() const
{
  return static_cast<int32_t>(std::lround(1000.0 * FLink.FLatency));
}

void TKorSockTTY::Close()
{
  // The port is closed before the reader is stopped: closing wakes every wait
  // on the port before the descriptor goes. It is closed also when no reader
  // was ever started (a port left connected would make the next Open fail)
  // and when a fatal fault already closed it (closing twice is harmless).
  FSerial->CloseSocket();
  StopReader();
}

} // namespace korlink
