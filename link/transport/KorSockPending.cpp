// Reads on the transports that cannot open yet fail as a closed port would.
#include "engine/KorError.h"
#include "transport/KorSockTTY.h"
#include "transport/KorSockUDP.h"

namespace korlink {

std::string TKorSockTTY::Read(int32_t, int32_t)
{
  throw EKorLink(leBroken);
}

std::string TKorSockUDP::Read(int32_t, int32_t)
{
  throw EKorLink(leTimeOut);
}

} // namespace korlink
