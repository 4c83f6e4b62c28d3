// Links opened and closed one at a time through the C++ entry points: an index
// keeps its meaning while other threads use it, and closing ends the waits on
// the link closed instead of waiting behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorConMan.h"
#include "KorCon/KorLinkApi.h"
#include "platform/Clock.h"
#include "support/ProbeHome.h"
#include "support/UdpPeer.h"

using namespace korlink;
using korlink::test::Hex4;
using korlink::test::TProbeHome;
using korlink::test::TUdpPeer;

namespace {

// Only a hang guard: each wait below ends by a close, not by a time-out.
constexpr auto HangGuard = std::chrono::seconds(60);

class LinkOpenCloseTest : public ::testing::Test {
protected:
  void SetUp() override { LinkInit(); }
  void TearDown() override { LinkDone(); }

  static std::string Identity(int32_t index)
  {
    LinkCommand(index, "?", 0);
    char reply[10];
    if (!LinkReceive(index, reply, sizeof reply, 1000))
      return "(no reply)";
    return std::string(reply + 1, 8);
  }

  TProbeHome FHome;
};

TEST_F(LinkOpenCloseTest, ClosedIndexStaysReservedUntilCloseAll)
{
  EXPECT_EQ(LinkOpen("NIL:"), 0);
  EXPECT_EQ(LinkOpen("NIL:QN000120"), 1);
  LinkClose(0);
  LinkClose(0); // twice is harmless
  char buffer[LinkNameCapacity];
  char byte = 0;
  // Every call on the closed index fails, none reaches link 1.
  EXPECT_THROW(LinkName(0, buffer), EKorLinkClosed);
  EXPECT_THROW(LinkAvailable(0), EKorLinkClosed);
  EXPECT_THROW(LinkCommand(0, "?", 0), EKorLinkClosed);
  EXPECT_THROW(LinkReceive(0, &byte, 1, 10), EKorLinkClosed);
  EXPECT_THROW(LinkFault(0), EKorLinkClosed);
  EXPECT_EQ(Identity(1), "QN000120");
  EXPECT_EQ(LinkAvailable(-1), 2);
  // The closed line opens again, under the next index.
  EXPECT_EQ(LinkOpen("NIL:"), 2);
  EXPECT_EQ(Identity(2), "QM001003");
  EXPECT_EQ(std::string(LinkName(1, buffer)), "NIL:QN000120:SIMULATE:TALVENOR");
  // A scan needs every index free.
  EXPECT_EQ(LinkScan(10), -1);
  LinkCloseAll();
  EXPECT_EQ(LinkAvailable(-1), 0);
  EXPECT_EQ(LinkOpen("NIL:QN000120"), 0);
}

TEST_F(LinkOpenCloseTest, LinesThatOpenNothingSayWhy)
{
  ASSERT_EQ(LinkOpen("NIL:"), 0);
  struct Case {
    const char* Line;
    bool Invalid; // std::invalid_argument, else std::runtime_error
    const char* Words;
  };
  const std::vector<Case> cases{
      {"# a comment", true, "comment"},
      {"", true, "blank"},
      {"TTY:/dev/ttyX:99999999999", true, "above 2147483647"},
      {"nil:qm001003:simulate:talvenor", false, "open already, as link 0"},
      {"TTY:/nonexistent/ttyX", false, "no such port"},
  };
  for (const Case& c : cases) {
    try {
      LinkOpen(c.Line);
      ADD_FAILURE() << c.Line << " opened";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.Invalid) << c.Line << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Words), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.Invalid) << c.Line << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Words), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(LinkAvailable(-1), 1);
  EXPECT_THROW(LinkOpen(nullptr), std::invalid_argument);
}

// Each way of closing ends a read that has no time limit; without that the
// close would wait for ever behind it.
TEST_F(LinkOpenCloseTest, ClosingEndsAWaitWithoutLimit)
{
  const std::vector<std::pair<const char*, void (*)()>> closes{
      {"LinkClose", [] { LinkClose(0); }},
      {"LinkCloseAll", [] { LinkCloseAll(); }},
      {"LinkDone", [] { LinkDone(); }},
  };
  for (const auto& [what, close] : closes) {
    LinkInit();
    ASSERT_EQ(LinkOpen("NIL:"), 0) << what;
    std::promise<void> started;
    auto read = std::async(std::launch::async, [&started] {
      started.set_value();
      char byte = 0;
      return LinkReceive(0, &byte, 1, ForeverMs); // nothing was asked
    });
    // The read is on its way in; should the close come first, the read
    // finds its link closed, which ends it as well.
    started.get_future().wait();
    close();
    ASSERT_EQ(read.wait_for(HangGuard), std::future_status::ready) << what;
    try {
      EXPECT_FALSE(read.get()) << what;
    } catch (const std::exception&) {
      // Closed, or the library ended, before the read began.
    }
    LinkInit(); // after LinkDone
    LinkCloseAll();
  }
}

TEST_F(LinkOpenCloseTest, OpenAndCloseWhileAnotherLinkWaits)
{
  ASSERT_EQ(LinkOpen("NIL:"), 0);
  std::promise<void> started;
  auto read = std::async(std::launch::async, [&started] {
    started.set_value();
    char byte = 0;
    return LinkReceive(0, &byte, 1, ForeverMs);
  });
  started.get_future().wait();
  // Neither waits for link 0's read, which only the close below ends.
  EXPECT_EQ(LinkOpen("NIL:QN000120"), 1);
  EXPECT_EQ(Identity(1), "QN000120");
  LinkClose(1);
  LinkClose(0);
  ASSERT_EQ(read.wait_for(HangGuard), std::future_status::ready);
  EXPECT_FALSE(read.get());
}

// Ending the library while a scan opens silent lines ends their handshakes
// too: each line says its opening ended, instead of waiting out its time-outs
// first (which would hold up an interrupted program's exit for seconds).
TEST_F(LinkOpenCloseTest, EndingTheLibraryEndsTheHandshakesOfLinesOpening)
{
  struct TCase {
    const char* What;
    int32_t Limit; // below the number of lines: one after another
  };
  for (const TCase& c : {TCase{"lines at once", 100}, TCase{"one line after another", 1}}) {
    SCOPED_TRACE(c.What);
    LinkInit();
    const TUdpPeer silent[3];
    std::string probe;
    for (const TUdpPeer& peer : silent)
      probe += "UDP:127.0.0.1:" + Hex4(peer.Port()) + "\n";
    ASSERT_TRUE(LinkLoadProbe(TProbeHome::Write(FHome.Root() / "silent.prb", probe).c_str()));
    std::mutex guard;
    std::vector<std::string> reasons;
    LinkSetScanReport([&](const TScanReport& report) {
      const std::lock_guard lock(guard);
      reasons.push_back(report.Reason);
    });
    auto scan = std::async(std::launch::async, [&c] { return LinkScan(c.Limit); });
    // The first line's handshake is under way.
    ASSERT_FALSE(silent[0].Receive(static_cast<int>(HangGuard / std::chrono::milliseconds(1))).empty());
    LinkDone();
    ASSERT_EQ(scan.wait_for(HangGuard), std::future_status::ready);
    EXPECT_EQ(scan.get(), 0);
    LinkSetScanReport(nullptr);
    const std::lock_guard lock(guard);
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons[0], "opening ended, as the library's use did");
  }
  LinkInit();
}

} // namespace
