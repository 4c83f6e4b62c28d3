// The in-process tap on the dialogue log: it sees a link's records without a
// log file, beside one, never holds more than its bound, and turns the log
// off again when the last tap goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "log/LogRecord.h"
#include "log/LogSwitch.h"
#include "log/LogTap.h"
#include "support/TempDir.h"

namespace {

using namespace korlink;

// Runs commands over a simulated NIL: link, or adds bare records, and checks what a TLogTap hands
// out. Ask makes one round trip; KindsOf reduces the records taken to one link's event kinds. The
// log switch outlasts a single test, so a tap or log file left on would upset the LogOn checks of
// the next.
std::string Ask(TKorLink& link, const std::string& command)
{
  link.Command(command, 0);
  // Ten bytes are the whole reply: a carriage return, eight characters such as QM001003, and a
  // carriage return.
  return link.Receive(10, 1000);
}

// Keeps the records' order but leaves out other names and the opening events, so the rest can be
// compared with a fixed list.
std::vector<TLogEv> KindsOf(const std::vector<TLogRecord>& records, const std::string& name)
{
  std::vector<TLogEv> kinds;
  for (const TLogRecord& record : records)
    if (record.Name == name && record.Ev != TLogEv::Open && record.Ev != TLogEv::Opened)
      kinds.push_back(record.Ev);
  return kinds;
}

TEST(LogTapTest, SeesARoundTripWithoutALogFile)
{
  ASSERT_FALSE(LogOn());
  std::vector<TLogRecord> records;
  {
    TLogTap tap(1000);
    EXPECT_TRUE(LogOn());
    std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
    ASSERT_TRUE(link);
    int64_t lost = -1;
    // Emptying the tap here leaves only the round trip below in the next Take.
    tap.Take(lost); // the handshake
    ASSERT_EQ(Ask(*link, "?"), "\rQM001003\r");
    records = tap.Take(lost);
    EXPECT_EQ(lost, 0);
  }
  EXPECT_FALSE(LogOn()) << "the last tap turns the links' records off";
  const std::vector<TLogEv> expected = {TLogEv::Command, TLogEv::Issue, TLogEv::Echo, TLogEv::Reply};
  ASSERT_EQ(KindsOf(records, "NIL:QM001003:SIMULATE:TALVENOR"), expected);
  EXPECT_EQ(records.back().Bytes, "\rQM001003\r");
  EXPECT_EQ(records.back().Pid, ::getpid());
  EXPECT_TRUE(records.back().Ms);
}

TEST(LogTapTest, KeepsItsBoundAndCountsWhatDidNotFit)
{
  TLogTap tap(3);
  TLogRecord record;
  // Records 0 to 9 meet a bound of 3: 0, 1 and 2 stay, the later seven are counted as lost.
  for (int i = 0; i < 10; ++i) {
    record.Count = i;
    LogAdd(TLogRecord(record));
  }
  int64_t lost = 0;
  std::vector<TLogRecord> taken = tap.Take(lost);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].Count, 0);
  EXPECT_EQ(taken[2].Count, 2);
  EXPECT_EQ(lost, 7);
  EXPECT_TRUE(tap.Take(lost).empty());
  EXPECT_EQ(lost, 0) << "lost records are told once";
}

TEST(LogTapTest, TheFileAndTheTapGetTheSameRecords)
{
  const korlink::test::TTempDir dir;
  const std::string path = dir / "dialogue.log";
  LogTo(path);
  std::vector<TLogRecord> tapped;
  {
    TLogTap tap(1000);
    std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
    ASSERT_TRUE(link);
    ASSERT_EQ(Ask(*link, "?"), "\rQM001003\r");
    // Must come before Take, or the file would hold a close record that `tapped` lacks.
    link.reset(); // its close record too
    int64_t lost = 0;
    tapped = tap.Take(lost);
  }
  LogTo("");
  EXPECT_FALSE(LogOn());
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    const std::optional<TLogRecord> record = ParseLogLine(line);
    ASSERT_TRUE(record);
    // Guards the index when the file has more lines; the count after the loop catches fewer.
    ASSERT_LT(lines, tapped.size());
    EXPECT_EQ(ToJsonLine(*record), ToJsonLine(tapped[lines]));
    ++lines;
  }
  EXPECT_EQ(lines, tapped.size());
}

TEST(LogTapTest, TapsComeAndGoWhileLinksLog)
{
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_TRUE(link);
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i)
      Ask(*link, "?");
  });
  for (int round = 0; round < 50; ++round) {
    TLogTap tap(100);
    int64_t lost = 0;
    tap.Take(lost);
  }
  // Ends the asker early if the taps finish first; the join keeps the link alive until its last
  // use.
  stop = true;
  asker.join();
  EXPECT_FALSE(LogOn());
}

} // namespace
