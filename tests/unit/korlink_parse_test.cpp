// Runs the built korlink tool on probe lines and checks what it prints.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using namespace std::string_literals;

using korlink::test::RunProgram;
using TToolRun = korlink::test::TProgramRun;

// Runs the parse command of the built korlink tool, and its handling of options, as a separate
// process and compares stdout, stderr and exit status with fixed text. The golden tests pin the
// order of the columns and JSON fields, so a changed field breaks several of them at once.
// KorlinkUsage adds a table of command lines to the same fixture, with placeholders for paths
// known only at run time. Throughout, a probe line that does not fit is a result on stdout with
// exit status 0, while a wrong command line exits with 2 and a message on stderr.
class KorlinkParse : public testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORLINK_PATH
    GTEST_SKIP() << "the korlink tool is not built";
#endif
  }

  // Binary mode keeps CR and LF exactly as given, which the line end test depends on. The
  // temporary stream closes within its statement, so the file is complete when the path is
  // returned.
  std::string WriteFile(const std::string& name, const std::string& content)
  {
    const std::string path = FDir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs korlink with `args` (no shell, so any byte passes unchanged),
  // capturing stdout and stderr.
  static TToolRun Run(const std::vector<std::string>& args)
  {
#ifdef KORLINK_PATH
    return RunProgram(KORLINK_PATH, args);
#else
    (void)args;
    // Reached by no test body, because SetUp has already skipped the test in such a build.
    return {};
#endif
  }

  const korlink::test::TTempDir FDir{"korlink-parse"};
};

TEST_F(KorlinkParse, TabSeparatedGolden)
{
  // UDP ports are read as hexadecimal and printed in decimal: 4002 becomes 16386, and an empty
  // port becomes 16385. The keyword is printed in capitals while the port name keeps its case, so
  // tty:com3 gives TTY:com3. The last line ends in a comment holding a tab and a backslash: the
  // comment is dropped from the full name but stays in the input column, escaped.
  const TToolRun run = Run({"parse", "NIL:", "tty:com3:9600", "UDP:unit7::00A5", "UDP:MULTICAST:4002",
                            "# TTY:COM1", "USB:/dev/ttyUSB0:115200:QN\t#\\"});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Err, "");
  // Each row has 16 columns: number, status, full, short, kind, portname, port, baud, address,
  // host, tag, id, serial, vendor, input and reason. A comment fills only number, status and
  // input, but keeps all its tabs so that the columns stay aligned.
  EXPECT_EQ(
      run.Out,
      "1\tvalid\tNIL:QM001003:SIMULATE:TALVENOR\tQM001003\tNIL\t/dev/null\t-1\t\t\t\t\t"
      "QM001003\tSIMULATE\tTALVENOR\tNIL:\t\n"
      "2\tvalid\tTTY:com3:9600\tcom3\tTTY\tcom\t3\t9600\t\t\t\t\t\t\ttty:com3:9600\t\n"
      "3\tvalid\tUDP:unit7::00A5\tunit7::00A5\tUDP\t\t16385\t\t\tunit7\t00A5\t\t\t\t"
      "UDP:unit7::00A5\t\n"
      "4\tvalid\tUDP:MULTICAST:4002\tMULTICAST:4002\tMCAST\t\t16386\t\t230.10.10.10\tMULTICAST\t\t\t\t\t"
      "UDP:MULTICAST:4002\t\n"
      "5\tcomment\t\t\t\t\t\t\t\t\t\t\t\t\t# TTY:COM1\t\n"
      "6\tvalid\tUSB:/dev/ttyUSB0:115200:QN\t/dev/ttyUSB0\tUSB\t/dev/ttyUSB\t0\t115200\t\t\t\tQN\t\t\t"
      "USB:/dev/ttyUSB0:115200:QN\\t#\\\\\t\n");
}

TEST_F(KorlinkParse, OddBytesAreEscapedOnOneLine)
{
  // A line given as an argument is not split at CR or LF, unlike the text of a file. Printed raw,
  // these bytes would break the row in two, so they come out as escapes in each column that
  // repeats them.
  const TToolRun run = Run({"parse", "TTY:/dev/x\r\n\xff\x01"});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Out,
            "1\tvalid\tTTY:/dev/x\\r\\n\\xff\\x01\t/dev/x\\r\\n\\xff\\x01\tTTY\t/dev/x\\r\\n\\xff\\x01\t-1\t"
            "115200\t\t\t\t\t\t\tTTY:/dev/x\\r\\n\\xff\\x01\t\n");
}

