#pragma once
// The echo of a chunk, collected where the instrument's bytes arrive rather
// than by a thread that waits for it: the link says what it expects back, and
// whichever thread completes the echo, or sees it fail, hands it on.
#include <cstdint>
#include <string>

#include "engine/KorError.h"

namespace korlink {

// Which chunk an echo belongs to, as the link numbers them.
using TEchoTicket = uint64_t;

struct TEchoOutcome {
  EKorLinkErrno Code = leOK; // leOK, or why the echo will not come
  std::string Bytes;         // the bytes received, when it came
  TEchoTicket Ticket = 0;
};

class IKorEchoSink {
public:
  // Called once per expected echo, by the thread that completed or failed it,
  // with no lock of the transport held.
  virtual void EchoCame(TEchoOutcome outcome) = 0;

protected:
  ~IKorEchoSink() = default;
};

} // namespace korlink
