// The dialogue log on its own: records as JSON lines and back, and the file
// writer with its queue, rotation, faults-only mode and write errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/DialogueLog.h"
#include "log/LogClock.h"
#include "log/LogRecord.h"
#include "support/TempDir.h"

namespace {

using namespace korlink;
using korlink::test::TTempDir;
using ::testing::HasSubstr;

// The pid of 42 is a marker the log is expected to replace with its own. The limit of 4096 lets
// the 4000-byte payloads used further down through uncut.
TLogRecord Bytes(TLogEv ev, char dir, const std::string& bytes, const std::string& name = "NIL:QM001003")
{
  TLogRecord record;
  StampLogRecord(record);
  record.Pid = 42;
  record.Link = 0;
  record.Name = name;
  record.Ev = ev;
  SetLogBytes(record, dir, bytes, 4096);
  return record;
}

// A file that cannot be opened gives an empty list, just as an empty one does, so callers may poll
// a path before anything has been written to it.
std::vector<std::string> Lines(const std::string& path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(LogRecord, EveryFieldSurvivesItsLine)
{
  // The length is passed because the first byte is NUL: built from the literal alone, the string
  // would end there and be empty.
  TLogRecord reply = Bytes(TLogEv::Reply, '<', std::string("\x00\xff\x0d", 3));
  // A quarter is exact in binary, so the number read back from the text can be compared with plain
  // equality.
  reply.Ms = 0.25;
  TLogRecord echo = Bytes(TLogEv::Echo, '<', "?x");
  echo.Ok = false;
  echo.Expected = "??";
  echo.Received = "?x";
  TLogRecord timeout;
  StampLogRecord(timeout);
  timeout.Ev = TLogEv::Timeout;
  timeout.Code = "leTimeOut";
  timeout.Error = "no echo within 100 ms (leTimeOut)";
  // This record and the two after it are not stamped, so their times and the fields left alone
  // must come back as the defaults they started with.
  TLogRecord dropped;
  dropped.Ev = TLogEv::Dropped;
  dropped.Dropped = 17;
  TLogRecord discard;
  discard.Ev = TLogEv::Discard;
  discard.Count = 300;
  TLogRecord opened;
  opened.Ev = TLogEv::Opened;
  opened.Identity = "QM001003";

  for (const TLogRecord& record : {reply, echo, timeout, dropped, discard, opened}) {
    const std::string line = ToJsonLine(record);
    SCOPED_TRACE(line);
    // Records are separated by newlines, so a raw one inside a record would split it in two for
    // any reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string error;
    const std::optional<TLogRecord> back = ParseLogLine(line, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->Ev, record.Ev);
    EXPECT_EQ(back->WallUs, record.WallUs);
    EXPECT_EQ(back->Ns, record.Ns);
    EXPECT_EQ(back->Link, record.Link);
    EXPECT_EQ(back->Name, record.Name);
    EXPECT_EQ(back->Dir, record.Dir);
    EXPECT_EQ(back->Bytes, record.Bytes);
    EXPECT_EQ(back->Count, record.Count);
    EXPECT_EQ(back->Ms, record.Ms);
    EXPECT_EQ(back->Ok, record.Ok);
    EXPECT_EQ(back->Expected, record.Expected);
    EXPECT_EQ(back->Received, record.Received);
    EXPECT_EQ(back->Code, record.Code);
    EXPECT_EQ(back->Error, record.Error);
    EXPECT_EQ(back->Dropped, record.Dropped);
    EXPECT_EQ(back->Identity, record.Identity);
  }
}

TEST(LogRecord, BytesAreWrittenExactlyAsHexAndEscapedText)
{
  // The five bytes are 00, ff, 0d, Q (51) and a backslash (5c). In the text, the doubled
  // backslashes are JSON's own escaping: decoded, NUL reads as \x00 and the last byte as a single
  // backslash.
  const std::string line = ToJsonLine(Bytes(TLogEv::Reply, '<', std::string("\x00\xff\x0dQ\\", 5)));
  EXPECT_THAT(line, HasSubstr(R"("hex":"00ff0d515c")"));
  EXPECT_THAT(line, HasSubstr(R"("text":"\\x00\\xff\\x0dQ\\")"));
  EXPECT_THAT(line, HasSubstr(R"("n":5)"));
  EXPECT_THAT(line, HasSubstr(R"("dir":"<")"));
  EXPECT_THAT(line, HasSubstr(R"("v":1)"));
}

TEST(LogRecord, ALongRecordKeepsItsFirstAndLastHalves)
{
  TLogRecord record;
  // With a limit of 4, two bytes are kept from each end: "ab" and "ij". Count stays at the full
  // 10, and Cut is the 10 - 4 = 6 bytes left out of the middle.
  SetLogBytes(record, '>', "abcdefghij", 4);
  EXPECT_EQ(record.Bytes, "abij");
  EXPECT_EQ(record.Count, 10);
  EXPECT_EQ(record.Cut, 6);
  EXPECT_THAT(ToJsonLine(record), HasSubstr(R"("cut":6)"));
  // The same record is filled again on purpose: four bytes just fit the limit, and the Cut of 6
  // from the call before must go back to 0.
  SetLogBytes(record, '>', "abcd", 4);
  EXPECT_EQ(record.Bytes, "abcd");
  EXPECT_EQ(record.Cut, 0);
}

TEST(LogRecord, TimesAreRfc3339WithMicroseconds)
{
  EXPECT_EQ(Rfc3339Us(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(Rfc3339Us(1797343861123456), "2026-12-15T14:11:01.123456Z");
  EXPECT_EQ(ParseRfc3339Us("2026-12-15T14:11:01.123456Z"), 1797343861123456);
  EXPECT_EQ(ParseRfc3339Us("2026-12-15T14:11:01Z"), 1797343861000000);
  // A space may stand for the T and +00:00 for the Z. The fraction is read as a decimal, so .5
  // means 500000 microseconds, not 5.
  EXPECT_EQ(ParseRfc3339Us("2026-12-15 14:11:01.5+00:00"), 1797343861500000);
  // In turn: nothing at all, a date without a time, a thirteenth month, no time zone, and a
  // decimal point with no digits after it.
  for (const char* bad :
       {"", "2026-12-15", "2026-13-15T14:11:01Z", "2026-12-15T14:11:01", "2026-12-15T14:11:01.Z"})
    EXPECT_FALSE(ParseRfc3339Us(bad)) << bad;
}

TEST(LogRecord, LinesThatAreNoRecordSayWhy)
{
  const std::string good = ToJsonLine(Bytes(TLogEv::Issue, '>', "?"));
  struct TCase {
    std::string Line;
    std::string Why;
  };
  // The reasons also pin the order of the checks: the line with version 2 lacks every other field
  // too, yet the version is what gets reported. The hex case has a single digit, which is only
  // half a byte.
  const std::vector<TCase> cases = {
      {"", "not valid JSON"},
      {"{\"v\":1", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"v":2})", "schema version"},
      {R"({"v":1,"ev":"open"})", "no \"t\""},
      {R"({"v":1,"ev":"chat","t":"2026-12-15T14:11:01Z","ns":1,"pid":1,"link":null,"name":""})",
       "unknown \"ev\""},
      {R"({"v":1,"ev":"open","t":"yesterday","ns":1,"pid":1,"link":null,"name":""})", "RFC 3339"},
      {R"({"v":1,"ev":"open","t":"2026-12-15T14:11:01Z","ns":1,"pid":1,"link":"0","name":""})", "\"link\""},
      {R"({"v":1,"ev":"issue","t":"2026-12-15T14:11:01Z","ns":1,"pid":1,"link":0,"name":"","dir":">","hex":"3","n":1})",
       "hex"},
      {R"({"v":1,"ev":"issue","t":"2026-12-15T14:11:01Z","ns":1,"pid":1,"link":0,"name":"","dir":"=","hex":"3f","n":1})",
       "\"dir\""},
  };
  for (const TCase& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseLogLine(c.Line, &error)) << c.Line;
    EXPECT_THAT(error, HasSubstr(c.Why)) << c.Line;
  }
  // An untouched line is accepted, so the refusals above are not those of a parser that refuses
  // everything. This call also shows that the error argument may be left out.
  EXPECT_TRUE(ParseLogLine(good));
}

class DialogueLogTest : public ::testing::Test {
protected:
  TLogSettings Settings() const
  {
    TLogSettings settings;
    settings.Path = FPath;
    return settings;
  }

  // Must stay declared before FPath, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TTempDir FDir;
  std::string FPath = FDir / "dialogue.log";
};

TEST_F(DialogueLogTest, ARecordReachesTheFileWithoutAFlush)
{
  TDialogueLog log(Settings());
  log.Add(Bytes(TLogEv::Issue, '>', "?"));
  // Promised within 100 ms; waited for generously, as the machine may be busy.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Polls instead of calling Flush, since a flush would hide a writer that only moves when asked.
  // The loop ends at the first line seen or after a second.
  while (Lines(FPath).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Lines(FPath).size(), 1u);
  const std::optional<TLogRecord> record = ParseLogLine(Lines(FPath)[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Pid, ::getpid()); // the log's own process, whatever the record said
}

TEST_F(DialogueLogTest, FlushWritesEveryRecordAddedAndTheFileIsAppendedTo)
{
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the log opens it.
  std::ofstream(FPath) << "earlier line\n";
  TDialogueLog log(Settings());
  for (int i = 0; i < 1000; ++i)
    log.Add(Bytes(TLogEv::Reply, '<', std::to_string(i)));
  ASSERT_TRUE(log.Flush(5000));
  const std::vector<std::string> lines = Lines(FPath);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "earlier line");
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(ParseLogLine(lines[static_cast<std::size_t>(i) + 1])->Bytes, std::to_string(i));
}

TEST_F(DialogueLogTest, PastItsSizeTheFileBecomesPathDot1AndANewOneStarts)
{
  TLogSettings settings = Settings();
  // Small enough that 100 records cannot fit in one file, yet large enough for several lines, so
  // the file is rotated more than once.
  settings.MaxFileBytes = 3000;
  TDialogueLog log(settings);
  for (int i = 0; i < 100; ++i) {
    log.Add(Bytes(TLogEv::Reply, '<', "reply " + std::to_string(i)));
    if (i % 10 == 9) {
      ASSERT_TRUE(log.Flush(5000)); // rotation between batches as well as inside one
    }
  }
  ASSERT_TRUE(log.Flush(5000));
  const std::vector<std::string> previous = Lines(FPath + ".1");
  const std::vector<std::string> current = Lines(FPath);
  ASSERT_FALSE(previous.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_LE(std::filesystem::file_size(FPath + ".1"), 3000u);
  EXPECT_LE(std::filesystem::file_size(FPath), 3000u);
  // Only one earlier file is kept: each rotation replaces the previous .1, and the records that
  // were in it are gone.
  EXPECT_FALSE(std::filesystem::exists(FPath + ".2"));
  // The newest records, whole and in order, end the current file.
  EXPECT_EQ(ParseLogLine(current.back())->Bytes, "reply 99");
  // No record may be lost at the boundary. If the current file holds 7 lines, they are replies 93
  // to 99, so the file before it must end with reply 99 - 7 = 92.
  EXPECT_EQ(ParseLogLine(previous.back())->Bytes,
            "reply " + std::to_string(99 - static_cast<int>(current.size())));
}

TEST_F(DialogueLogTest, AFileThatCannotBeOpenedIsAClearError)
{
  // Two ways for an open to fail: the parent directory does not exist, and the path is itself a
  // directory.
  for (const std::string& path : {FDir / "missing-directory/dialogue.log", FDir.Path().string()}) {
    TLogSettings settings;
    settings.Path = path;
    try {
      TDialogueLog log(settings);
      ADD_FAILURE() << path << " opened";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("cannot open the log file " + path + ": "));
    }
  }
}

TEST_F(DialogueLogTest, AWriteErrorStopsLoggingWithOneMessage)
{
  TLogSettings settings;
  // This Linux device can be opened, but each write to it fails with "no space left", so the error
  // comes from the writer and not from the constructor.
  settings.Path = "/dev/full";
  ::testing::internal::CaptureStderr();
  {
    TDialogueLog log(settings);
    log.Add(Bytes(TLogEv::Issue, '>', "?"));
    // True although nothing could be written: after a failure no record is left waiting, so a
    // flush has nothing to wait for. Failed() is what tells the two apart.
    EXPECT_TRUE(log.Flush(5000));
    EXPECT_TRUE(log.Failed());
    log.Add(Bytes(TLogEv::Issue, '>', "?"));
    EXPECT_TRUE(log.Flush(5000));
  }
  // Taken after the block, so that anything printed while the log is destroyed is captured as
  // well. The exact comparison then proves that the second Add brought no second message.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "korlink: dialogue log /dev/full: No space left on device; logging stopped\n");
}

TEST_F(DialogueLogTest, FaultsOnlyWritesNothingOnAGoodDayAndTheContextOfAFailure)
{
  TLogSettings settings = Settings();
  settings.FaultsOnly = true;
  TDialogueLog log(settings);
  for (int i = 0; i < 200; ++i)
    log.Add(Bytes(TLogEv::Reply, '<', "good", "NIL:GOOD"));
  TLogRecord close = Bytes(TLogEv::Close, 0, "", "NIL:GOOD");
  close.Dir = 0;
  // An ordinary close is not a fault, so it must not bring out the 200 good replies before it.
  log.Add(close);
  ASSERT_TRUE(log.Flush(5000));
  EXPECT_TRUE(Lines(FPath).empty());

  for (int i = 0; i < 100; ++i) {
    log.Add(Bytes(TLogEv::Reply, '<', "bad " + std::to_string(i), "NIL:BAD"));
    // Both share link 0 and differ only in name. Were the context kept in common, these records
    // would take up half of it and only 32 of the "bad" ones would be left.
    log.Add(Bytes(TLogEv::Reply, '<', "other", "NIL:OTHER"));
  }
  TLogRecord timeout = Bytes(TLogEv::Timeout, 0, "", "NIL:BAD");
  timeout.Dir = 0;
  timeout.Code = "leTimeOut";
  log.Add(timeout);
  TLogRecord mismatch = Bytes(TLogEv::Echo, '<', "?x", "NIL:BAD");
  mismatch.Ok = false;
  log.Add(mismatch);
  ASSERT_TRUE(log.Flush(5000));
  const std::vector<std::string> lines = Lines(FPath);
  // The context of 64, the timeout and the mismatch make 66 lines. The context is used up by the
  // first fault, so the second one does not repeat it.
  ASSERT_EQ(lines.size(), TDialogueLog::FaultContext + 2);
  EXPECT_EQ(ParseLogLine(lines.front())->Bytes, "bad 36"); // the last 64 of 100
  EXPECT_EQ(ParseLogLine(lines[TDialogueLog::FaultContext - 1])->Bytes, "bad 99");
  EXPECT_EQ(ParseLogLine(lines[TDialogueLog::FaultContext])->Ev, TLogEv::Timeout);
  EXPECT_EQ(ParseLogLine(lines.back())->Ev, TLogEv::Echo); // right after: no context left
}

TEST_F(DialogueLogTest, AStuckFileNeverHoldsTheCallerAndWhatDidNotFitIsCounted)
{
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  TLogSettings settings;
  settings.Path = "/dev/fd/" + std::to_string(ends[1]);
  settings.QueueBytes = 256 * 1024;
  std::string written;
  std::thread reader;
  // More than the queue, the one batch the writer may hold and the pipe can
  // take together, however early or late the writer starts: some must be
  // dropped.
  const std::string big(4000, 'x');
  constexpr int64_t PipeBytes = 64 * 1024;
  // Comes to (2 * 262144 + 65536) / 4000 = 147, plus 100, so 247 records. Only the payload is
  // counted, though a line holds it as both hex and text, which errs towards too many.
  const int Added =
      static_cast<int>((2 * settings.QueueBytes + PipeBytes) / static_cast<int64_t>(big.size())) + 100;
  {
    TDialogueLog log(settings);
    ::close(ends[1]); // the log holds its own descriptor
    // Nobody reads yet: the writer blocks on a full pipe, and the queue fills.
    for (int i = 0; i < Added; ++i)
      log.Add(Bytes(TLogEv::Reply, '<', big));
    // Must start before the block ends: the log's destructor then finds the pipe being drained and
    // can write out what its queue still holds.
    reader = std::thread([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<std::size_t>(n));
    });
  }
  // Joined only after the log is gone. The reader ends when the last write end closes, so a join
  // inside the block would wait for ever.
  reader.join();
  ::close(ends[0]);
  int64_t kept = 0;
  int64_t dropped = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::optional<TLogRecord> record =
        ParseLogLine(std::string_view(written).substr(start, end - start));
    ASSERT_TRUE(record);
    // One such record can stand for many lost ones, so its number is added up and the record
    // itself is not counted as kept.
    if (record->Ev == TLogEv::Dropped)
      dropped += record->Dropped;
    else
      ++kept;
  }
  // Nothing follows the last newline, so the output does not end in half a record.
  EXPECT_EQ(start, written.size());
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, Added);
}

