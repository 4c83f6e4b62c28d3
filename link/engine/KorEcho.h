#pragma once
// The outcome of a chunk's echo, as the link's echo watch (KorEchoWatch.h)
// hands it on: from whichever thread completed the echo or saw it fail.
#include <cstdint>
#include <string>

#include "engine/KorError.h"

namespace korlink {

// Which chunk an echo belongs to, as the link numbers them.
using TEchoTicket = uint64_t;

struct TEchoOutcome {
  // leOK: the echo came and matched (or, for a quiet asked for, the line was
  // quiet). leProtocol: it came and differed. Otherwise why it will not come.
  EKorLinkErrno Code = leOK;
  std::string Bytes; // the bytes received as the echo, when they came
  TEchoTicket Ticket = 0;
};

class IKorEchoSink {
public:
  // Called once per expected echo or quiet, by the thread that completed or
  // failed it, with no lock of the transport held.
  virtual void EchoCame(TEchoOutcome outcome) = 0;

protected:
  ~IKorEchoSink() = default;
};

} // namespace korlink
