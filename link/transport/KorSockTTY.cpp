#include "transport/KorSockTTY.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "engine/KorStreamTTY.h"
#include "platform/SerialPort.h"

namespace korlink {

TKorSockTTY::TKorSockTTY(TKorLink& link) : TKorSockStream(link), FSerial(std::make_unique<TSerialPort>()) {}

TKorSockTTY::~TKorSockTTY()
{
  // The link closes before it releases the transport; should it not have, the
  // reader must still end before the port object it reads goes.
  StopReader();
}

bool TKorSockTTY::Open()
{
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
  FSerial->SendString(data);
}

std::string TKorSockTTY::Read(int32_t count, int32_t timeoutMs)
{
  TKorStream& reader = EnsureReader([this] { return std::make_unique<TKorStreamTTY>(FLink, *this); });
  if (count <= 0)
    return {};
  const int64_t allowance = std::llround(1000.0 * FLink.FLatency);
  const int64_t limit = static_cast<int64_t>(timeoutMs) + allowance;
  return reader.Queue().Read(
      count, static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max())));
}

void TKorSockTTY::Close()
{
  // The port is closed before the reader is stopped: closing wakes every wait
  // on the port before the descriptor goes, so the reader ends at once rather
  // than after its idle receive wait. It is closed also when no reader was ever
  // started (a port left connected would make the next Open fail) and when a
  // fatal fault already closed it (closing twice is harmless).
  FSerial->CloseSocket();
  StopReader();
}

} // namespace korlink
