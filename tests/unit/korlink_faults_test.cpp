// What korlink says when something goes wrong on the way to an instrument:
// send and shell against a korvane-sim that hangs up or corrupts an echo,
// scan --why against every reason a probe line can open nothing, and a port
// that stays silent. Each test starts and stops its own simulator or pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/ProcessName.h"
#include "support/RunProgram.h"

namespace {

using korlink::test::RunProgram;
using korlink::test::TFd;
using korlink::test::TProbeHome;
using korlink::test::TProgramRun;
using korlink::test::TPtySim;

// Enough input for the simulated instrument's open handshake, well short of
// the long command below: a fault set at this byte strikes inside that command.
const std::string FaultAtByte = "5000";
// A command of bytes the instrument echoes and otherwise ignores.
const std::string LongCommand(6000, 'X');

// A pseudo-terminal whose far end nobody reads or answers: a port with no
// instrument behind it.
class TSilentPty {
public:
  TSilentPty() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
  {
    if (FMaster.Get() < 0 || ::grantpt(FMaster.Get()) != 0 || ::unlockpt(FMaster.Get()) != 0)
      throw std::runtime_error("no pseudo-terminal");
    FSlave = ::ptsname(FMaster.Get());
  }
  const std::string& Slave() const { return FSlave; }

private:
  TFd FMaster;
  std::string FSlave;
};

// Numbers that depend on timing or on how far the open handshake got, as "N":
// "within 110 ms" and "2032 queued bytes".
std::string MaskCounts(std::string text)
{
  for (const std::string& before : {std::string("within "), std::string(", ")}) {
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
      const size_t digits = at + before.size();
      const size_t end = text.find_first_not_of("0123456789", digits);
      if (end != digits && end != std::string::npos)
        text.replace(digits, end - digits, "N");
    }
  }
  return text;
}

class KorlinkFaults : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORLINK_PATH
    GTEST_SKIP() << "the korlink tool is not built";
#endif
    if (korlink::test::SimProgram() == nullptr)
      GTEST_SKIP() << "korvane-sim is not built";
  }

  // The probe file korlink reads: `lines`, one per line.
  std::string WriteProbe(const std::vector<std::string>& lines)
  {
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    return TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", text);
  }

  static TProgramRun Run(const std::vector<std::string>& args, const std::string& input = "")
  {
#ifdef KORLINK_PATH
    return RunProgram(KORLINK_PATH, args, input);
#else
    (void)args;
    (void)input;
    return {};
#endif
  }

  TProbeHome FHome;
};

TEST_F(KorlinkFaults, SendTellsAHangUpAndFails)
{
  TPtySim sim({"--exit-after", FaultAtByte});
  WriteProbe({"TTY:" + sim.Slave()});
  const TProgramRun run = Run({"send", "?", LongCommand, "?"});
  // The instrument answered the first command, hung up during the second;
  // the third found the link broken.
  EXPECT_EQ(run.Out, ".QM001003.\n\n\n");
  EXPECT_EQ(MaskCounts(run.Err), "korlink: [0] TTY:" + sim.Slave() +
                                     ": instrument hung up, N queued bytes discarded (leBroken)\n"
                                     "korlink: [0] TTY:" +
                                     sim.Slave() + ": instrument hung up (leBroken)\n");
  EXPECT_EQ(run.Exit, 1);
}

TEST_F(KorlinkFaults, SendTellsACorruptedEchoAndGoesOn)
{
  TPtySim sim({"--corrupt-echo", FaultAtByte});
  WriteProbe({"TTY:" + sim.Slave()});
  const TProgramRun run = Run({"send", "?", LongCommand, "?"});
  // The echo error throws away the rest of its command and nothing more: the
  // next command is answered as usual.
  EXPECT_EQ(run.Out, ".QM001003.\n\n.QM001003.\n");
  EXPECT_EQ(MaskCounts(run.Err), "korlink: [0] TTY:" + sim.Slave() +
                                     ": echo did not match, N queued bytes discarded (leProtocol)\n");
  EXPECT_EQ(run.Exit, 1);
}

