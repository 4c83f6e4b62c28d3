// The C++ entry points: what LinkLoadProbe reports, and that errors reach the
// caller as exceptions (the C interface turns the same errors into
// LinkLastError texts; tests/capi checks that side).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkApi.h"
#include "support/ProbeHome.h"

using namespace korlink;
using korlink::test::TProbeHome;

namespace {

class LinkApiTest : public ::testing::Test {
protected:
  void SetUp() override { LinkInit(); }
  void TearDown() override { LinkDone(); }
  TProbeHome FHome;
};

TEST(LinkApiWithoutInit, CallsBeforeLinkInitThrow)
{
  char buffer[LinkNameCapacity];
  EXPECT_THROW(LinkAvailable(-1), std::logic_error);
  EXPECT_THROW(LinkScan(1), std::logic_error);
  EXPECT_THROW(LinkName(0, buffer), std::logic_error);
  EXPECT_THROW(LinkLoadProbe("korvane.prb"), std::logic_error);
  LinkDone(); // nothing to destroy: harmless
}

TEST_F(LinkApiTest, LoadProbeReportsWhetherAFileWasLocated)
{
  TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "NIL:\n");
  TProbeHome::Write(FHome.XdgDir() + "/empty.prb", "");
  struct Step {
    const char* Name;
    bool Result;
  };
  // In order: each step sees what the steps before it left.
  const std::vector<Step> steps{
      {nullptr, false},      // nothing loaded yet
      {"absent.prb", false}, // default lines
      {"korvane.prb", true}, // found
      {nullptr, true},       // loads nothing, keeps the path
      {"", true},            // rereads the same file
      {"empty.prb", false},  // found, but gave no lines
      {nullptr, false},      // the path was cleared
      {"", false},           // nothing to reread
      {"korvane.prb", true},
  };
  for (const auto& step : steps)
    EXPECT_EQ(LinkLoadProbe(step.Name), step.Result) << (step.Name ? step.Name : "(null)");
}

TEST_F(LinkApiTest, ErrorsReachTheCaller)
{
  std::filesystem::create_directories(FHome.XdgDir() + "/dir.prb");
  EXPECT_THROW(LinkLoadProbe("dir.prb"), EKorProbeFile);

  TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "NIL:\n");
  ASSERT_TRUE(LinkLoadProbe("korvane.prb"));
  ASSERT_EQ(LinkScan(100), 1);
  LinkInit(); // keeps the open link
  ASSERT_EQ(LinkAvailable(-1), 1);

  char buffer[8] = "xxxxxxx";
  EXPECT_THROW(LinkName(-1, buffer), std::out_of_range);
  EXPECT_THROW(LinkCommand(-1, "?", 0), std::out_of_range);
  EXPECT_THROW(LinkReceive(-1, buffer, 1, 0), std::out_of_range);
  EXPECT_THROW(LinkCommand(0, nullptr, 0), std::invalid_argument);
  EXPECT_THROW(LinkReceive(0, nullptr, 1, 0), std::invalid_argument);
  EXPECT_EQ(std::string(buffer), "xxxxxxx");

  // Quiet cases: an index not below the count, and a negative size.
  EXPECT_NO_THROW(LinkCommand(1, "?", 0));
  EXPECT_FALSE(LinkReceive(1, buffer, 1, 0));
  EXPECT_FALSE(LinkReceive(-1, buffer, -1, 0));
  EXPECT_EQ(LinkAvailable(1), 0);
  EXPECT_EQ(LinkName(1, buffer), buffer);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(LinkApiTest, ScanAfterInitUsesTheDefaultLines)
{
  EXPECT_EQ(LinkScan(100), 0); // USB ports that are not there
  EXPECT_EQ(LinkAvailable(-1), 0);
  EXPECT_FALSE(LinkLoadProbe(nullptr));
}

} // namespace
