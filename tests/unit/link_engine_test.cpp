// Opening links, identity and replies: end to end on simulated instruments,
// and the opening sequence on scripted transports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "KorVirtual/KorSockNIL.h"
#include "device/KorLinkFlash.h"
#include "support/ErrorCode.h"
#include "unit/link_test_support.h"

namespace korlink::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cast is to a reference, so a link on another transport throws std::bad_cast here instead of
// yielding a null pointer.
TKorSockNIL& NullTransport(TKorLink& link)
{
  return dynamic_cast<TKorSockNIL&>(*link.FSock);
}

// Copies bytes from..to-1 straight out of the device, past the link and its cached strings, so it
// shows what was really stored. The string is built before the lock is released.
std::string FlashBytes(TKorLink& link, int from, int to)
{
  TKorSockNIL& nil = NullTransport(link);
  auto lock = nil.DeviceLock();
  const auto& memory = nil.Device().Memory();
  return std::string(memory.begin() + from, memory.begin() + to);
}

struct TNilCase {
  const char* Line;
  const char* Name;
  const char* Identity;
  const char* Ident;
  const char* Vendor;
  int32_t Chunk;
};

// Opening carries the strings of the specification into the erased flash. Of the 64 bytes, 40 to
// 47 hold the eight-byte string, 48 to 55 the ident and 56 to 63 the vendor. The four-byte string
// gets no default and reads as empty.
TEST(LinkEngine, ANullLinkOpensIdentifiesAndFillsItsErasedFlash)
{
  const TNilCase cases[] = {
      {"NIL:", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003", "SIMULATE", "TALVENOR", 255},
      {"NIL:QN000120:SER-0001:ACME_INC", "NIL:QN000120:SER-0001:ACME_INC", "QN000120", "SER-0001", "ACME_INC",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    auto link = TKorLink::Connect(TKorLinkSpec(c.Line));
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->FOpen);
    EXPECT_EQ(link->Name(), c.Name);
    EXPECT_EQ(link->FIdentity, c.Identity);
    // The chunk size depends on the identity: QN000120 is limited to single bytes.
    EXPECT_EQ(link->FChunk, c.Chunk);
    EXPECT_EQ(link->FFlash->Size(), 64);

    EXPECT_EQ(FlashBytes(*link, 0, 40), std::string(40, '\xFF')) << "the four-byte string stays erased";
    EXPECT_EQ(FlashBytes(*link, 40, 48), c.Ident) << "the eight-byte string starts as the ident";
    EXPECT_EQ(FlashBytes(*link, 48, 56), c.Ident);
    EXPECT_EQ(FlashBytes(*link, 56, 64), c.Vendor);
    EXPECT_EQ(link->ReadIdent(), c.Ident);
    EXPECT_EQ(link->ReadVendor(), c.Vendor);
    EXPECT_EQ(link->ReadString8(), c.Ident);
    EXPECT_EQ(link->ReadString4(), "");

    link->Command("?", 0);
    // Once the link is idle the reply is complete, so the calls below need no time-out. The device
    // puts out 11 bytes for "?"; the link takes the echo, which leaves 10.
    ASSERT_TRUE(link->FIdle->WaitFor(5000));
    EXPECT_EQ(link->Available(), 10);
    EXPECT_EQ(link->Receive(10, 0), "\r" + std::string(c.Identity) + "\r");
    EXPECT_EQ(link->Available(), 0);
  }
}

TEST(LinkEngine, AStoredIdentityIsAnsweredWithoutTrafficAndSurvivesReopening)
{
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_NE(link, nullptr);
  // Switched on after Connect, so the first handshake is not in the trace.
  link->FTrace = trIssued;
  std::vector<std::string> trace;
  std::string first, again, below;
  bool reopened = false;
  {
    // Results are kept in variables and checked after the block, because googletest prints
    // failures to standard output, where they would end up in the capture.
    TStdoutCapture capture;
    first = link->Identify(0);
    below = link->Identify(-1);
    link->Close();
    reopened = link->Open();
    again = link->Identify(0);
    trace = capture.Finish();
  }
  EXPECT_EQ(first, "QM001003");
  EXPECT_EQ(below, "") << "below layer 0 a stored identity is not handed out";
  EXPECT_TRUE(reopened);
  EXPECT_EQ(again, "QM001003");
  EXPECT_EQ(trace, (std::vector<std::string>{"Issued: !"})) << "reopening sends only the quieting command";
  EXPECT_EQ(link->ReadIdent(), "SIMULATE") << "read again after the reopening";
}

TEST(LinkEngine, IdentifyOnTheCommandPipeSendsTheWrappedQueryAndKeepsTheStoredIdentity)
{
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_NE(link, nullptr);
  link->FTrace = trIssued;
  std::vector<std::string> trace;
  std::string id;
  {
    TStdoutCapture capture;
    id = link->Identify(1);
    trace = capture.Finish();
  }
  // The simulated instrument has nothing cascaded behind it: no answer.
  EXPECT_EQ(id, "");
  // The query "?" is byte 3f, wrapped once for the command pipe.
  EXPECT_EQ(trace, (std::vector<std::string>{"Issued: [3f]|"}));
  EXPECT_EQ(link->FIdentity, "QM001003");

  // Each layer turns one byte into five, so nine layers would need 5^9 = 1953125 bytes for a
  // single "?". The starting text proves that the empty result came from the call.
  std::string tooDeep = "unchanged";
  EXPECT_NO_THROW(tooDeep = link->Identify(9)) << "a query too deep for the command pipe";
  EXPECT_EQ(tooDeep, "");
}

TEST(LinkEngine, AReceiveOfMoreBytesThanArriveIsEmptyAfterItsTimeOutAndKeepsTheBytes)
{
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_NE(link, nullptr);
  link->Command("?", 0);
  const auto start = Clock::now();
  // Only 10 of the 20 bytes ever arrive, so the call runs into its 150 ms limit. The later receive
  // can use a time-out of 0 because those 10 bytes are already waiting.
  EXPECT_EQ(link->Receive(20, 150), "");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r") << "the null transport keeps what it could not deliver";
}

TEST(LinkEngine, AReplyLargerThanTheReplyQueueIsIllegalBeforeAnyWait)
{
  auto link = std::make_unique<TKorLink>(TKorLinkSpec("NIL:"));
  link->FIdle->ResetEvent(); // a reply read that waited would never end
  // Run on another thread so that a read which wrongly waits fails the test after 5 seconds
  // instead of hanging it.
  auto tooLarge = std::async(std::launch::async, [&] {
    return CodeOf([&] { link->Reply(TKorLink::DefaultReplyCapacity + 1, 0); });
  });
  const bool done = tooLarge.wait_for(5s) == std::future_status::ready;
  // Set before the assertion: the future's destructor waits for the task, so leaving a failed test
  // with the event still reset would hang.
  link->FIdle->SetEvent();
  ASSERT_TRUE(done) << "the read waited";
  EXPECT_EQ(tooLarge.get(), leIllegal);

  // The limit is inclusive. A read of exactly the capacity passes the size check and fails only
  // because nothing arrives.
  try {
    link->Reply(TKorLink::DefaultReplyCapacity, 0);
    ADD_FAILURE() << "a full-size read of a silent instrument returned";
  } catch (const EKorLink& e) {
    EXPECT_EQ(e.Code(), leTimeOut);
  }
}

struct TIdentityCase {
  const char* Pattern;
  const char* Id;
  bool Accepted;
  int32_t Chunk;
};

TEST(LinkEngine, CheckIdentitySearchesThePatternCaseSensitivelyAndRecordsWhatItAccepts)
{
  // An empty id is refused even by an empty pattern, and the pattern may match anywhere, as in
  // xxQN123456. The chunk size follows the id alone: QN000120 sets it to 1 even when the pattern
  // QM rejects it. Patterns that do not compile reject instead of throwing.
  const TIdentityCase cases[] = {
      {"", "", false, 128},
      {"", "ANYTHING", true, 128},
      {"Q[MN][0-9]{6}", "QM001003", true, 128},
      {"Q[MN][0-9]{6}", "QX001003", false, 128},
      {"Q[MN][0-9]{6}", "xxQN123456", true, 128},
      {"qm", "QM001003", false, 128},
      {"Q[MN][0-9]{6}", "QN000120", true, 1},
      {"QM", "QN000120", false, 1},
      {"([", "QM001003", false, 128},
      {"(?<", "QM001003", false, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " / " + c.Id);
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", Echo);
    // Set directly, so the pattern does not pass through the parsing of the specification line.
    made.Link->FSpec->FID = c.Pattern;
    EXPECT_EQ(made.Link->CheckIdentity(c.Id), c.Accepted);
    EXPECT_EQ(made.Link->FIdentity, c.Accepted ? c.Id : "");
    EXPECT_EQ(made.Link->FChunk, c.Chunk);
  }
}

TEST(LinkEngine, AnIdentityPatternThatDoesNotCompileRejectsTheInstrument)
{
  auto link = std::make_unique<TKorLink>(TKorLinkSpec("NIL:"));
  link->FSpec->FID = "Q[M";
  // Starts as true so that the false checked below must come from Open.
  bool opened = true;
  EXPECT_NO_THROW(opened = link->Open());
  EXPECT_FALSE(opened);
  EXPECT_FALSE(link->FOpen);
}

struct TOpenCase {
  const char* Name;
  const char* Line;
  // Results of successive opens of the port; the rows that leave it empty expect the port to open.
  std::deque<bool> Opens;
  TScriptedSock::TAnswer Answer;
  bool Result;
  int OpenCalls;
  int CloseCalls;
  std::vector<std::string> Written;
};

TEST(LinkEngine, OpeningTriesAUsbPortTwiceAndAUsbInstrumentOnce)
{
  // An identity that tells no flash size: the first identification then reads
  // the device strings without traffic, and only the handshake is seen.
  const std::string id = "VM000000";
  // A failed open adds no close, as the first two rows show. So in the row with the lost port both
  // closes belong to the first attempt, and its three opens are one success followed by two failed
  // tries. The row for a rejected USB identity has one more close, for its second attempt. A dash
  // as identity skips the handshake, so even a silent instrument opens.
  const TOpenCase cases[] = {
      {"serial port does not open", "TTY:/dev/ttyS1", {false}, Answering(id), false, 1, 0, {}},
      {"USB port does not open", "USB:/dev/ttyUSB0", {false, false}, Answering(id), false, 2, 0, {}},
      {"USB port opens at the second try",
       "USB:/dev/ttyUSB0",
       {false, true},
       Answering(id),
       true,
       2,
       0,
       {"!", "?"}},
      {"serial identity rejected", "TTY:/dev/ttyS1:115200:QX01", {}, Answering(id), false, 1, 1, {"!", "?"}},
      // The identity obtained and rejected is stored and rejected again without asking.
      {"USB identity rejected",
       "USB:/dev/ttyUSB0:1250000:QX01",
       {},
       Answering(id),
       false,
       2,
       3,
       {"!", "?", "!"}},
      {"USB instrument silent", "USB:/dev/ttyUSB0", {}, Silent, false, 2, 3, {"!", "?", "!", "?"}},
      {"USB port lost before the second attempt",
       "USB:/dev/ttyUSB0:1250000:QX01",
       {true, false, false},
       Answering(id),
       false,
       3,
       2,
       {"!", "?"}},
      {"no identity exchange", "UDP:127.0.0.1:::-", {}, Silent, true, 1, 0, {}},
      {"UDP identity accepted", "UDP:127.0.0.1:::VM00", {}, Answering(id), true, 1, 0, {"!", "?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto made = MakeScriptedLink(c.Line, c.Answer);
    made.Sock->ScriptOpens(c.Opens);
    EXPECT_EQ(made.Link->Open(), c.Result);
    EXPECT_EQ(made.Link->FOpen, c.Result);
    EXPECT_EQ(made.Sock->Opens(), c.OpenCalls);
    EXPECT_EQ(made.Sock->Closes(), c.CloseCalls);
    EXPECT_EQ(made.Sock->Writes(), c.Written);
  }
}

TEST(LinkEngine, TheQuietingLoopOfTheHandshakeEndsWithAnInstrumentThatKeepsTalking)
{
  // Each quieting command brings 300 more bytes, so a loop that waited for silence would never
  // end. The final "?" shows that the handshake went on to the identity query.
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", [](const std::string& chunk) {
    if (chunk == "!")
      return chunk + std::string(300, '.');
    return Answering("VM000000")(chunk);
  });
  EXPECT_TRUE(made.Link->Open());
  EXPECT_EQ(made.Sock->Writes().back(), "?");
}

TEST(LinkEngine, ConnectRefusesAnUnusableSpecification)
{
  EXPECT_EQ(TKorLink::Connect(TKorLinkSpec("BOGUS: nothing")), nullptr);
  EXPECT_EQ(TKorLink::Connect(TKorLinkSpec("")), nullptr);
}

TEST(NullTransport, HandsBackEchoAndReplyAndKeepsWhatItCannotDeliver)
{
  // The transport is driven directly, without opening the link, so reads include the echo: 11
  // bytes for "?" where the link would report 10.
  TKorLink link(TKorLinkSpec("NIL:"));
  TKorSockNIL& nil = NullTransport(link);
  nil.Write("");
  EXPECT_EQ(nil.Available(), 0);
  nil.Write("?");
  EXPECT_EQ(nil.Available(), 11);
  EXPECT_EQ(nil.Read(0, 5000), "") << "a count of 0 takes nothing, without waiting";
  EXPECT_EQ(nil.Available(), 11);
  EXPECT_EQ(nil.Read(11, 5000), "?\rQM001003\r");

  nil.Write("[11]@[07]s[10]@[5a]sw");
  // 21 bytes of echo and 4 of reply make 25. Asking for 26 times out, and the 25 must still be
  // there for the read that follows.
  const std::string written = "[11]@[07]s[10]@[5a]sw\r5a\r";
  EXPECT_EQ(nil.Available(), static_cast<int32_t>(written.size()));
  const auto start = Clock::now();
  try {
    nil.Read(static_cast<int32_t>(written.size()) + 1, 100);
    ADD_FAILURE() << "a read of more than waits returned";
  } catch (const EKorLink& e) {
    EXPECT_EQ(e.Code(), leTimeOut);
  }
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(nil.Read(static_cast<int32_t>(written.size()), 100), written);

  // Memory outlives a flush and a reopening; the flush drops the output.
  nil.Write("?");
  nil.Flush();
  EXPECT_EQ(nil.Available(), 0);
  nil.Close();
  EXPECT_TRUE(nil.Open());
  nil.Write("[11]@[07]sr");
  const std::string readBack = "[11]@[07]sr\r5a\r";
  EXPECT_EQ(nil.Read(static_cast<int32_t>(readBack.size()), 100), readBack);
}

// Output nobody reads is kept up to the reply capacity; beyond it, the next
// read fails and the transport's faults say how much was lost.
TEST(NullTransport, OutputBeyondTheReplyCapacityIsAFaultNotAReplyWithAHole)
{
  // 11915 writes give 131065 bytes, 7 below the capacity of 131072. One more gives 131076, which
  // is 4 too many and matches the number in the fault text.
  const struct {
    int writes; // of "?", 11 bytes of output each, all of them replies
    std::string faults;
  } cases[] = {
      {11915, ""}, // 131 065 kept
      {11916, "4 reply bytes lost: more came than the reply queue holds (131072 bytes) (leIllegal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writes);
    TKorLink link(TKorLinkSpec("NIL:"));
    TKorSockNIL& nil = NullTransport(link);
    for (int i = 0; i < c.writes; ++i)
      nil.Write("?");
    if (c.faults.empty()) {
      EXPECT_EQ(nil.Read(11, 0), "?\rQM001003\r");
    } else {
      // After an overflow the bytes that did fit are not handed out either: the read fails and
      // nothing is left waiting. Taking the faults also clears them, so the second call finds
      // none.
      EXPECT_EQ(CodeOf([&] { nil.Read(11, 0); }), leIllegal);
      EXPECT_EQ(nil.Available(), 0);
    }
    EXPECT_EQ(FaultsText(nil.TakeFaults()), c.faults);
    EXPECT_TRUE(nil.TakeFaults().empty());
  }
}

struct TTraceEnvCase {
  const char* Value; // null: unset
  uint16_t Flags;
};

TEST(LinkEngine, TheTraceWordStartsFromTheEnvironment)
{
  // The whole text has to be a number, decimal or hexadecimal with 0x or 0X; "12x" counts as 0. A
  // value wider than the 16-bit word, 0x1FFFF, ends as 0xFFFF.
  const TTraceEnvCase cases[] = {
      {nullptr, 0},      {"", 0},     {"260", 260}, {"0x104", 0x104},
      {"0X0200", 0x200}, {"junk", 0}, {"12x", 0},   {"0x1FFFF", 0xFFFF},
  };
  for (const auto& c : cases) {
    // A null pointer must not reach SCOPED_TRACE as text, so the unset case gets a name of its
    // own.
    SCOPED_TRACE(c.Value == nullptr ? "unset" : c.Value);
    if (c.Value == nullptr)
      ::unsetenv("KORLINK_TRACE");
    else
      ::setenv("KORLINK_TRACE", c.Value, 1);
    EXPECT_EQ(TraceFromEnvironment(), c.Flags);
    // The link is built after the variable is set because its constructor takes the trace word
    // from there. The variable is removed after the loop so that later tests start without
    // tracing.
    EXPECT_EQ(TKorLink(TKorLinkSpec("NIL:")).FTrace, c.Flags);
  }
  ::unsetenv("KORLINK_TRACE");
}

} // namespace
} // namespace korlink::test
