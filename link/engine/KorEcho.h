#pragma once
// The echo of a chunk, collected where the instrument's bytes arrive rather
// than by a thread that waits for it: the link says what it expects back, and
// whichever thread completes the echo, or sees it fail, hands it on.
//
// After a failed echo the transport discards everything that may belong to
// the failed exchange: what waits, and whatever arrives before the next chunk
// goes out. The link asks to be told when the line has been quiet for a
// while, and only then sends again, so that no late byte of the failed
// exchange is ever read as a reply or as the next chunk's echo.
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