// Reads the pipe slowly, as a slow disk takes a file, until it is closed.
std::thread SlowReader(int fd, std::string& into)
{
  // The string is held by reference: the caller must keep it alive, and leave it alone, until the
  // thread has been joined.
  return std::thread([fd, &into] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      into.append(buffer, static_cast<std::size_t>(n));
      // At 4096 bytes per 5 ms, 1.4 MB takes some 350 reads, or about 1.7 seconds: well past the
      // 500 ms that the flush below is given.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

std::size_t LineCount(const std::string& text)
{
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(DialogueLogTest, AFlushWaitsForAWriterThatMovesAndGivesUpOnOneThatIsStuck)
{
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  TLogSettings settings;
  settings.Path = "/dev/fd/" + std::to_string(ends[1]);
  constexpr int Added = 120; // about 1.4 MB of lines: far more than the pipe holds
  std::string written;
  std::thread reader;
  {
    TDialogueLog log(settings);
    ::close(ends[1]);
    for (int i = 0; i < Added; ++i)
      log.Add(Bytes(TLogEv::Reply, '<', std::string(4000, 'x')));

    // Nobody reads: the writer cannot move, and the flush says what is left.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(log.Flush(200));
    // The count is matched as a pattern because it depends on how much the pipe and the writer
    // took before they stalled.
    EXPECT_THAT(
        ::testing::internal::GetCapturedStderr(),
        ::testing::MatchesRegex("korlink: dialogue log " + settings.Path +
                                ": its writer has not moved for 200 ms; [0-9]+ records are not in it yet\n"));
    // A flush that gives up does not end the logging: the records stay queued, and the next flush
    // can still deliver them.
    EXPECT_FALSE(log.Failed());

    // Read slowly: the whole takes far longer than the stall limit, yet the
    // writer moves all the while, so the flush waits for all of it.
    reader = SlowReader(ends[0], written);
    EXPECT_TRUE(log.Flush(500));
  }
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(LineCount(written), static_cast<std::size_t>(Added));
}

TEST_F(DialogueLogTest, PipesThatNobodyReadsNeitherHoldNorEndTheProgram)
{
  // A FIFO without a reader: a clear error at once, not an open that waits.
  const std::string fifo = FDir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TLogSettings settings;
  settings.Path = fifo;
  EXPECT_THROW(TDialogueLog{settings}, std::runtime_error);

  struct TCase {
    bool ReaderGone; // closed: the write fails; open but idle: the pipe fills
    std::string Message;
  };
  for (const TCase& c : {TCase{true, "Broken pipe"}, TCase{false, "nobody reads it"}}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    settings.Path = "/dev/fd/" + std::to_string(ends[1]);
    ::testing::internal::CaptureStderr();
    {
      TDialogueLog log(settings);
      ::close(ends[1]);
      // Closed before the first record, so the write meets a pipe with no reader. By default that
      // raises SIGPIPE, which would end the whole test program if the log let it.
      if (c.ReaderGone)
        ::close(ends[0]);
      for (int i = 0; i < 100; ++i)
        log.Add(Bytes(TLogEv::Reply, '<', std::string(4000, 'x')));
      // The idle pipe is not flushed here: that flush would give up with a message of its own, and
      // the exact comparison below expects a single one.
      if (c.ReaderGone) {
        EXPECT_TRUE(log.Flush(5000));
        EXPECT_TRUE(log.Failed());
      }
    } // stopping gives up on a full pipe after a bounded wait
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korlink: dialogue log " + settings.Path + ": " + c.Message + "; logging stopped\n");
    // In the other case this end is closed already, and a second close could hit an unrelated file
    // that has since been given the same number.
    if (!c.ReaderGone)
      ::close(ends[0]);
  }
}

} // namespace
