// What a scan tells about each probe line it offers: through the manager's
// report hook, alike whether lines open one after another or at once, and
// through the library's C++ entry point, whose setting outlives the manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkApi.h"
#include "support/ProbeHome.h"

using namespace korlink;
using korlink::test::TProbeHome;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::StartsWith;

namespace {

const std::string NilA = "NIL:";
const std::string NilB = "NIL: QM001004";

struct TExpected {
  std::string Line;
  int32_t Link;
  Matcher<std::string> Reason;
};

class ConManReportTest : public ::testing::Test {
protected:
  TProbeHome FHome;
};

TEST_F(ConManReportTest, EachLineIsToldInFileOrderWithWhyItOpenedNothing)
{
  const std::string absentPort = "TTY:" + FHome.Root().string() + "/absent-port";
  const std::vector<TExpected> expected{
      {"", -1, Eq("blank line")},
      {"   # a note", -1, Eq("comment")},
      {"TTY:/dev/ttyUSB", -1, AllOf(StartsWith("not a valid probe line ("), EndsWith(")"))},
      {NilA, 0, Eq("")},
      // Same name as line 4, in other letter case.
      {"nil: qm001003", -1, Eq("duplicate of line 4")},
      {absentPort, -1, Eq("no such port")},
      // A line named like one that failed is tried itself.
      {absentPort, -1, Eq("no such port")},
      {NilB, 1, Eq("")},
      {"NIL: QM001004 : SIMULATE : TALVENOR", -1, Eq("duplicate of line 8")},
  };
  std::vector<std::string> lines;
  for (const TExpected& e : expected)
    lines.push_back(e.Line);

  for (const size_t inFlight : {size_t{1}, TKorConManFile::DefaultLinesInFlight}) {
    SCOPED_TRACE("lines in flight: " + std::to_string(inFlight));
    TKorConManFile man;
    man.FLines = lines;
    man.FMaxLinesInFlight = inFlight;
    std::vector<std::string> events;
    std::vector<TScanReport> reports;
    man.FOnScanLine = [&](size_t index, size_t, const std::string&) {
      events.push_back("line " + std::to_string(index));
    };
    man.FOnScanReport = [&](const TScanReport& report) {
      events.push_back("report " + std::to_string(report.Index));
      reports.push_back(report);
    };
    EXPECT_EQ(man.Scan(100), 2);

    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      EXPECT_EQ(reports[i].Index, i);
      EXPECT_EQ(reports[i].Line, expected[i].Line);
      EXPECT_EQ(reports[i].Link, expected[i].Link);
      EXPECT_THAT(reports[i].Reason, expected[i].Reason);
      // Each line is announced, then reported, before the next.
      EXPECT_EQ(events[2 * i], "line " + std::to_string(i));
      EXPECT_EQ(events[2 * i + 1], "report " + std::to_string(i));
    }
  }
}

TEST_F(ConManReportTest, LibraryHookOutlivesTheManagerUntilTurnedOff)
{
  TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", NilA + "\n" + NilB + "\n");
  std::vector<std::string> told;
  const auto scan = [] {
    LinkInit();
    LinkCloseAll();
    ASSERT_TRUE(LinkLoadProbe("korvane.prb"));
    EXPECT_EQ(LinkScan(100), 2);
  };

  // Set before the manager exists; it reaches the manager LinkInit makes.
  LinkSetScanReport([&](const TScanReport& report) { told.push_back(report.Line); });
  scan();
  EXPECT_EQ(told, (std::vector<std::string>{NilA, NilB}));

  LinkDone();
  scan();
  EXPECT_EQ(told, (std::vector<std::string>{NilA, NilB, NilA, NilB}));

  // Turned off while a manager exists.
  LinkSetScanReport(nullptr);
  scan();
  EXPECT_EQ(told.size(), 4u);
  LinkDone();
}

} // namespace
