// The tools report the library's version, so a user reads one number
// whichever program is asked.
#include <gtest/gtest.h>

#include <string>

#include "korlink.h"
#include "support/RunProgram.h"

namespace {

struct TVersionCase {
  const char* Tool;
  const char* Path;
};

#ifdef KORLINK_PATH
constexpr const char* KorlinkPath = KORLINK_PATH;
#else
// A null path means the build did not supply this tool, and the loop below passes over it.
constexpr const char* KorlinkPath = nullptr;
#endif
#ifdef KORVANE_SIM_PATH
constexpr const char* SimPath = KORVANE_SIM_PATH;
#else
constexpr const char* SimPath = nullptr;
#endif

TEST(Version, ToolsPrintTheLibraryVersion)
{
  const std::string version = LinkVersion();
  // With an empty version, a tool that printed only a newline would pass the comparison below.
  ASSERT_FALSE(version.empty());
  for (const TVersionCase& c : {TVersionCase{"korlink", KorlinkPath}, TVersionCase{"korvane-sim", SimPath}}) {
    SCOPED_TRACE(c.Tool);
    if (c.Path == nullptr)
      continue;
    const korlink::test::TProgramRun run = korlink::test::RunProgram(c.Path, {"--version"});
    EXPECT_EQ(run.Exit, 0);
    // The match is exact: the version, one newline and no program name, with nothing on stderr.
    EXPECT_EQ(run.Out, version + "\n");
    EXPECT_EQ(run.Err, "");
  }
}

} // namespace
