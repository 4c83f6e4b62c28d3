#pragma once
// A reply read on behalf of one call: it lasts no longer than the caller
// waits, so a caller whose deadline passed, or who cancelled or went away,
// no longer keeps the link from everyone else.
#include <cstdint>
#include <optional>
#include <string>

#include <grpcpp/server_context.h>

#include "engine/KorFault.h"

namespace korlink::remote {

struct TCallerReply {
  grpc::Status Status;            // OK, DEADLINE_EXCEEDED or CANCELLED
  std::string Data;               // `size` bytes, or empty when no whole reply came
  std::optional<TKorFault> Fault; // a silence limit passed
};

// Waits for `size` reply bytes on link `index` with a silence limit of
// `timeoutMs` between arrivals, as LinkReceive would, but ends once the
// call's deadline passes or it is cancelled. Bytes of a reply that did not
// come whole are taken off the link, so they are no later caller's.
TCallerReply ReceiveForCaller(const grpc::ServerContextBase& context, int32_t index, int32_t size,
                              int32_t timeoutMs);

} // namespace korlink::remote
