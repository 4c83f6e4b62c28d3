#pragma once
// The faults a served link met since the last look, with their codes, as
// the entry points hand them out (their JSON form): nothing here reads a
// code out of words.
#include <cstdint>
#include <vector>

#include "engine/KorFault.h"

namespace korlink::remote {

std::vector<TKorFault> TakeLinkFaults(int32_t index);

} // namespace korlink::remote
