#pragma once
// Why a probe line opens nothing before any port is tried: a blank line, a
// comment, or a line whose named part does not fit the grammar. Front ends
// show it; the connection manager's scan stays silent by itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace korlink {

class TKorLinkSpec;

enum TProbeLineKind : uint8_t {
  plValid,   // describes a link
  plBlank,   // nothing but blanks
  plComment, // its first non-blank character is "#"
  plInvalid, // meant as a link, but a part of it does not fit
};

struct TProbeLineVerdict {
  TProbeLineKind Kind = plInvalid;
  // "" for a valid line; "blank line", "comment", or which part did not fit.
  std::string Reason;
};

// Parses `line` into `spec` (as TKorLinkSpec::Parse does) and judges it.
TProbeLineVerdict JudgeProbeLine(TKorLinkSpec& spec, std::string_view line);

// Why `line` is not a valid probe line, in words; "" when it is one.
std::string ExplainProbeLine(const std::string& line);

} // namespace korlink
