// korlink::LinkFault: what went wrong on one link, told once, and only for
// that link; the link works on afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorLinkApi.h"
#include "engine/KorFault.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace {

using namespace korlink;
using korlink::test::TProbeHome;

class LinkFaultTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "NIL:\nNIL: :SERIAL02\n");
    LinkInit();
    ASSERT_TRUE(LinkLoadProbe("korvane.prb"));
    ASSERT_EQ(LinkScan(100), 2);
  }
  void TearDown() override { LinkDone(); }

  TProbeHome FHome;
};

TEST_F(LinkFaultTest, EachFaultIsToldOnceForItsOwnLink)
{
  EXPECT_EQ(LinkFault(0), "");
  EXPECT_EQ(LinkFault(1), "");

  // A simulated instrument has nothing behind its command pipe: the byte a
  // cascaded device would add after the echo never comes.
  LinkCommand(1, "?", 1);
  char byte = 0;
  EXPECT_FALSE(LinkReceive(1, &byte, 1, 50)); // returns once the link has given up
  const std::string fault = LinkFault(1);
  EXPECT_EQ(fault.rfind("no echo within ", 0), 0u) << fault;
  EXPECT_NE(fault.find("(leTimeOut)"), std::string::npos) << fault;
  EXPECT_EQ(LinkFault(1), "");
  EXPECT_EQ(LinkFault(0), "");

  // The link works on, and a command with its reply is no fault.
  LinkCommand(1, "?", 0);
  char reply[10];
  ASSERT_TRUE(LinkReceive(1, reply, 10, 0));
  EXPECT_EQ(std::string(reply + 1, 8), "QM001003");
  EXPECT_EQ(LinkFault(1), "");
}

TEST_F(LinkFaultTest, IndicesOutsideTheListAreHandledAsTheOtherCallsHandleThem)
{
  EXPECT_EQ(LinkFault(2), "");
  EXPECT_THROW(LinkFault(-1), std::out_of_range);
  EXPECT_EQ(LinkFaults(2), "[]");
  EXPECT_THROW(LinkFaults(-1), std::out_of_range);
}

TEST_F(LinkFaultTest, FaultsComeWithTheirCodesFromTheListLinkFaultTakesFrom)
{
  EXPECT_EQ(LinkFaults(1), "[]");
  LinkCommand(1, "?", 1);
  char byte = 0;
  EXPECT_FALSE(LinkReceive(1, &byte, 1, 50));
  const nlohmann::json faults = nlohmann::json::parse(LinkFaults(1));
  ASSERT_EQ(faults.size(), 1u) << faults;
  EXPECT_EQ(faults[0]["code"], 1);
  EXPECT_EQ(faults[0]["name"], "leTimeOut");
  EXPECT_EQ(faults[0]["words"].get<std::string>().rfind("no echo within ", 0), 0u) << faults;
  // Taken by LinkFaults, so LinkFault has nothing left to tell.
  EXPECT_EQ(LinkFault(1), "");
  EXPECT_EQ(LinkFaults(1), "[]");
}

TEST(LinkFaultsHangUp, ABrokenLinkReportsItsCodeAtEveryCall)
{
  TProbeHome home;
  korlink::test::TPtySim sim({"--exit-after", "5000"});
  TProbeHome::Write(home.XdgDir() + "/korvane.prb", "TTY:" + sim.Slave() + "\n");
  LinkInit();
  ASSERT_TRUE(LinkLoadProbe("korvane.prb"));
  ASSERT_EQ(LinkScan(100), 1);
  LinkCommand(0, std::string(6000, 'X').c_str(), 0);
  char byte = 0;
  EXPECT_FALSE(LinkReceive(0, &byte, 1, 50));
  for (int call = 0; call < 2; ++call) {
    const nlohmann::json faults = nlohmann::json::parse(LinkFaults(0));
    ASSERT_FALSE(faults.empty()) << call;
    EXPECT_EQ(faults.back()["code"], 7) << faults;
    EXPECT_EQ(faults.back()["name"], "leBroken") << faults;
  }
  EXPECT_EQ(LinkFault(0), "instrument hung up (leBroken)");
  LinkDone();
}

// The list keeps the last few and counts the rest, so a link nobody asks
// about does not grow.
TEST(FaultList, KeepsTheNewestAndCountsTheOthers)
{
  const struct {
    std::size_t noted;
    std::size_t taken;
    std::string first;
  } cases[] = {
      {0, 0, ""},
      {1, 1, "fault 0 (leTimeOut)"},
      {TKorFaultList::Capacity, TKorFaultList::Capacity, "fault 0 (leTimeOut)"},
      {TKorFaultList::Capacity + 3, TKorFaultList::Capacity + 1, "3 earlier faults not kept (leTimeOut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noted);
    TKorFaultList list;
    for (std::size_t i = 0; i < c.noted; ++i)
      list.Note({i % 2 == 0 ? leTimeOut : leProtocol, "fault " + std::to_string(i)});
    const std::vector<TKorFault> taken = list.Take();
    ASSERT_EQ(taken.size(), c.taken);
    if (!taken.empty()) {
      EXPECT_EQ(FaultText(taken.front()), c.first);
      EXPECT_EQ(taken.back().Words, "fault " + std::to_string(c.noted - 1));
    }
    EXPECT_TRUE(list.Take().empty());
  }
}

TEST(FaultList, TextIsWordsThenCodeAndSeveralAreJoinedBySemicolons)
{
  EXPECT_EQ(FaultsText({}), "");
  EXPECT_EQ(FaultsText({{leBroken, "instrument hung up"},
                        {leProtocol, "echo did not match, 3 queued bytes discarded"}}),
            "instrument hung up (leBroken); echo did not match, 3 queued bytes discarded (leProtocol)");
}

} // namespace
