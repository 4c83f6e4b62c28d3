// Runs the built korlink tool's scan, send and shell on the example probe file
// (simulated instruments only) and compares what it prints with the expected
// text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProbeHome.h"
#include "support/RunProgram.h"

namespace {

using korlink::test::RunProgram;
using korlink::test::TProbeHome;
using korlink::test::TProgramRun;

struct TRunCase {
  std::vector<std::string> Args;
  std::string Input; // stdin
  std::string Out;   // expected stdout, exactly
  int Exit;
  std::string Err; // expected part of stderr; "" means stderr is empty
};

const std::string Examples = std::string(KORLINK_SOURCE_DIR) + "/examples";
const std::string ExampleFile = Examples + "/korvane/korvane.prb";
const std::string Link0 = "NIL:QM001003:SIMULATE:TALVENOR";
const std::string Link1 = "NIL:QN000120:BENCH-02:NORDLAB_";
const std::string Link2 = "NIL:QM002417:BENCH-03:TALVENOR";

class KorlinkLinkCommands : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORLINK_PATH
    GTEST_SKIP() << "the korlink tool is not built";
#endif
    FHome.SetXdg(Examples);
  }

  // Runs korlink with `args` and `input` on stdin, capturing stdout and stderr.
  static TProgramRun Run(const std::vector<std::string>& args, const std::string& input)
  {
#ifdef KORLINK_PATH
    return RunProgram(KORLINK_PATH, args, input);
#else
    (void)args;
    (void)input;
    return {};
#endif
  }

  void Check(const std::vector<TRunCase>& cases)
  {
    for (const auto& c : cases) {
      std::string command;
      for (const auto& arg : c.Args)
        command += " " + arg;
      SCOPED_TRACE("korlink" + command);
      const TProgramRun result = Run(c.Args, c.Input);
      EXPECT_EQ(result.Out, c.Out);
      EXPECT_EQ(result.Exit, c.Exit);
      if (c.Err.empty())
        EXPECT_EQ(result.Err, "");
      else
        EXPECT_NE(result.Err.find(c.Err), std::string::npos) << result.Err;
    }
  }

  TProbeHome FHome;
};

TEST_F(KorlinkLinkCommands, ScanListsTheLinksOpened)
{
  Check({
      {{"scan"},
       "",
       "[0] " + Link0 + "\n[1] " + Link1 + "\n[2] " + Link2 + "\n3 links open from " + ExampleFile + "\n",
       0,
       ""},
      {{"scan", "--limit", "1"}, "", "[0] " + Link0 + "\n1 link open from " + ExampleFile + "\n", 0, ""},
      // Not found on the search path: the default USB lines, none of them here.
      {{"scan", "--probe", "absent.prb"},
       "",
       "0 links open from default lines\n",
       1,
       "no instrument answered"},
      {{"scan", "--limit", "0"}, "", "", 2, "--limit"},
      // Every line of the example opens or is a comment: nothing to explain.
      {{"scan", "--why", "--limit", "2"},
       "",
       "[0] " + Link0 + "\n[1] " + Link1 + "\n2 links open from " + ExampleFile + "\n",
       0,
       ""},
  });
}

TEST_F(KorlinkLinkCommands, SendPrintsEachReply)
{
  const std::string hex0 = "0D,51,4D,30,30,31,30,30,33,0D,\n";
  Check({
      {{"send", "?"}, "", ".QM001003.\n", 0, ""},
      {{"send", "--hex", "?", "?"}, "", hex0 + hex0, 0, ""},
      {{"send", "--link", "2", "--layer", "-1", "?"}, "", ".QM002417.\n", 0, ""},
      // By name, in any letter case, or by a probe line naming the same link.
      {{"send", "--link", "nil:qn000120:bench-02:nordlab_", "?"}, "", ".QN000120.\n", 0, ""},
      {{"send", "--link", "NIL: QM002417 : BENCH-03", "--hex", "?"},
       "",
       "0D,51,4D,30,30,32,34,31,37,0D,\n",
       0,
       ""},
      {{"send", "--link", "3", "?"}, "", "", 1, "no link [3]: 3 open"},
      {{"send", "--link", "-1", "?"}, "", "", 2, "korlink: --link: link index -1 is negative"},
      // The tool's own options stand before or after the command.
      {{"--probe", "korvane.prb", "send", "?"}, "", ".QM001003.\n", 0, ""},
      {{"send", "?", "--probe", "korvane.prb", "--trace", "0"}, "", ".QM001003.\n", 0, ""},
      {{"send", "--probe", "absent.prb", "?"}, "", "", 1, "korlink: no probe file absent.prb in "},
      {{"send", "--link", "NIL: QM009999", "?"}, "", "", 1, "no open link named NIL: QM009999"},
      {{"send"}, "", "", 2, "korlink: COMMAND is required"},
      {{"send", "--timeout", "0", "?"}, "", "", 2, "--timeout"},
      {{"--trace", "banana", "send", "?"}, "", "", 2, "trace flags"},
  });
}

TEST_F(KorlinkLinkCommands, ShellReadsCommandsFromAPipe)
{
  const std::string script = "?\n"
                             ":hex\n"
                             "?\n"
                             ":link 1\n"
                             ":hex off\n"
                             "?\n"
                             ":nonsense\n"
                             ":layer x\n"
                             "?\n"
                             ":quit\n"
                             "never sent\n";
  Check({
      {{"shell"},
       script,
       ".QM001003.\n"
       "0D,51,4D,30,30,31,30,30,33,0D,\n"
       "  [0] " +
           Link0 + "\n* [1] " + Link1 + "\n  [2] " + Link2 +
           "\n"
           ".QN000120.\n"
           ".QN000120.\n",
       0,
       "unknown shell command :nonsense"},
      // End of input leaves the shell as :quit does.
      {{"shell", "--link", "2", "--hex"}, "?\n", "0D,51,4D,30,30,32,34,31,37,0D,\n", 0, ""},
      // A command the link refuses is told, and the session goes on.
      {{"shell"},
       ":layer 12\n?\n:layer 0\n?\n",
       "\n.QM001003.\n",
       1,
       "korlink: [0] " + Link0 + ": command too long for the command pipe\n"},
  });
}

} // namespace
