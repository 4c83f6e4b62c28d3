// A scan that opens lines at once must give exactly what opening them one
// after another gives: the same links under the same names and indices, the
// same lines passed over for the same reasons, the same count, the lines told
// in file order. Instruments are korvane-sim processes on pseudo-terminals and
// on loopback UDP, started and stopped here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KorCon/KorConManFile.h"
#include "link_test_support.h"
#include "platform/AsciiCase.h"
#include "platform/SerialLock.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/ProcessName.h"
#include "support/UdpPeer.h"

using namespace korlink;
using korlink::test::Hex4;
using korlink::test::TProbeHome;
using korlink::test::TPtySim;
using korlink::test::TUdpPeer;
using korlink::test::TUdpSim;
using ::testing::StartsWith;

namespace {

struct TScanResult {
  int32_t Count = 0;
  std::vector<std::string> Names;
  std::vector<std::string> Told;    // lines announced, in order
  std::vector<std::string> Reports; // "index: link or reason"
  std::vector<size_t> Opened;       // lines that gave a link

  bool operator==(const TScanResult&) const = default;
};

void PrintTo(const TScanResult& r, std::ostream* out)
{
  *out << "count " << r.Count << ", reports " << ::testing::PrintToString(r.Reports);
}

// A reason without the time the line took, which differs from scan to scan.
std::string WithoutTime(std::string reason)
{
  const std::size_t spent = reason.rfind(" ms spent");
  const std::size_t comma = reason.rfind(", ", spent);
  if (spent != std::string::npos && comma != std::string::npos && spent + 9 == reason.size())
    reason.erase(comma);
  return reason;
}

TScanResult Scan(const std::vector<std::string>& lines, int32_t limit, size_t inFlight)
{
  TKorConManFile man;
  man.FLines = lines;
  man.FMaxLinesInFlight = inFlight;
  TScanResult result;
  man.FOnScanLine = [&](size_t, size_t, const std::string& line) { result.Told.push_back(line); };
  man.FOnScanReport = [&](const TScanReport& report) {
    result.Reports.push_back(
        std::to_string(report.Index) + ": " +
        (report.Link >= 0 ? "link " + std::to_string(report.Link) : WithoutTime(report.Reason)));
    if (report.Link >= 0)
      result.Opened.push_back(report.Index);
  };
  result.Count = man.Scan(limit);
  for (int32_t i = 0; i < man.Count(); ++i)
    result.Names.push_back(man.GetName(i));
  return result;
}

// Threads of the library still running: theirs are the names that begin "kor-".
size_t LibraryThreads()
{
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("kor-", 0) == 0)
      ++count;
  }
  return count;
}

// Instruments shared by every case: each scan closes its links again.
class ConManConcurrentTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (test::SimProgram() == nullptr)
      GTEST_SKIP() << "korvane-sim was not built";
    FPtyA = std::make_unique<TPtySim>(std::vector<std::string>{"--id", "QM001003"});
    FPtyB = std::make_unique<TPtySim>(std::vector<std::string>{"--id", "QM001005"});
    FPtyLocked = std::make_unique<TPtySim>(std::vector<std::string>{"--id", "QM001007"});
    FUdpA = std::make_unique<TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0", "--id", "QM001006"});
    ASSERT_NE(FUdpA->Port(), 0);
    // The simulator binds with SO_REUSEADDR, so the system may hand the
    // second one the first one's port; then it is started again.
    for (int attempt = 0; attempt < 8 && (!FUdpB || FUdpB->Port() == FUdpA->Port()); ++attempt)
      FUdpB = std::make_unique<TUdpSim>(std::vector<std::string>{"--udp", "127.0.0.1:0", "--id", "QM001008"});
    ASSERT_NE(FUdpB->Port(), 0);
    ASSERT_NE(FUdpB->Port(), FUdpA->Port());
    std::filesystem::create_symlink(FPtyA->Slave(), Alias());
    for (const char* dir : {"a", "b"}) {
      std::filesystem::create_directories(FHome.Root() / dir);
      std::filesystem::create_symlink(FPtyB->Slave(), LockTwin(dir));
    }
    // A running process (init) holds the lock of this one.
    TProbeHome::Write(TSerialLock::LockPath(FPtyLocked->Slave()), "         1\n");
  }

  std::string Alias() const { return (FHome.Root() / "ttyAlias").string(); }
  // Two names of one port that share a lock file: while either is open, or
  // opening, the other is refused.
  std::string LockTwin(const char* dir) const { return (FHome.Root() / dir / "ttyTwin").string(); }

  // `{name}` in a line replaced by an instrument's address.
  std::string Line(std::string text) const
  {
    const std::map<std::string, std::string> places{
        {"{ptyA}", FPtyA->Slave()},
        {"{ptyB}", FPtyB->Slave()},
        {"{PTYB}", AsciiUppered(FPtyB->Slave())},
        {"{alias}", Alias()},
        {"{twinA}", LockTwin("a")},
        {"{twinB}", LockTwin("b")},
        {"{locked}", FPtyLocked->Slave()},
        {"{udpA}", Hex4(FUdpA->Port())},
        {"{udpB}", Hex4(FUdpB->Port())},
        {"{silent}", Hex4(FSilent.Port())},
        {"{beyond}", Hex4(FBeyond.Port())},
        {"{absent}", (FHome.Root() / "absent").string()},
    };
    for (const auto& [name, value] : places)
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
  }

  TProbeHome FHome;
  std::unique_ptr<TPtySim> FPtyA, FPtyB, FPtyLocked;
  std::unique_ptr<TUdpSim> FUdpA, FUdpB;
  TUdpPeer FSilent;
  TUdpPeer FBeyond;
};

