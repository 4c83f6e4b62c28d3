#include "engine/KorSockFactory.h"

#include "KorVirtual/KorSockNIL.h"
#include "transport/KorSockTTY.h"
#include "transport/KorSockUDP.h"

namespace korlink {

TKorLinkSettings SettingsForKind(TKorLinkKind kind)
{
  switch (kind) {
  case lkTTY:
  case lkUSB: return {128, 100, 0.001};
  case lkUDP: return {64, 2000, 0.1};
  case lkMCAST: return {64, 100, 0.1};
  case lkNIL: break;
  }
  return {255, 100, 0.001};
}

TKorSockRef CreateTransport(TKorLink& link, TKorLinkKind kind)
{
  switch (kind) {
  case lkTTY:
  case lkUSB: return std::make_shared<TKorSockTTY>(link);
  case lkUDP: return std::make_shared<TKorSockUDP>(link);
  case lkMCAST: return std::make_shared<TKorSockMCAST>(link);
  case lkNIL: break;
  }
  return std::make_shared<TKorSockNIL>(link);
}

} // namespace korlink