TEST_F(KorlinkParse, JsonGolden)
{
  const TToolRun run = Run({"parse", "--json", "UDP:unit7:4002:00A5:Q\"M", "bad\xe9"});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(
      run.Out,
      "{\"number\":1,\"valid\":true,\"status\":\"valid\",\"full\":\"UDP:unit7:4002:00A5:Q\\\"M\",\"short\":"
      "\"unit7:4002:00A5\","
      "\"kind\":\"UDP\",\"portname\":\"\",\"port\":16386,\"baud\":null,\"address\":\"\",\"host\":\"unit7\","
      "\"tag\":\"00A5\",\"id\":\"Q\\\"M\",\"serial\":\"\",\"vendor\":\"\","
      "\"input\":\"UDP:unit7:4002:00A5:Q\\\"M\",\"reason\":\"\"}\n"
      "{\"number\":2,\"valid\":false,\"status\":\"invalid\",\"full\":\"\",\"short\":\"\",\"kind\":\"\","
      "\"portname\":\"\","
      "\"port\":null,\"baud\":null,\"address\":\"\",\"host\":\"\",\"tag\":\"\",\"id\":\"\",\"serial\":\"\","
      "\"vendor\":\"\",\"input\":\"bad\\u00e9\",\"reason\":\"no keyword TTY, USB, UDP or NIL followed by "
      "\\\":\\\" before any \\\"#\\\"\"}\n");
}

TEST_F(KorlinkParse, FileLinesEndAtLfCrOrCrLf)
{
  const std::string path = WriteFile("mixed.prb", "# lab\r\nNIL:\rTTY:COM3\n\nUDP:");
  const TToolRun run = Run({"parse", "--file", path});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Out, "1\tcomment\t\t\t\t\t\t\t\t\t\t\t\t\t# lab\t\n"
                     "2\tvalid\tNIL:QM001003:SIMULATE:TALVENOR\tQM001003\tNIL\t/dev/null\t-1\t\t\t\t\t"
                     "QM001003\tSIMULATE\tTALVENOR\tNIL:\t\n"
                     "3\tvalid\tTTY:COM3\tCOM3\tTTY\tCOM\t3\t115200\t\t\t\t\t\t\tTTY:COM3\t\n"
                     "4\tblank\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n"
                     "5\tvalid\tUDP:\t\tUDP\t\t16385\t\t\t\t\t\t\t\tUDP:\t\n");
}

TEST_F(KorlinkParse, ExampleProbeFileOpensOnlySimulatedInstruments)
{
  const TToolRun run = Run({"parse", "--file", KORLINK_SOURCE_DIR "/examples/korvane/korvane.prb"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  std::vector<std::string> names;
  std::istringstream lines(run.Out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first three columns are needed. Tabs inside a column are printed as escapes, so
    // splitting at tabs is reliable.
    std::istringstream fields(line);
    std::string number, status, full;
    std::getline(fields, number, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, full, '\t');
    if (status == "valid")
      names.push_back(full);
    // Every other line is a comment or blank: none is a line meant as a link
    // that does not fit.
    EXPECT_TRUE(status == "valid" || status == "comment" || status == "blank") << line;
  }
  // Different names, so a scan opens every one of them.
  EXPECT_EQ(names,
            (std::vector<std::string>{"NIL:QM001003:SIMULATE:TALVENOR", "NIL:QN000120:BENCH-02:NORDLAB_",
                                      "NIL:QM002417:BENCH-03:TALVENOR"}));
}

TEST_F(KorlinkParse, InvalidLinesSayWhichPartDoesNotFit)
{
  // One sample for each kind of failure: a speed too large for 32 signed bits, a missing port
  // number, an identity ending in TTY, and no keyword at all. The last sample, a space and a tab,
  // is blank and not invalid.
  const TToolRun run =
      Run({"parse", "TTY:/dev/ttyS0:99999999999", "USB:/dev/ttyUSB", "NIL:QM000TTY", "serial port 1", " \t"});
  EXPECT_EQ(run.Exit, 0);
  std::vector<std::string> verdicts;
  std::istringstream lines(run.Out);
  for (std::string line; std::getline(lines, line);) {
    // Takes the second column and the last one, so " \t" gives "blank: " with an empty reason.
    // Searching from the end works because a tab in the input column is printed as an escape.
    const size_t status = line.find('\t') + 1;
    verdicts.push_back(line.substr(status, line.find('\t', status) - status) + ": " +
                       line.substr(line.rfind('\t') + 1));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{
                          "invalid: speed 99999999999 is above 2147483647",
                          "invalid: port number after /dev/ttyUSB is missing",
                          "invalid: identity QM000TTY ends in a probe keyword",
                          "invalid: no keyword TTY, USB, UDP or NIL followed by \":\" before any \"#\"",
                          "blank: ",
                      }));
}

// Args may hold @dir, @fifo, @korlink and a leading @env. The table is built before any fixture
// exists, so the test body puts in the real paths.
struct TUsageCase {
  std::string Name;
  std::vector<std::string> Args;
  int Exit;
  std::string ErrContains; // "" when stderr must stay empty
};

class KorlinkUsage : public KorlinkParse, public testing::WithParamInterface<TUsageCase> {};

// GoogleTest finds this by argument type, so it must stay in the namespace of TUsageCase. Without
// it, a failing case would be shown as raw bytes.
void PrintTo(const TUsageCase& c, std::ostream* os)
{
  *os << c.Name;
}

TEST_P(KorlinkUsage, ExitStatusAndMessage)
{
  const TUsageCase& c = GetParam();
  // A copy, because the parameter is const and shared, and the placeholders are replaced in place.
  std::vector<std::string> args = c.Args;
  const std::string fifo = FDir / "fifo";
  // Fails if the path exists, so it depends on each case having a fixture, and with it a
  // directory, of its own.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (std::string& arg : args) {
    if (arg == "@dir")
      arg = FDir.Path().string();
    else if (arg == "@fifo")
      arg = fifo;
#ifdef KORLINK_PATH
    else if (arg == "@korlink")
      arg = KORLINK_PATH;
#endif
  }
  // "@env VAR=VALUE @korlink ..." runs the tool with that variable set.
  const bool viaEnv = !args.empty() && args.front() == "@env";
  // Drops "@env" itself and lets env set the variable for that one process, leaving the
  // environment of the test program unchanged. Run supplies the tool's path, so only these cases
  // have to name @korlink.
  const TToolRun run = viaEnv ? RunProgram("/usr/bin/env", {args.begin() + 1, args.end()}) : Run(args);
  EXPECT_EQ(run.Exit, c.Exit);
  // Needs its own branch: an empty string is found in any text, so the search below would accept
  // any message.
  if (c.ErrContains.empty())
    EXPECT_EQ(run.Err, "");
  else
    EXPECT_NE(run.Err.find(c.ErrContains), std::string::npos) << run.Err;
  // Every message is the tool's own.
  std::istringstream lines(run.Err);
  // Holds for complaints about options too: each line on stderr must carry the tool's prefix,
  // including the later lines of a longer message.
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("korlink: ", 0), 0u) << line;
}

