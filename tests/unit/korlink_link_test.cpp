// Runs the built korlink tool's scan, send and shell on the example probe file
// (simulated instruments only) and compares what it prints with the expected
// text.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeHome.h"

namespace {

using korlink::test::TProbeHome;

struct TRunCase {
  std::vector<std::string> Args;
  std::string Input; // stdin
  std::string Out;   // expected stdout, exactly
  int Exit;
  std::string Err; // expected part of stderr; "" means stderr is empty
};

struct TRunResult {
  int Exit = -1;
  std::string Out, Err;
};

std::string ReadFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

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
  TRunResult Run(const std::vector<std::string>& args, const std::string& input)
  {
    TRunResult result;
#ifdef KORLINK_PATH
    const std::string in = TProbeHome::Write(FHome.Root() / "in", input);
    const std::string out = (FHome.Root() / "out").string();
    const std::string err = (FHome.Root() / "err").string();
    const pid_t child = ::fork();
    if (child == 0) {
      const int inFd = ::open(in.c_str(), O_RDONLY);
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(inFd, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      std::vector<char*> argv{const_cast<char*>(KORLINK_PATH)};
      for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::unsetenv("KORLINK_TRACE");
      ::execv(KORLINK_PATH, argv.data());
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "korlink did not exit normally";
    result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.Out = ReadFile(out);
    result.Err = ReadFile(err);
#else
    (void)args;
    (void)input;
#endif
    return result;
  }

  void Check(const std::vector<TRunCase>& cases)
  {
    for (const auto& c : cases) {
      std::string command;
      for (const auto& arg : c.Args)
        command += " " + arg;
      SCOPED_TRACE("korlink" + command);
      const TRunResult result = Run(c.Args, c.Input);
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
      {{"send", "--link", "NIL: QM009999", "?"}, "", "", 1, "no open link named NIL: QM009999"},
      {{"send"}, "", "", 2, "COMMAND is required"},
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
  });
}

} // namespace
