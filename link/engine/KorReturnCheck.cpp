#include "engine/KorReturnCheck.h"

namespace korlink {

std::string ReturnedAsAnother(const TKorKnownInstrument& lost, const TKorKnownInstrument& reached)
{
  if (reached.Identity != lost.Identity)
    return "instrument came back as " + reached.Identity + ", not " + lost.Identity;
  // A serial number that could not be read before or now is no proof either
  // way; both sides read empty is the only sameness it grants.
  if (reached.SerialNumber != lost.SerialNumber)
    return "instrument came back with serial number `" + reached.SerialNumber + "`, not `" +
           lost.SerialNumber + "`";
  return {};
}

} // namespace korlink