TEST_F(KorlinkFaults, ANoReplyIsNoFault)
{
  TPtySim sim({});
  WriteProbe({"TTY:" + sim.Slave()});
  // Ignored bytes get an echo and no reply: an empty line, and success.
  const TProgramRun run = Run({"send", "XYZ", "?"});
  EXPECT_EQ(run.Out, "\n.QM001003.\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Exit, 0);
}

TEST_F(KorlinkFaults, ShellTellsAHangUpAndReadsOn)
{
  TPtySim sim({"--exit-after", FaultAtByte});
  WriteProbe({"NIL:", "TTY:" + sim.Slave()});
  const TProgramRun run = Run({"shell", "--link", "1"}, "?\n" + LongCommand + "\n:link 0\n?\n");
  EXPECT_EQ(run.Out, ".QM001003.\n\n* [0] NIL:QM001003:SIMULATE:TALVENOR\n  [1] TTY:" + sim.Slave() +
                         "\n.QM001003.\n");
  EXPECT_EQ(MaskCounts(run.Err), "korlink: [1] TTY:" + sim.Slave() +
                                     ": instrument hung up, N queued bytes discarded (leBroken)\n");
  EXPECT_EQ(run.Exit, 1);
}

TEST_F(KorlinkFaults, ScanWhyGivesOneReasonPerLine)
{
  TPtySim locked({});
  TPtySim duplicate({});
  const TSilentPty silent;
  // The port is held by a running process: this test.
  const std::string lockName = locked.Slave().substr(locked.Slave().rfind('/') + 1);
  TProbeHome::Write(FHome.Root() / "lock" / ("LCK.." + lockName), std::to_string(::getpid()) + "\n");
  const std::string probe = WriteProbe({
      "# lab bench",                     // 1: a comment, passed over
      "NIL:",                            // 2: opens
      "",                                // 3: blank, passed over
      "nil:QM001003",                    // 4: the same link as line 2
      "USB:/dev/ttyUSB",                 // 5
      "TTY:/nonexistent/korlink-port",   // 6
      "TTY:" + locked.Slave(),           // 7
      "TTY:" + silent.Slave(),           // 8
      "TTY:" + duplicate.Slave() + ":QN" // 9: answers as QM001003
  });
  const TProgramRun run = Run({"scan", "--why"});
  EXPECT_EQ(run.Out, "[0] NIL:QM001003:SIMULATE:TALVENOR\n1 link open from " + probe + "\n");
  EXPECT_EQ(
      MaskCounts(run.Err),
      "korlink: line 4: nil:QM001003: duplicate of line 2\n"
      "korlink: line 5: USB:/dev/ttyUSB: not a valid probe line (port number after /dev/ttyUSB is missing)\n"
      "korlink: line 6: TTY:/nonexistent/korlink-port: no such port\n"
      "korlink: line 7: TTY:" +
          locked.Slave() + ": port locked by " + korlink::test::HolderWords(::getpid()) +
          "\n"
          "korlink: line 8: TTY:" +
          silent.Slave() +
          ": no answer within N ms\n"
          "korlink: line 9: TTY:" +
          duplicate.Slave() + ":QN: identity `QM001003` does not match `QN`\n");
  EXPECT_EQ(run.Exit, 0);
}

TEST_F(KorlinkFaults, AScanThatOpensNothingAlwaysSaysWhy)
{
  const TSilentPty silent;
  WriteProbe({"TTY:" + silent.Slave()});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"scan"}, {"send", "?"}, {"shell"}}) {
    SCOPED_TRACE(args.front());
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Exit, 1);
    std::istringstream lines(MaskCounts(run.Err));
    std::string reason, verdict;
    std::getline(lines, reason);
    std::getline(lines, verdict);
    EXPECT_EQ(reason, "korlink: line 1: TTY:" + silent.Slave() + ": no answer within N ms");
    EXPECT_EQ(verdict.rfind("korlink: no instrument answered", 0), 0u) << verdict;
  }
}

} // namespace
