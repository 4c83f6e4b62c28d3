#pragma once
// A recorded dialogue played back: the instrument of one link of a dialogue
// log answers each command with the reply recorded after the same command.
#include <memory>
#include <string>

#include "SimCommon.h"

namespace korvanesim {

// The instrument of link `link` (a name or an index; empty: the first link
// that sent anything) recorded in the log `path`. std::runtime_error when the
// log cannot be read or holds no dialogue of that link.
std::unique_ptr<TSimInstrument> MakeReplay(const std::string& path, const std::string& link);

} // namespace korvanesim
