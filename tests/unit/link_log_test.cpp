// The dialogue log as links write it, on real peers: a simulated instrument
// in process (NIL), korvane-sim on a pseudo-terminal and over loopback UDP,
// and a pseudo-terminal the test answers itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KorCon/KorLinkApi.h"
#include "korlink.h"
#include "log/LogRecord.h"
#include "log/LogSwitch.h"
#include "serial_fixture.h"

namespace {

using namespace korlink;
using korlink::test::TEnvVar;
using korlink::test::TProbeHome;
using korlink::test::TTempDir;
using serialtest::TPty;
using serialtest::TSim;
using ::testing::HasSubstr;

// Formats a port the way the UDP link line below takes it: four upper-case hex digits, padded with
// zeros. The mask keeps the value within 16 bits, so 4660 gives "1234" and the text with its
// terminator fits the buffer.
std::string Hex4(unsigned value)
{
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

// SetUp sends the log to a file in the test's own temporary directory. TearDown points it away
// again while that directory still exists, because the members are destroyed only after TearDown
// has run.
class LinkLogTest : public serialtest::TSimTest {
protected:
  void SetUp() override { LogTo(FPath); }
  void TearDown() override { LogTo(""); }

  // Every record written so far; each line must be one.
  std::vector<TLogRecord> Records()
  {
    // The flush has to come before the file is opened for reading, or records still on their way
    // to it would be missed.
    LogFlush();
    std::vector<TLogRecord> records;
    std::ifstream in(FPath);
    for (std::string line; std::getline(in, line);) {
      std::string error;
      std::optional<TLogRecord> record = ParseLogLine(line, &error);
      // A line that does not parse fails the test without ending the loop. It is left out of the
      // result and the remaining lines are still checked, so one run shows all the bad lines.
      EXPECT_TRUE(record) << error << ": " << line;
      if (record)
        records.push_back(std::move(*record));
    }
    return records;
  }

  // The records of `ev` with the given name.
  std::vector<TLogRecord> Of(TLogEv ev, const std::string& name)
  {
    std::vector<TLogRecord> found;
    // Records() builds a new vector that lives as long as the loop, so its elements can be moved
    // out instead of copied.
    for (TLogRecord& record : Records())
      if (record.Ev == ev && record.Name == name)
        found.push_back(std::move(record));
    return found;
  }

  // The records of `name` from its last command `command` on, at most `count`.
  std::vector<TLogRecord> LastFrom(const std::string& name, const std::string& command, std::size_t count)
  {
    std::vector<TLogRecord> mine;
    for (TLogRecord& record : Records())
      if (record.Name == name)
        mine.push_back(std::move(record));
    // Searches backwards, because the handshake may have sent the same command earlier. The index
    // is tested before it is decremented, so element 0 is still visited and an empty list ends the
    // loop at once. The end is clamped: with seven records, a match at index 5 and a count of 4,
    // the result holds only records 5 and 6. Callers therefore check the size before they index.
    for (std::size_t i = mine.size(); i-- > 0;)
      if (mine[i].Ev == TLogEv::Command && mine[i].Bytes == command)
        return {mine.begin() + static_cast<long>(i),
                mine.begin() + static_cast<long>(std::min(mine.size(), i + count))};
    return {};
  }

  // Checks the records of one `?` round trip whose identity is QM001003.
  static void ExpectRoundTrip(const std::vector<TLogRecord>& trip, const std::string& name)
  {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The size check
    // protects the indexing below.
    ASSERT_EQ(trip.size(), 4u);
    for (const TLogRecord& record : trip) {
      EXPECT_EQ(record.Name, name);
      EXPECT_EQ(record.Pid, ::getpid());
      EXPECT_GT(record.WallUs, 0);
    }
    EXPECT_EQ(trip[0].Ev, TLogEv::Command);
    EXPECT_EQ(trip[0].Dir, '>');
    EXPECT_EQ(trip[1].Ev, TLogEv::Issue);
    EXPECT_EQ(trip[1].Dir, '>');
    EXPECT_EQ(trip[1].Bytes, "?");
    EXPECT_EQ(trip[1].Count, 1);
    EXPECT_EQ(trip[2].Ev, TLogEv::Echo);
    EXPECT_EQ(trip[2].Dir, '<');
    EXPECT_EQ(trip[2].Bytes, "?");
    EXPECT_EQ(trip[2].Ok, true);
    // Expected is filled in when an echo did not match, so a good echo must leave it unset.
    EXPECT_FALSE(trip[2].Expected);
    EXPECT_EQ(trip[3].Ev, TLogEv::Reply);
    EXPECT_EQ(trip[3].Dir, '<');
    EXPECT_EQ(trip[3].Bytes, "\rQM001003\r");
    // Eight identity characters between two carriage returns make ten bytes, the same length the
    // callers ask for.
    EXPECT_EQ(trip[3].Count, 10);
    ASSERT_TRUE(trip[3].Ms);
    EXPECT_GE(*trip[3].Ms, 0.0);
    // Command, issue and reply must not go backwards in time. Equal stamps are allowed, since two
    // records can fall on the same clock reading.
    EXPECT_LE(trip[0].Ns, trip[1].Ns);
    EXPECT_LE(trip[1].Ns, trip[3].Ns);
  }

  TTempDir FDir;
  // Initialised from FDir, so it has to stay declared after it.
  std::string FPath = FDir / "dialogue.log";
  serialtest::TLockDir FLocks;
};

// Sends the command unwrapped, on layer 0, and waits for a reply of the given length. A failed
// read gives an empty string, so comparing the result also detects failures.
std::string Ask(TKorLink& link, const std::string& command, int32_t length)
{
  link.Command(command, 0);
  return link.Receive(length, 0);
}

TEST_F(LinkLogTest, AScanAndARoundTripThroughTheEntryPoints)
{
  TProbeHome home;
  // The probe file must exist before LinkLoadProbe looks for it by its bare name. Its single line
  // is why the scan below has to find exactly one link.
  TProbeHome::Write(home.XdgDir() + "/korvane.prb", "NIL:\n");
  korlink::LinkInit();
  ASSERT_TRUE(korlink::LinkLoadProbe("korvane.prb"));
  ASSERT_EQ(korlink::LinkScan(100), 1);
  char name[LinkNameCapacity];
  korlink::LinkName(0, name);
  korlink::LinkCommand(0, "?", 0);
  // Ten bytes hold the reply without room for a terminator, so this must not be used as a C
  // string. The text is checked further down, through the Reply record.
  char reply[10];
  ASSERT_TRUE(korlink::LinkReceive(0, reply, 10, 0));
  korlink::LinkDone();

  // Everything is in the file when LinkDone returns, without waiting.
  std::vector<TLogRecord> records;
  {
    // Reads the file directly rather than through Records(), whose flush would hide records that
    // LinkDone had left unwritten.
    std::ifstream in(FPath);
    for (std::string line; std::getline(in, line);)
      records.push_back(*ParseLogLine(line));
  }
  ASSERT_GE(records.size(), 8u);
  EXPECT_EQ(records.front().Ev, TLogEv::Open);
  // The link has no number until it is opened. Records before Opened leave the field unset, and
  // from Opened on it is 0, the index passed to the entry points.
  EXPECT_FALSE(records.front().Link);
  EXPECT_EQ(records.front().Name, name);
  EXPECT_EQ(records.back().Ev, TLogEv::Close);
  EXPECT_EQ(records.back().Link, 0);

  // The handshake: "!" until quiet, the identity, the device strings.
  std::size_t opened = 0;
  // Stops at the first Opened record. If there is none the index ends at the size, which the
  // assertion below catches before it is used.
  while (opened < records.size() && records[opened].Ev != TLogEv::Opened)
    ++opened;
  ASSERT_LT(opened, records.size());
  EXPECT_EQ(records[opened].Link, 0);
  EXPECT_EQ(records[opened].Identity, "QM001003");
  std::vector<std::string> issued;
  for (std::size_t i = 0; i < opened; ++i) {
    EXPECT_FALSE(records[i].Link);
    EXPECT_NE(records[i].Ev, TLogEv::Timeout); // draining the line is no time-out
    if (records[i].Ev == TLogEv::Issue)
      issued.push_back(records[i].Bytes);
  }
  ASSERT_GE(issued.size(), 3u);
  EXPECT_EQ(issued[0], "!");
  EXPECT_EQ(issued[1], "?");

  // A half-open range that starts just behind Opened. With Opened at index 9 it takes records 10
  // to 13, the four that LinkCommand and LinkReceive caused.
  const std::vector<TLogRecord> trip(records.begin() + static_cast<long>(opened) + 1,
                                     records.begin() + static_cast<long>(opened) + 5);
  ExpectRoundTrip(trip, name);
  EXPECT_EQ(trip[0].Link, 0);
}

TEST_F(LinkLogTest, RoundTripOnAPtyAndOverUdp)
{
  TSim pty({});
  std::unique_ptr<TKorLink> serial = TKorLink::Connect(TKorLinkSpec("TTY:" + pty.Slave()));
  ASSERT_TRUE(serial);
  ASSERT_EQ(Ask(*serial, "?", 10), "\rQM001003\r");
  // Connecting has already exchanged a "?" in the handshake, so the trip wanted here is the last
  // one in the log.
  ExpectRoundTrip(LastFrom(serial->Name(), "?", 4), serial->Name());

  // Port 0 lets the system choose a free port, so parallel runs do not collide. The port chosen is
  // read back and goes into the link line in hex.
  korlink::test::TUdpSim instrument({"--udp", "127.0.0.1:0"});
  ASSERT_NE(instrument.Port(), 0);
  std::unique_ptr<TKorLink> udp = TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.1:" + Hex4(instrument.Port())));
  ASSERT_TRUE(udp);
  ASSERT_EQ(Ask(*udp, "?", 10), "\rQM001003\r");
  ExpectRoundTrip(LastFrom(udp->Name(), "?", 4), udp->Name());
}

TEST_F(LinkLogTest, BinaryRepliesAreLoggedByteForByte)
{
  TPty line;
  std::unique_ptr<TKorLink> link = QuietLink(line.Slave());
  ASSERT_TRUE(link->Open());
  link->Command("?", 0);
  // The test plays the instrument here. It waits for the command to arrive before answering, so
  // the echo cannot precede what it echoes.
  ASSERT_EQ(line.ReadMaster(1), "?");
  // The length is needed because the first byte is zero; without it the string would be empty.
  const std::string reply("\x00\xff\x0d", 3);
  // Echo and reply go out in one write of four bytes, so the link itself has to separate the first
  // byte from the three that follow.
  ASSERT_EQ(::write(line.Master(), ("?" + reply).data(), 4), 4);
  ASSERT_EQ(link->Receive(3, 0), reply);
  const std::vector<TLogRecord> trip = LastFrom(link->Name(), "?", 4);
  ASSERT_EQ(trip.size(), 4u);
  EXPECT_EQ(trip[3].Ev, TLogEv::Reply);
  EXPECT_EQ(trip[3].Bytes, reply);
  std::ifstream in(FPath);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checks the text on disk and not only what the parser makes of it. The literal is raw, so the
  // file really holds two backslashes before each x, which is one escaped backslash.
  EXPECT_THAT(all, HasSubstr(R"("hex":"00ff0d","text":"\\x00\\xff\\x0d","n":3)"));
}

TEST_F(LinkLogTest, AWrongEchoIsLoggedWithWhatWasExpectedAndReceived)
{
  TSim sim({"--corrupt-echo", "1"});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  ASSERT_TRUE(link->Open());
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(10, 0), "");
  // Then, as the link discards the failed exchange, the reply read runs out.
  const std::vector<TLogRecord> records = LastFrom(link->Name(), "?", 4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].Ev, TLogEv::Echo);
  EXPECT_EQ(records[2].Ok, false);
  EXPECT_EQ(records[2].Expected, "?");
  // An unset value would also differ from "?", so this assertion must come before the comparisons
  // below.
  ASSERT_TRUE(records[2].Received);
  EXPECT_EQ(records[2].Received->size(), 1u);
  EXPECT_NE(records[2].Received, "?");
  EXPECT_EQ(records[3].Ev, TLogEv::Fault);
  EXPECT_EQ(records[3].Code, "leProtocol");
  EXPECT_EQ(records[3].Error, "echo did not match (leProtocol)");
}

