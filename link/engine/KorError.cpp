/*
 * Gives error codes their text: identifiers for traces and fault words, the bare number in the
 * exception's message, so leBroken reads "Error 7".
 */
#include "engine/KorError.h"

#include <string>

namespace korlink {

std::string_view ErrnoName(EKorLinkErrno code)
{
  switch (code) {
  case leOK: return "leOK";
  case leTimeOut: return "leTimeOut";
  case leProtocol: return "leProtocol";
  case leReset: return "leReset";
  case leAbort: return "leAbort";
  case leInvalid: return "leInvalid";
  case leIllegal: return "leIllegal";
  case leBroken: return "leBroken";
  }
  // Reached only by a value outside the enumerators.
  return "le?";
}

EKorLink::EKorLink(EKorLinkErrno code)
    : std::runtime_error("Error " + std::to_string(static_cast<int>(code))), FCode(code)
{
}

} // namespace korlink