struct TCompareCase {
  const char* Name;
  std::vector<std::string> Lines;
  int32_t Limit;
  std::vector<size_t> Opened;
};

TEST_F(ConManConcurrentTest, AtOnceGivesWhatOneAfterAnotherGives)
{
  const std::vector<TCompareCase> cases{
      // A path in other letter case is another file, yet its line names the
      // same link: a duplicate, never tried.
      {"duplicates by name, letter case ignored; a failed name is tried again",
       {"NIL:", "nil:qm001003", "NIL: QM001004", "NIL: QM001004:SIMULATE:TALVENOR", "TTY:{absent}",
        "TTY:{absent}", "NIL:", "TTY:{ptyB}", "TTY:{PTYB}"},
       100,
       {0, 2, 7}},
      // The alias lines have names of their own: only the device keeps them
      // apart from the pty's own line. Meeting at once, their handshakes would
      // mix at the one instrument.
      {"aliases of one pty through a symbolic link",
       {"TTY:{alias}:115200:QX", "TTY:{alias}:115200:QY", "TTY:{ptyA}", "TTY:{ptyB}", "NIL:"},
       100,
       {2, 3, 4}},
      // Opening at once, the second would find the lock taken by the first.
      {"two names with one lock file", {"TTY:{twinA}:115200:QX", "TTY:{twinB}", "NIL:"}, 100, {1, 2}},
      {"a locked port", {"TTY:{locked}", "TTY:{ptyB}", "NIL:"}, 100, {1, 2}},
      {"a silent UDP peer among working lines; one peer under two names",
       {"UDP:127.0.0.1:{silent}", "UDP:127.0.0.1:{udpA}", "UDP:127.0.0.1:{udpA}:0000:QM",
        "UDP:127.0.0.1:{udpB}", "TTY:{ptyB}", "NIL:"},
       100,
       {1, 2, 3, 4, 5}},
      {"a limit below the number of lines",
       {"UDP:127.0.0.1:{udpA}", "NIL:", "UDP:127.0.0.1:{beyond}"},
       2,
       {0, 1}},
  };
  for (const TCompareCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> lines;
    for (const std::string& line : c.Lines)
      lines.push_back(Line(line));
    const TScanResult inTurn = Scan(lines, c.Limit, 1);
    const TScanResult atOnce = Scan(lines, c.Limit, TKorConManFile::DefaultLinesInFlight);
    EXPECT_EQ(atOnce, inTurn);
    EXPECT_EQ(inTurn.Opened, c.Opened);
    EXPECT_EQ(inTurn.Count, static_cast<int32_t>(c.Opened.size()));
  }
  // Nothing past the limit was touched, in either scan.
  EXPECT_EQ(FBeyond.Receive(0), "");
}

