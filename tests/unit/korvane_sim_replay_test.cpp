// korvane-sim --replay: a dialogue recorded from one instrument answers, on a
// pty and over UDP, as that instrument did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "log/LogSwitch.h"
#include "serial_fixture.h"
#include "support/RunProgram.h"

namespace {

using namespace korlink;
using korlink::test::TTempDir;
using serialtest::TSim;
using ::testing::HasSubstr;

std::string Ask(TKorLink& link, const std::string& command, int32_t length)
{
  link.Command(command, 0);
  return link.Receive(length, 0);
}

class ReplayTest : public serialtest::TSimTest {
protected:
  // Records a dialogue with korvane-sim --id QM004242 on a pty, a scan's
  // handshake and the commands of Dialogue included.
  void Record()
  {
    LogTo(FLog);
    {
      TSim original({"--id", "QM004242"});
      std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + original.Slave()));
      ASSERT_TRUE(link);
      FOriginalIdent = link->ReadIdent();
      FOriginalName = link->Name();
      for (const auto& [command, length] : Dialogue)
        FOriginal.push_back(Ask(*link, command, length));
    }
    LogTo("");
  }

  // Plays the recorded dialogue against `link` and compares.
  void Replay(TKorLink& link)
  {
    EXPECT_EQ(link.Identify(0), "QM004242");
    EXPECT_EQ(link.ReadIdent(), FOriginalIdent);
    for (std::size_t i = 0; i < Dialogue.size(); ++i)
      EXPECT_EQ(Ask(link, Dialogue[i].first, Dialogue[i].second), FOriginal[i]) << Dialogue[i].first;
    // Never recorded: echoed, so the link stays sound, and not answered.
    EXPECT_EQ(Ask(link, "[11]@[01]sr", 4), "");
    EXPECT_EQ(FaultsText(link.TakeFaults()), "");
    EXPECT_EQ(Ask(link, "?", 10), "\rQM004242\r");
  }

  const std::vector<std::pair<std::string, int32_t>> Dialogue = {
      {"?", 10}, {"[11]@[f0]sr", 4}, {"[11]@[f0]s[10]@[5a]sw", 4}, {"[11]@[f0]sr", 4}, {"?", 10}};
  TTempDir FDir;
  std::string FLog = FDir / "recorded.log";
  std::string FOriginalIdent;
  std::string FOriginalName;
  std::vector<std::string> FOriginal;
  serialtest::TLockDir FLocks;
};

TEST_F(ReplayTest, AReplayedPtyAnswersAsTheOriginalDid)
{
  Record();
  ASSERT_EQ(FOriginal[1], "\rff\r");
  ASSERT_EQ(FOriginal[2], "\r5a\r");
  ASSERT_EQ(FOriginal[3], "\r5a\r"); // the same command, answered otherwise: replayed in order
  TSim replayed({"--replay", FLog});
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + replayed.Slave()));
  ASSERT_TRUE(link);
  Replay(*link);
}

TEST_F(ReplayTest, AReplayOverUdp)
{
  Record();
  korlink::test::TUdpSim replayed(
      {"--udp", "127.0.0.1:0", "--replay", FLog, "--replay-link", FOriginalName, "-v"});
  ASSERT_NE(replayed.Port(), 0);
  char port[8];
  std::snprintf(port, sizeof port, "%04X", replayed.Port());
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec(std::string("UDP:127.0.0.1:") + port));
  ASSERT_TRUE(link);
  Replay(*link);
  EXPECT_THAT(replayed.Errors(), HasSubstr("the log never saw [11]@[01]sr: echoed, not answered"));
}

TEST_F(ReplayTest, TheShippedExampleLogServesItsInstrument)
{
  TSim replayed({"--replay", KORLINK_SOURCE_DIR "/examples/dialogue/pty-scan-and-query.log"});
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("TTY:" + replayed.Slave()));
  ASSERT_TRUE(link);
  EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
}

TEST_F(ReplayTest, ALogWithoutTheDialogueIsAnError)
{
  std::ofstream(FLog) << "not a record\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--pty", "--replay", FLog}, {"--pty", "--replay", FDir / "missing.log"}}) {
    const korlink::test::TProgramRun run = korlink::test::RunProgram(KORVANE_SIM_PATH, args);
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Out, ""); // no pty announced
    EXPECT_THAT(run.Err, HasSubstr("korvane-sim: error: "));
  }
}

} // namespace
