// korvane-sim refuses every command line it cannot act on with exit status 2
// and a message that says what to give instead; it starts serving none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/KorvaneSim.h"
#include "support/RunProgram.h"

namespace {

// Runs korvane-sim with unusable command lines and checks that each is refused with status 2 and a
// fitting message, then that --help succeeds. Both tests are skipped when the program is not
// built.
struct TSimUsageCase {
  std::vector<std::string> Args;
  std::string Err; // expected part of stderr
};

TEST(KorvaneSimUsage, EveryUsageErrorExitsWithTwo)
{
  const char* sim = korlink::test::SimProgram();
  if (sim == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  // The first two give no transport and both at once, which must bring the same message. 65536 is
  // one above the highest port, and localhost is a name where a dotted address is required.
  const TSimUsageCase cases[] = {
      {{}, "choose exactly one of --pty, --udp"},
      {{"--pty", "--udp", "127.0.0.1:0"}, "choose exactly one of --pty, --udp"},
      {{"--udp", "127.0.0.1:65536"}, "PORT from 0 to 65535"},
      {{"--udp", "localhost:16385"}, "dotted IPv4 ADDRESS:PORT"},
      {{"--pty", "--corrupt-echo", "x"}, "--corrupt-echo"},
      {{"--pty", "--bogus"}, "--bogus"},
      {{"--pty", "--tag", "12"}, "--tag"},
  };
  for (const TSimUsageCase& c : cases) {
    std::string command;
    for (const std::string& arg : c.Args)
      command += " " + arg;
    SCOPED_TRACE("korvane-sim" + command);
    const korlink::test::TProgramRun run = korlink::test::RunProgram(sim, c.Args, "");
    EXPECT_EQ(run.Exit, 2);
    // Nothing on stdout means that no pty or address was announced.
    EXPECT_EQ(run.Out, "");
    // rfind from position 0 can match only at the start, so the message must begin with this
    // prefix.
    EXPECT_EQ(run.Err.rfind("korvane-sim: error: ", 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
  }
}

TEST(KorvaneSimUsage, HelpExitsWithZero)
{
  const char* sim = korlink::test::SimProgram();
  if (sim == nullptr)
    GTEST_SKIP() << "korvane-sim is not built";
  const korlink::test::TProgramRun run = korlink::test::RunProgram(sim, {"--help"}, "");
  EXPECT_EQ(run.Exit, 0);
  EXPECT_NE(run.Out.find("--udp"), std::string::npos) << run.Out;
}

} // namespace
