#include "server/LinkFaults.h"

#include <nlohmann/json.hpp>

#include "KorCon/KorLinkApi.h"

namespace korlink::remote {

std::vector<TKorFault> TakeLinkFaults(int32_t index)
{
  std::vector<TKorFault> faults;
  // The library wrote it; a text it could not have written is no fault.
  const nlohmann::json list = nlohmann::json::parse(LinkFaults(index), nullptr, false);
  if (!list.is_array())
    return faults;
  for (const nlohmann::json& fault : list) {
    const int code = fault.value("code", 0);
    faults.push_back({code >= leOK && code <= leBroken ? static_cast<EKorLinkErrno>(code) : leOK,
                      fault.value("words", std::string())});
  }
  return faults;
}

} // namespace korlink::remote
