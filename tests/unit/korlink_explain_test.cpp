// Why a probe line is not valid: each kind of line, and each part of a line
// that can fail, gives its own reason; a valid line gives none.
#include <gtest/gtest.h>

#include <string>

#include "KorSpec/KorLinkSpec.h"
#include "KorSpec/KorLinkSpecExplain.h"

namespace {

using namespace korlink;

struct TExplainCase {
  std::string Line;
  TProbeLineKind Kind;
  std::string Reason;
};

TEST(ProbeLineExplain, EachFailingPartIsNamed)
{
  const std::string noKeyword = R"(no keyword TTY, USB, UDP or NIL followed by ":" before any "#")";
  const TExplainCase cases[] = {
      {"NIL:", plValid, ""},
      {"TTY:/dev/ttyS1:9600:QM001003  # lab", plValid, ""},
      {"UDP:", plValid, ""},
      {"", plBlank, "blank line"},
      {" \t\r", plBlank, "blank line"},
      {"# TTY:COM1", plComment, "comment"},
      {"   #NIL:", plComment, "comment"},
      {"serial port one", plInvalid, noKeyword},
      {"lab # TTY:COM1", plInvalid, noKeyword},
      {"TTY:COM99999999999", plInvalid, "port number 99999999999 is above 2147483647"},
      {"USB:/dev/ttyUSB", plInvalid, "port number after /dev/ttyUSB is missing"},
      {"TTY:/dev/ttyS0:99999999999", plInvalid, "speed 99999999999 is above 2147483647"},
      {"NIL:QM000TTY", plInvalid, "identity QM000TTY ends in a probe keyword"},
      {"NIL::BENCHUDP", plInvalid, "serial-number text BENCHUDP ends in a probe keyword"},
  };
  TKorLinkSpec spec;
  for (const TExplainCase& c : cases) {
    SCOPED_TRACE("line \"" + c.Line + "\"");
    const TProbeLineVerdict verdict = JudgeProbeLine(spec, c.Line);
    EXPECT_EQ(verdict.Kind, c.Kind);
    EXPECT_EQ(verdict.Reason, c.Reason);
    EXPECT_EQ(ExplainProbeLine(c.Line), c.Reason);
    // The verdict never disagrees with the parse it made.
    EXPECT_EQ(spec.FValid, c.Kind == plValid);
  }
}

TEST(ProbeLineExplain, ALineTooLongToMatchSaysSo)
{
  // A host name this long exceeds the pattern facility's limits.
  std::string line = "UDP:";
  for (int i = 0; i < (1 << 19); ++i)
    line += "a.";
  const std::string reason = ExplainProbeLine(line);
  EXPECT_EQ(reason.rfind("too long or complex to match: ", 0), 0u) << reason;
}

} // namespace
