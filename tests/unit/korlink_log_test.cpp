// korlink log: the records for people, filters, JSON passed through, lines
// that are no record, following a growing (and rotated) file, and the packet
// capture as tshark reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/LogRecord.h"
#include "support/KorvaneSim.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using namespace korlink;
using korlink::test::RunProgram;
using korlink::test::TProgramRun;
using korlink::test::TTempDir;
using ::testing::HasSubstr;

// Checks the log command of the built korlink tool against nine records whose times and contents
// are fixed here. DialogueLines builds them through Record and turns each into one JSON line; the
// fixture writes those lines to a file before each test, and the tests run the tool on it and
// compare its output and exit status. Tests pick records by their index in FLines, so a record
// added or moved in DialogueLines shifts the numbers they expect.
constexpr int64_t Start = 1797343861000000; // 2026-12-15T14:11:01Z

// One offset sets both times: 280 gives Start + 280 in WallUs and 280000 in Ns. With the default
// dir of 0 the record gets no bytes, as open and timeout records need.
TLogRecord Record(int64_t offsetUs, std::optional<int32_t> link, const std::string& name, TLogEv ev,
                  char dir = 0, const std::string& bytes = "")
{
  TLogRecord record;
  record.WallUs = Start + offsetUs;
  record.Ns = 1000 * offsetUs;
  record.Pid = 7;
  record.Link = link;
  record.Name = name;
  record.Ev = ev;
  if (dir != 0)
    SetLogBytes(record, dir, bytes, 4096);
  return record;
}

// Two links: A answers `?`; B's echo comes back wrong, then a reply times out.
std::vector<std::string> DialogueLines()
{
  // Indices 0 to 5 are NIL:A and 6 to 8 are NIL:B. Record 0 has a name but no link number, so a
  // filter on link 0 starts at record 1.
  std::vector<TLogRecord> records;
  records.push_back(Record(0, std::nullopt, "NIL:A", TLogEv::Open));
  records.push_back(Record(10, 0, "NIL:A", TLogEv::Opened));
  records.push_back(Record(20, 0, "NIL:A", TLogEv::Command, '>', "?"));
  records.push_back(Record(30, 0, "NIL:A", TLogEv::Issue, '>', "?"));
  TLogRecord echo = Record(40, 0, "NIL:A", TLogEv::Echo, '<', "?");
  echo.Ok = true;
  records.push_back(echo);
  // The length 6 is spelled out because the reply holds a zero byte; built from the literal alone,
  // the string would end after "QM".
  TLogRecord reply = Record(280, 0, "NIL:A", TLogEv::Reply, '<', std::string("\rQM\x00\xff\r", 6));
  // Matches the offsets: issued at 30 us, answered at 280 us, so 250 us or 0.25 ms.
  reply.Ms = 0.25;
  records.push_back(reply);
  records.push_back(Record(1000000, 1, "NIL:B", TLogEv::Issue, '>', "?"));
  TLogRecord wrong = Record(1000010, 1, "NIL:B", TLogEv::Echo, '<', "\x7f");
  wrong.Ok = false;
  wrong.Expected = "?";
  wrong.Received = "\x7f";
  records.push_back(wrong);
  TLogRecord timeout = Record(2000000, 1, "NIL:B", TLogEv::Timeout);
  timeout.Code = "leTimeOut";
  timeout.Error = "no reply within 50 ms (leTimeOut)";
  records.push_back(timeout);
  std::vector<std::string> lines;
  for (const TLogRecord& record : records)
    lines.push_back(ToJsonLine(record));
  return lines;
}

// A last line counts with or without its line end, so comparisons through this function cannot
// tell the two apart. Empty text gives an empty vector, which the filter case that matches nothing
// relies on.
std::vector<std::string> LinesOf(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class KorlinkLogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORLINK_PATH
    GTEST_SKIP() << "korlink was not built";
#endif
    // The stream closes when SetUp returns, so the whole file is on disk before a test starts the
    // tool.
    std::ofstream out(FLog);
    for (const std::string& line : FLines)
      out << line << '\n';
  }

  static TProgramRun Run(const std::vector<std::string>& args)
  {
#ifdef KORLINK_PATH
    return RunProgram(KORLINK_PATH, args);
#else
    return {};
#endif
  }

  TTempDir FDir;
  // Built from FDir, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string FLog = FDir / "dialogue.log";
  std::vector<std::string> FLines = DialogueLines();
};

