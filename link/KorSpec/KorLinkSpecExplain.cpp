#include "KorSpec/KorLinkSpecExplain.h"

#include "KorSpec/KorLinkSpec.h"

namespace korlink {

namespace {

// The blanks the grammar's "\s" takes, and vertical tab, which a text editor
// shows as blank too.
constexpr std::string_view Blanks = " \t\n\r\f\v";

} // namespace

TProbeLineVerdict JudgeProbeLine(TKorLinkSpec& spec, std::string_view line)
{
  std::string reason = spec.ParseExplained(line);
  if (spec.FValid)
    return {plValid, {}};
  // A blank line or a comment never holds a keyword, so the grammar's reason
  // for them says nothing a reader needs.
  const size_t first = line.find_first_not_of(Blanks);
  if (first == std::string_view::npos)
    return {plBlank, "blank line"};
  if (line[first] == '#')
    return {plComment, "comment"};
  return {plInvalid, std::move(reason)};
}

std::string ExplainProbeLine(const std::string& line)
{
  TKorLinkSpec spec;
  return JudgeProbeLine(spec, line).Reason;
}

} // namespace korlink
