#pragma once
// The instrument's identity at a serial path, asked with "?" on a port of its
// own: the part of the open handshake that tells one instrument from another,
// for tests and benchmarks of reconnecting that run without a link.
#include <string>

#include "engine/KorReturnCheck.h"
#include "platform/SerialPort.h"

namespace korlink::test {

// True with the identity in `reached` (and `serialNumber` as its serial
// number, which this exchange does not read); false with the reason in `why`.
inline bool AskIdentity(const std::string& path, const std::string& serialNumber,
                        TKorKnownInstrument& reached, std::string& why)
{
  TSerialPort port;
  port.Connect(path);
  port.Config(115200, 8, 'N', 1, false, false);
  if (port.LastError() != 0) {
    why = TSerialPort::ErrorText(port.LastError());
    return false;
  }
  if (port.SendString("?", 5000) != TSerialPort::TSent::All) {
    why = "not sent";
    return false;
  }
  // "?" echoed, then "\r", the eight-character identity and "\r".
  std::string got;
  char buffer[64];
  while (got.size() < 11) {
    const int n = port.RecvBufferEx(buffer, sizeof buffer, 5000);
    if (n <= 0) {
      why = "no answer";
      return false;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  if (got.size() != 11 || got.compare(0, 2, "?\r") != 0 || got[10] != '\r') {
    why = "not an identity: " + got;
    return false;
  }
  reached = {got.substr(2, 8), serialNumber};
  return true;
}

} // namespace korlink::test