TEST_F(KorlinkLogTest, RecordsForPeople)
{
  const TProgramRun run = Run({"log", FLog});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const std::vector<std::string> lines = LinesOf(run.Out);
  ASSERT_EQ(lines.size(), FLines.size());
  // A record without a link number shows "-" in the brackets.
  EXPECT_EQ(lines[0], "2026-12-15T14:11:01.000000Z [-] NIL:A open");
  EXPECT_EQ(lines[3], "2026-12-15T14:11:01.000030Z [0] NIL:A issue > ? | 3f");
  EXPECT_EQ(lines[4], "2026-12-15T14:11:01.000040Z [0] NIL:A echo < ? | 3f ok");
  // Bytes appear twice, as text with unprintable ones escaped and then as plain hex, so the zero
  // byte reads \x00 on the left and 00 on the right.
  EXPECT_EQ(lines[5],
            "2026-12-15T14:11:01.000280Z [0] NIL:A reply < \\x0dQM\\x00\\xff\\x0d | 0d514d00ff0d (0.250 ms)");
  EXPECT_EQ(lines[7],
            "2026-12-15T14:11:02.000010Z [1] NIL:B echo < \\x7f | 7f MISMATCH: expected ? received \\x7f");
  EXPECT_EQ(lines[8], "2026-12-15T14:11:03.000000Z [1] NIL:B timeout: no reply within 50 ms (leTimeOut)");
}

