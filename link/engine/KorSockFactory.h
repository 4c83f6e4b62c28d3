#pragma once
// Which transport and which link settings each kind of link gets. It lives
// with the link, which is the one place that sees every transport, the
// simulated one included, so no transport depends on another.
#include <cstdint>

#include "KorSpec/KorLinkSpec.h"
#include "transport/KorSock.h"

namespace korlink {

struct TKorLinkSettings {
  int32_t Chunk;   // most bytes issued in one chunk
  int32_t Timeout; // echo time-out and default reply time-out, ms
  double Latency;  // transport latency allowance, seconds
};

TKorLinkSettings SettingsForKind(TKorLinkKind kind);
TKorSockRef CreateTransport(TKorLink& link, TKorLinkKind kind);

} // namespace korlink