// Where two traces part, with the lines around it: the whole traces are too
// long to print usefully.
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  std::string text = "the traces part at line " + std::to_string(at) + " of " + std::to_string(a.size()) +
                     " and " + std::to_string(b.size()) + ":";
  for (size_t i = at >= 3 ? at - 3 : 0; i < at + 6 && (i < a.size() || i < b.size()); ++i)
    text += "\n  " + std::to_string(i) + ": " + (i < a.size() ? a[i] : "(none)") + "  |  " +
            (i < b.size() ? b[i] : "(none)");
  return text;
}

// Trace lines name no link: a traced scan must read exactly as one made a line
// at a time, each link's handshake whole and in file order.
TEST_F(ConManConcurrentTest, ATracedScanReadsAsTheSequentialScan)
{
  const test::TEnvVar trace("KORLINK_TRACE", "0x0184"); // errors, chunks issued, replies
  const std::vector<std::string> lines{Line("TTY:{ptyA}"), Line("UDP:127.0.0.1:{udpA}"), Line("TTY:{ptyB}"),
                                       "NIL:"};
  const auto traceOf = [&](size_t inFlight) {
    test::TStdoutCapture capture;
    EXPECT_EQ(Scan(lines, 100, inFlight).Count, 4);
    std::vector<std::string> trace = capture.Finish();
    // An idle link's queue wait that ran out is traced too; how often depends
    // on how busy the machine is, not on the order of the scan.
    std::erase(trace, " Issue: Timeout Ping");
    return trace;
  };
  // The first scan writes the device strings, which later scans read back.
  // The scan in turn is taken once two in a row trace alike, so that a
  // string a loaded machine kept the first from writing is no difference.
  std::vector<std::string> inTurn = traceOf(1);
  for (int scans = 0; scans < 4; ++scans) {
    std::vector<std::string> again = traceOf(1);
    if (again == inTurn)
      break;
    inTurn = std::move(again);
  }
  EXPECT_EQ(std::count(inTurn.begin(), inTurn.end(), "Issued: ?"), 4) << "each link's handshake is traced";
  const std::vector<std::string> atOnce = traceOf(TKorConManFile::DefaultLinesInFlight);
  EXPECT_EQ(atOnce, inTurn) << FirstDifference(atOnce, inTurn);
}

TEST_F(ConManConcurrentTest, FailuresSayWhy)
{
  const std::vector<std::string> lines{Line("TTY:{locked}"), Line("UDP:127.0.0.1:{silent}"),
                                       Line("TTY:{alias}:115200:QX")};
  const TScanResult result = Scan(lines, 100, TKorConManFile::DefaultLinesInFlight);
  ASSERT_EQ(result.Reports.size(), 3u);
  EXPECT_EQ(result.Reports[0], "0: port locked by " + korlink::test::HolderWords(1));
  EXPECT_THAT(result.Reports[1], StartsWith("1: no answer within "));
  EXPECT_EQ(result.Reports[2], "2: identity `QM001003` does not match `QX`");
}

TEST_F(ConManConcurrentTest, AnObserverThatThrowsEndsTheScanWithLinksBeforeItOpen)
{
  const std::vector<std::string> lines{"NIL:", "NIL: QM001004", Line("TTY:{ptyB}"),
                                       Line("UDP:127.0.0.1:{udpA}")};
  for (const size_t inFlight : {size_t{1}, TKorConManFile::DefaultLinesInFlight}) {
    SCOPED_TRACE("lines in flight: " + std::to_string(inFlight));
    {
      TKorConManFile man;
      man.FLines = lines;
      man.FMaxLinesInFlight = inFlight;
      man.FOnScanLine = [](size_t index, size_t, const std::string&) {
        if (index == 2)
          throw std::runtime_error("stop");
      };
      EXPECT_THROW(man.Scan(100), std::runtime_error);
      ASSERT_EQ(man.Count(), 2);
      EXPECT_EQ(man.GetName(1), "NIL:QM001004:SIMULATE:TALVENOR");
      EXPECT_GT(LibraryThreads(), 0u); // the open links' own
    }
    // Every thread the scan and its links started has been joined.
    EXPECT_EQ(LibraryThreads(), 0u);
  }
}

} // namespace