TEST_F(LinkLogTest, AHangUpIsAFault)
{
  TSim sim({"--exit-after", "1"});
  std::unique_ptr<TKorLink> link = QuietLink(sim.Slave());
  ASSERT_TRUE(link->Open());
  link->Command("??", 0);
  EXPECT_EQ(link->Receive(10, 0), "");
  // Waits for the simulator process to end, so the hang-up has happened before the second read
  // starts.
  EXPECT_EQ(sim.Wait(), 0);
  // On a busy machine the echo may time out before the hang-up shows; a read
  // now meets the hang-up whatever the first one met.
  EXPECT_EQ(link->Receive(1, 0), "");
  bool told = false;
  // Looks through all faults of the link instead of at a fixed position, since timing decides how
  // many there are and in what order.
  for (const TLogRecord& fault : Of(TLogEv::Fault, link->Name()))
    told = told || (fault.Code == "leBroken" && fault.Error.find("instrument hung up") == 0);
  EXPECT_TRUE(told);
}

TEST_F(LinkLogTest, TimeOutsOfEchoesAndReplies)
{
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_TRUE(link);
  link->Command("XYZ", 0); // echoed, never answered
  EXPECT_EQ(link->Receive(10, 50), "");
  // Nothing behind a simulated instrument's command pipe: the byte after the echo never comes.
  link->Command("?", 1);
  EXPECT_EQ(link->Receive(10, 50), "");
  const std::vector<TLogRecord> timeouts = Of(TLogEv::Timeout, link->Name());
  ASSERT_GE(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0].Code, "leTimeOut");
  // The 50 ms passed to Receive limit only the wait for the reply. The second case fails earlier,
  // in the wait for the echo and its pipe byte, which has its own 100 ms and reports that figure.
  EXPECT_EQ(timeouts[0].Error, "no reply within 50 ms (leTimeOut)");
  EXPECT_EQ(timeouts[1].Code, "leTimeOut");
  EXPECT_EQ(timeouts[1].Error, "no echo within 100 ms (leTimeOut)");
  const std::vector<TLogRecord> piped = LastFrom(link->Name(), "?", 2);
  ASSERT_EQ(piped.size(), 2u);
  EXPECT_EQ(piped[1].Bytes, "[3f]|"); // the command as given, then as it went out
}

