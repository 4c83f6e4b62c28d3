// korlink::LinkFault: what went wrong on one link, told once, and only for
// that link; the link works on afterwards.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "KorCon/KorLinkApi.h"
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
}

} // namespace