TEST_F(KorlinkLogTest, FiltersAndJsonPassTheirRecordsThroughUnchanged)
{
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::size_t> Lines; // of FLines
  };
  // Both time bounds are inclusive: record 6 lies exactly on the --since time and record 3 exactly
  // on the --until time. A link matches by number or by name in any letter case, events may be
  // listed with commas or by repeating --ev, and different filters must all hold. A filter that
  // matches nothing still exits with 0.
  const std::vector<TCase> cases = {
      {{"--link", "0"}, {1, 2, 3, 4, 5}},
      {{"--link", "nil:b"}, {6, 7, 8}},
      {{"--ev", "issue,reply"}, {3, 5, 6}},
      {{"--ev", "echo", "--ev", "timeout"}, {4, 7, 8}},
      {{"--since", "2026-12-15T14:11:02Z"}, {6, 7, 8}},
      {{"--until", "2026-12-15T14:11:01.000030Z"}, {0, 1, 2, 3}},
      {{"--link", "NIL:A", "--ev", "reply", "--since", "2026-12-15T14:11:01.0001Z"}, {5}},
      {{"--link", "2"}, {}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args{"log", FLog, "--json"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramRun run = Run(args);
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    EXPECT_EQ(run.Exit, 0) << run.Err;
    std::vector<std::string> expected;
    for (std::size_t i : c.Lines)
      expected.push_back(FLines[i]);
    // Compared with the very lines written to the file, so a tool that reordered or reformatted
    // the JSON fields would fail here.
    EXPECT_EQ(LinesOf(run.Out), expected);
  }
}

TEST_F(KorlinkLogTest, ALineThatIsNoRecordIsToldWithItsNumberAndPassedOver)
{
  {
    std::ofstream out(FLog);
    out << FLines[0] << "\n{\"v\":1,\n"
        << FLines[1] << std::string("\nnot json\0at all\n", 17) << FLines[2]; // no line end
  }
  const TProgramRun run = Run({"log", FLog, "--json"});
  // Bad lines turn the exit status to 1 even though every good record is still printed.
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(LinesOf(run.Out), (std::vector<std::string>{FLines[0], FLines[1], FLines[2]}));
  EXPECT_THAT(run.Err, HasSubstr("korlink: " + FLog + ":2: not valid JSON"));
  EXPECT_THAT(run.Err, HasSubstr("korlink: " + FLog + ":4: not valid JSON"));
  EXPECT_THAT(run.Err, HasSubstr("korlink: 2 lines were no record"));
}

TEST_F(KorlinkLogTest, UsageErrors)
{
  for (const std::vector<std::string>& args : {std::vector<std::string>{"log", FLog, "--ev", "chat"},
                                               {"log", FLog, "--since", "yesterday"},
                                               {"log", FDir / "missing.log"},
                                               {"log", FLog, "--follow", "--pcapng", FDir / "x.pcapng"}}) {
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Exit, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(run.Err, HasSubstr("korlink: ")) << ::testing::PrintToString(args);
  }
}

TEST_F(KorlinkLogTest, FollowingShowsRecordsAsTheFileGrowsAndAfterItIsRotated)
{
#ifdef KORLINK_PATH
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  korlink::test::TFd readEnd(out[0]);
  std::unique_ptr<korlink::test::TChildProcess> follower;
  {
    // Confined to this block so that the parent gives up its write end once the follower has
    // started. If the parent kept it, a follower that died would never show as end of file, and
    // each wait would run its full 10 s.
    korlink::test::TFd writeEnd(out[1]);
    follower = std::make_unique<korlink::test::TChildProcess>(
        std::vector<std::string>{KORLINK_PATH, "log", FLog, "--follow", "--json"}, writeEnd.Get());
  }
  std::string seen;
  // Reads until `line` has been printed, for at most 10 s.
  const auto waitFor = [&](const std::string& line) {
    // `seen` is kept across reads and across calls, so a line split between two reads, or one that
    // arrived together with an earlier line, is still found. Polling in steps of 100 ms lets the
    // deadline be checked while nothing arrives.
    for (int64_t end = NowMs() + 10000; seen.find(line) == std::string::npos && NowMs() < end;) {
      pollfd fd{readEnd.Get(), POLLIN, 0};
      char buffer[4096];
      if (::poll(&fd, 1, 100) > 0) {
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n <= 0)
          break;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return seen.find(line) != std::string::npos;
  };
  // Waiting for the last line already in the file proves the follower has caught up, so the next
  // record can reach it only by following.
  EXPECT_TRUE(waitFor(FLines.back()));
  const std::string grown = ToJsonLine(Record(3000000, 1, "NIL:B", TLogEv::Close));
  // The temporary stream closes at the end of the statement, which flushes the line to the file.
  std::ofstream(FLog, std::ios::app) << grown << '\n';
  EXPECT_TRUE(waitFor(grown));
  // Renamed only after `grown` was seen. The new file has the old name, so the follower must
  // notice that the name now leads to another file.
  std::filesystem::rename(FLog, FLog + ".1");
  const std::string rotated = ToJsonLine(Record(4000000, std::nullopt, "NIL:C", TLogEv::Open));
  std::ofstream(FLog) << rotated << '\n';
  EXPECT_TRUE(waitFor(rotated));
  // An interrupt is the normal way to end following, so it counts as success.
  EXPECT_EQ(follower->Stop(SIGINT), 0);
#endif
}

TEST_F(KorlinkLogTest, ThePacketCaptureReadsBackWithTshark)
{
  if (::access("/usr/bin/tshark", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  const std::string capture = FDir / "dialogue.pcapng";
  const TProgramRun made = Run({"log", FLog, "--pcapng", capture});
  ASSERT_EQ(made.Exit, 0) << made.Err;
  EXPECT_EQ(made.Out, "");
  // The options print every occurrence of a field, joined by ";", since one packet can carry
  // several comments.
  const TProgramRun read =
      RunProgram("/usr/bin/tshark",
                 {"-r", capture, "-T", "fields", "-e", "frame.interface_name", "-e", "frame.p2p_dir", "-e",
                  "frame.len", "-e", "frame.comment", "-E", "occurrence=a", "-E", "aggregator=;"});
  ASSERT_EQ(read.Exit, 0) << read.Err;
  // Nine records become three packets: the bytes issued on each link and the one reply. Echo
  // results and the timeout become comments on the issued packet, so NIL:B's single packet has
  // two. Direction 0 is sent and 1 is received.
  EXPECT_EQ(LinesOf(read.Out),
            (std::vector<std::string>{"NIL:A\t0\t1\techo ok", "NIL:A\t1\t6\treply after 0.250000 ms",
                                      "NIL:B\t0\t1\techo mismatch: expected 3f, received 7f;timeout: no "
                                      "reply within 50 ms (leTimeOut)"}));
}

} // namespace