TEST_F(LinkLogTest, SixteenLinksLoggingAtOnceWriteWholeLines)
{
  constexpr int Links = 16;
  constexpr int Trips = 40;
  std::vector<std::unique_ptr<TKorLink>> links;
  for (int i = 0; i < Links; ++i) {
    // Serials 10 to 25 give the links different names, by which the replies are told apart below.
    links.push_back(TKorLink::Connect(TKorLinkSpec("NIL: :SERIAL" + std::to_string(10 + i))));
    ASSERT_TRUE(links.back());
  }
  std::vector<std::thread> threads;
  for (auto& link : links)
    threads.emplace_back([&link] {
      for (int trip = 0; trip < Trips; ++trip)
        Ask(*link, "?", 10);
    });
  for (std::thread& thread : threads)
    thread.join();
  const std::vector<TLogRecord> records = Records(); // each line parsed as a whole record
  for (auto& link : links) {
    int replies = 0;
    for (const TLogRecord& record : records)
      replies += record.Name == link->Name() && record.Ev == TLogEv::Reply && record.Bytes == "\rQM001003\r";
    // Forty trips and one identity exchange at connection make 41 replies for each link.
    EXPECT_EQ(replies, Trips + 1) << link->Name(); // and the handshake's
  }
}

TEST_F(LinkLogTest, AFullDiskStopsTheLogWithOneMessageAndLinksGoOn)
{
  // This device can be opened, but writes to it fail for lack of space. Switching the log
  // therefore succeeds and the failure shows only later.
  ASSERT_TRUE(::LinkLogTo("/dev/full"));
  ::testing::internal::CaptureStderr();
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_TRUE(link);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
  LogFlush();
  // The link is closed while stderr is still captured, so a second message caused by its last
  // records would break the exact comparison below.
  link.reset();
  LogFlush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korlink: dialogue log /dev/full: No space left on device; logging stopped\n");
}

