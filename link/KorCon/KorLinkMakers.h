#pragma once
// How the connection manager gets a link for a probe line: from a maker a
// program registered for the line's kind, or else the engine's own link.
#include <functional>
#include <memory>
#include <string>

#include "KorCon/IKorLink.h"
#include "KorSpec/KorLinkSpec.h"

namespace korlink {

class TLinkOpenings;

// An open link for `spec`, a valid line of the maker's kind; or null, with
// the reason in words in `failure`.
using TLinkMaker = std::function<std::unique_ptr<IKorLink>(const TKorLinkSpec& spec, std::string& failure)>;

// Registered before the first scan, typically from a static initialiser; a
// later registration of the same kind replaces the earlier one.
void RegisterLinkMaker(TKorLinkKind kind, TLinkMaker maker);

// A new open link for the line parsed into `spec`, or null when the line is
// not valid or its link does not open; then `failure`, when given, says why.
// The engine's own links are listed in `openings`, when given, while they
// open; a registered maker's link ends its waits by its own bounds.
std::unique_ptr<IKorLink> ConnectLink(const TKorLinkSpec& spec, std::string* failure = nullptr,
                                      TLinkOpenings* openings = nullptr);

} // namespace korlink
