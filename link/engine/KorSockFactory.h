#pragma once
// Which transport and which link settings each kind of link gets. It lives
// with the link, which is the one place that sees every transport, the
// simulated one included, so no transport depends on another.
#include <cstdint>
#include <functional>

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

// Links of a kind whose transport lives outside the engine (lkREMOTE, whose
// transport needs an RPC library the engine does without) get it from here.
// A program that carries such a transport registers it before its first
// scan, typically from a static initialiser; until then links of that kind
// fail to open and say that the program cannot reach them.
using TTransportMaker = std::function<TKorSockRef(TKorLink&)>;
void RegisterTransport(TKorLinkKind kind, TTransportMaker make, TKorLinkSettings settings);

} // namespace korlink