// Exit status 2 marks a command line or trace setting the tool refuses. 0x10000 is the first value
// that does not fit in 16 bits. A bad KORLINK_TRACE is an error by itself but goes unnoticed when
// --trace is given. The case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KorlinkUsage,
    testing::Values(TUsageCase{"NoCommand", {}, 2, "subcommand"},
                    TUsageCase{
                        "UnknownCommand",
                        {"frobnicate"},
                        2,
                        "korlink: unknown command frobnicate; the commands are discover, log, parse, ports, scan, send, "
                        "serve, shell"},
                    TUsageCase{"ParseWithoutLines", {"parse"}, 2, "LINE or --file"},
                    TUsageCase{"LinesAndFile", {"parse", "NIL:", "--file", "x.prb"}, 2, "excludes"},
                    TUsageCase{"MissingFile",
                               {"parse", "--file", "/nonexistent/korvane.prb"},
                               2,
                               "cannot read probe file /nonexistent/korvane.prb"},
                    TUsageCase{"DirectoryAsFile", {"parse", "--file", "@dir"}, 2, "cannot read probe file"},
                    // Read to the end, these would hang or never end.
                    TUsageCase{"FifoAsFile", {"parse", "--file", "@fifo"}, 2, "not a regular file"},
                    TUsageCase{"DeviceAsFile", {"parse", "--file", "/dev/zero"}, 2, "not a regular file"},
                    TUsageCase{"TraceAfterTheCommand", {"parse", "NIL:", "--trace", "lots"}, 2, "--trace"},
                    TUsageCase{"TraceFromTheEnvironment",
                               {"@env", "KORLINK_TRACE=lots", "@korlink", "parse", "NIL:"},
                               2,
                               "korlink: KORLINK_TRACE: trace flags must be"},
                    TUsageCase{"TraceOptionReplacesTheEnvironment",
                               {"@env", "KORLINK_TRACE=lots", "@korlink", "--trace", "4", "parse", "NIL:"},
                               0,
                               ""},
                    TUsageCase{"TraceNotANumber", {"--trace", "lots", "parse", "NIL:"}, 2, "--trace"},
                    TUsageCase{"TraceTooWide", {"--trace", "0x10000", "parse", "NIL:"}, 2, "16 bits"},
                    TUsageCase{"TraceHex", {"--trace", "0x0184", "parse", "NIL:"}, 0, ""},
                    TUsageCase{"TraceDecimal", {"--trace", "4", "parse", "NIL:"}, 0, ""},
                    TUsageCase{"InvalidLinesStillSucceed", {"parse", "", "#", "TTY:COM99999999999"}, 0, ""},
                    TUsageCase{"Help", {"--help"}, 0, ""}, TUsageCase{"Version", {"--version"}, 0, ""}),
    [](const testing::TestParamInfo<TUsageCase>& info) { return info.param.Name; });

TEST_F(KorlinkParse, HelpShowsExamples)
{
  // Looks only for a phrase from each help text, so the rest can be reworded without touching this
  // test.
  const TToolRun run = Run({"--help"});
  EXPECT_NE(run.Out.find("korlink parse --file"), std::string::npos) << run.Out;
  const TToolRun parseHelp = Run({"parse", "--help"});
  EXPECT_NE(parseHelp.Out.find("Tab-separated output"), std::string::npos) << parseHelp.Out;
}

} // namespace