TEST_F(LinkLogTest, AnUnwritablePathIsAnErrorAndLinksWorkAsBefore)
{
  EXPECT_FALSE(::LinkLogTo((FDir / "no-such-directory/dialogue.log").c_str()));
  EXPECT_THAT(::LinkLastError(), HasSubstr("cannot open the log file "));
  // SetUp had a log running, so this shows that a failed switch leaves logging off and does not go
  // back to the earlier file.
  EXPECT_FALSE(LogOn());
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_TRUE(link);
  EXPECT_EQ(Ask(*link, "?", 10), "\rQM001003\r");
  EXPECT_TRUE(::LinkLogTo(nullptr));
  EXPECT_STREQ(::LinkLastError(), "");
}

TEST_F(LinkLogTest, FaultsOnlyModeWritesTheContextOfAFailureAndNothingElse)
{
  const TEnvVar mode("KORLINK_LOG_MODE", "faults");
  // SetUp opened the log before the variable was set, so it has to be opened again for the mode to
  // count.
  LogTo(FPath);
  {
    // The inner scope closes this link before the file is checked, so a normal close is covered as
    // well as a hundred good trips.
    std::unique_ptr<TKorLink> good = TKorLink::Connect(TKorLinkSpec("NIL:"));
    ASSERT_TRUE(good);
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(Ask(*good, "?", 10), "\rQM001003\r");
  }
  EXPECT_TRUE(Records().empty());

  std::unique_ptr<TKorLink> bad = TKorLink::Connect(TKorLinkSpec("NIL: :BAD"));
  ASSERT_TRUE(bad);
  ASSERT_EQ(Ask(*bad, "?", 10), "\rQM001003\r");
  EXPECT_EQ(Ask(*bad, "XYZ", 10), "");
  const std::vector<TLogRecord> records = Records();
  ASSERT_GE(records.size(), 5u);
  // The hundred good trips alone would make 400 records at four each, so this bound fails if the
  // earlier history were written along with the failure.
  EXPECT_LE(records.size(), 65u);
  EXPECT_EQ(records.back().Ev, TLogEv::Timeout);
  // The command, its issue and its echo all succeeded, so they reach the file only as context for
  // the time-out that followed.
  const std::vector<TLogRecord> before = LastFrom(bad->Name(), "XYZ", 3);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[1].Ev, TLogEv::Issue);
  EXPECT_EQ(before[2].Ev, TLogEv::Echo);
}

TEST_F(LinkLogTest, KorlinkLogInTheEnvironmentStartsTheLogAtInit)
{
  // Leaves the log that SetUp started, so that records in the new file can only come from LinkInit
  // reading the variable.
  LogTo("");
  const std::string path = FDir / "from-environment.log";
  const TEnvVar variable("KORLINK_LOG", path);
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/korvane.prb", "NIL:\n");
  korlink::LinkInit();
  ASSERT_TRUE(korlink::LinkLoadProbe("korvane.prb"));
  ASSERT_EQ(korlink::LinkScan(100), 1);
  korlink::LinkDone();
  // Records() and Of() read whatever FPath names, so it must follow the log to the new file.
  FPath = path;
  EXPECT_EQ(Of(TLogEv::Opened, "NIL:QM001003:SIMULATE:TALVENOR").size(), 1u);
}

} // namespace
