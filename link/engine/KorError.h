#pragma once
// The one exception type of the link engine and its codes.
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace korlink {

enum EKorLinkErrno : uint8_t {
  leOK = 0,       // no error; the idle state of a timed queue
  leTimeOut = 1,  // a reader waited longer than its time-out
  leProtocol = 2, // an echo differed from the chunk issued
  leReset = 3,    // declared for completeness; nothing raises it
  leAbort = 4,    // a queue was aborted while or before a reader waited
  leInvalid = 5,  // an instrument memory address outside the memory
  leIllegal = 6,  // a reply read larger than the reply queue
  leBroken = 7,   // the serial reader has stopped
};

// The identifier of a code as text ("leProtocol"), for trace lines.
std::string_view ErrnoName(EKorLinkErrno code);

class EKorLink : public std::runtime_error {
public:
  // The message is "Error " followed by the code's number.
  explicit EKorLink(EKorLinkErrno code);
  EKorLinkErrno Code() const noexcept { return FCode; }

private:
  EKorLinkErrno FCode;
};

} // namespace korlink
