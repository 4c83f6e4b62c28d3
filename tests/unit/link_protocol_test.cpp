// The link thread's command protocol, driven through a scripted transport:
// chunking, echo checks, recovery after errors, command-pipe wrapping, trace
// lines, idleness and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

#include "unit/link_test_support.h"

namespace korlink::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper limit for waits that normally end much sooner. It is reached only when a test is failing,
// so it can be generous towards a slow machine.
constexpr int IdleWaitMs = 5000;

// Echoes every chunk; after a command-pipe chunk (ending in "|") it sends the
// one extra byte a real instrument sends there.
std::string EchoWithPipeByte(const std::string& chunk)
{
  // Needs a chunk that is not empty, because of back(). As an example, "x|" is answered with
  // "x|#", while "abc" comes back unchanged.
  return chunk.back() == '|' ? chunk + "#" : chunk;
}

std::size_t TotalBytes(const std::vector<std::string>& writes)
{
  std::size_t total = 0;
  for (const auto& w : writes)
    total += w.size();
  return total;
}

// Line selects the kind of link and with it the largest chunk; Chunks lists the writes expected on
// the transport, in order.
struct TChunkCase {
  const char* Line;
  const char* Identity; // when not empty, accepted before the command is queued
  std::string Command;
  std::vector<std::string> Chunks;
};

TEST(LinkProtocol, ChunksEndAfterADelimiterOrAtTheKindsChunkSize)
{
  const auto as = [](std::size_t n) { return std::string(n, 'a'); };
  const TChunkCase cases[] = {
      {"TTY:/dev/ttyS1", "", as(300), {as(128), as(128), as(44)}},
      {"USB:/dev/ttyUSB0", "", as(129), {as(128), as(1)}},
      {"UDP:127.0.0.1", "", as(150), {as(64), as(64), as(22)}},
      {"NIL:", "", as(600), {as(255), as(255), as(90)}},
      {"TTY:/dev/ttyS1", "", as(200) + "!", {as(128), as(72) + "!"}},
      {"TTY:/dev/ttyS1", "", "p!q", {"p!", "q"}},
      {"TTY:/dev/ttyS1", "", "[11]@[f0]sr", {"[11]@[f0]sr"}},
      {"TTY:/dev/ttyS1", "", "?!", {"?!"}},
      {"TTY:/dev/ttyS1", "", "!?", {"!", "?"}},
      {"TTY:/dev/ttyS1", "", "a>bUcrdwe!f", {"a>", "bU", "cr", "dw", "e!", "f"}},
      {"TTY:/dev/ttyS1", "", "x|y", {"x|", "y"}},
      {"TTY:/dev/ttyS1", "QN000120", "ab!c", {"a", "b", "!", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Line) + " " + c.Command);
    auto made = MakeScriptedLink(c.Line, EchoWithPipeByte);
    // The identity must be known before the command is queued, because the link thread may start
    // cutting chunks at once.
    if (*c.Identity != '\0')
      made.Link->CheckIdentity(c.Identity);
    made.Link->Command(c.Command, 0);
    // Command only queues the bytes and the link thread writes them, so the transport is inspected
    // after the link has gone idle.
    ASSERT_TRUE(made.Link->FIdle->WaitFor(IdleWaitMs));
    EXPECT_EQ(made.Sock->Writes(), c.Chunks);
    EXPECT_EQ(made.Sock->Available(), 0) << "every echo and pipe byte was taken";
    EXPECT_EQ(made.Sock->Flushes(), 0);
  }
}

// Flushes separates the two kinds of failure: 1 after an echo that differs, 0 after one that is
// missing or too short.
struct TFailureCase {
  const char* Name;
  TScriptedSock::TAnswer Answer;
  std::string Command;
  std::vector<std::string> Written;
  int Flushes;
  std::vector<std::string> Trace;
};

TEST(LinkProtocol, AFailedChunkDiscardsTheQueueAndFlushesOnlyAfterAProtocolError)
{
  // Gives one chunk a scripted answer and echoes the others. Both strings are captured by value
  // because the returned function outlives this call.
  const auto answerFor = [](std::string chunk, std::string reply) {
    return [chunk, reply](const std::string& c) { return c == chunk ? reply : c; };
  };
  // An echo is compared only once it has its full length. "bXd!" has the four bytes of "bad!" and
  // is a protocol error, while "ab" for "abc!" stops two bytes short and times out. The text
  // "more!" behind a failing chunk must never appear among the writes.
  const TFailureCase cases[] = {
      {"wrong echo",
       answerFor("bad!", "bXd!"),
       "bad!more!",
       {"bad!"},
       1,
       {"Issued: bad!", " Error: protocol bad! <> bXd!", "Raised: leProtocol"}},
      {"no echo", Silent, "gone!more!", {"gone!"}, 0, {"Issued: gone!", "Raised: leTimeOut"}},
      {"short echo", answerFor("abc!", "ab"), "abc!", {"abc!"}, 0, {"Issued: abc!", "Raised: leTimeOut"}},
      {"no byte after a pipe chunk", Echo, "x|more!", {"x|"}, 0, {"Issued: x|", "Raised: leTimeOut"}},
      // The byte after a pipe chunk is read before the echo is compared.
      {"wrong pipe echo, no byte after it",
       answerFor("x|", "y|"),
       "x|",
       {"x|"},
       0,
       {"Issued: x|", "Raised: leTimeOut"}},
      {"wrong pipe echo",
       answerFor("x|", "y|#"),
       "x|more!",
       {"x|"},
       1,
       {"Issued: x|", " Error: protocol x| <> y|", "Raised: leProtocol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", c.Answer);
    made.Link->FTrace = trErrors | trIssued;
    std::vector<std::string> trace;
    {
      TStdoutCapture capture;
      made.Link->Command(c.Command, 0);
      // The result is kept and asserted only after the capture has finished, since gtest prints
      // its failures on stdout and they would land in the captured trace.
      const bool idle = made.Link->FIdle->WaitFor(IdleWaitMs);
      trace = capture.Finish();
      ASSERT_TRUE(idle);
    }
    EXPECT_EQ(made.Sock->Writes(), c.Written);
    EXPECT_EQ(made.Sock->Flushes(), c.Flushes);
    EXPECT_EQ(trace, c.Trace);
  }
}

TEST(LinkProtocol, ALinkIssuesAgainAfterAnError)
{
  // Two bytes come back where four are expected, so the first command ends in a time-out. "lost!"
  // is discarded with it, and "next!" must still go out.
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", [](const std::string& c) { return c == "bad!" ? "?!" : c; });
  made.Link->Command("bad!lost!", 0);
  ASSERT_TRUE(made.Link->FIdle->WaitFor(IdleWaitMs));
  made.Link->Command("next!", 0);
  ASSERT_TRUE(made.Link->FIdle->WaitFor(IdleWaitMs));
  EXPECT_EQ(made.Sock->Writes(), (std::vector<std::string>{"bad!", "next!"}));
}

// Layer is the number of times the text is wrapped. Trace holds the text as it stood before each
// wrap, so two layers give two lines.
struct TWrapCase {
  std::string Text;
  int32_t Layer;
  std::vector<std::string> Written;
  std::vector<std::string> Trace;
};

TEST(LinkProtocol, CommandPipeWrapsOncePerLayerInLowerCaseHex)
{
  // Each byte becomes two hex digits in brackets, the groups are joined by "x" and a "|" ends the
  // whole, so n bytes grow to 5n. "ab" becomes the ten bytes "[61]x[62]|", and the second layer
  // turns those into ten groups, 50 bytes, still one chunk. Zero or negative layers send the text
  // as it is and trace nothing.
  const TWrapCase cases[] = {
      {"?", 1, {"[3f]|"}, {"Command: ?"}},
      {"ab", 1, {"[61]x[62]|"}, {"Command: ab"}},
      {"abc", 1, {"[61]x[62]x[63]|"}, {"Command: abc"}},
      {"\xff\x0b", 1, {"[ff]x[0b]|"}, {"Command: \xff\x0b"}},
      {"ab",
       2,
       {"[5b]x[36]x[31]x[5d]x[78]x[5b]x[36]x[32]x[5d]x[7c]|"},
       {"Command: ab", "Command: [61]x[62]|"}},
      {"?", 0, {"?"}, {}},
      {"?", -5, {"?"}, {}},
      {"", 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text + " on layer " + std::to_string(c.Layer));
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", EchoWithPipeByte);
    made.Link->FTrace = trCommands;
    std::vector<std::string> trace;
    {
      TStdoutCapture capture;
      made.Link->Command(c.Text, c.Layer);
      const bool idle = made.Link->FIdle->WaitFor(IdleWaitMs);
      trace = capture.Finish();
      ASSERT_TRUE(idle);
    }
    EXPECT_EQ(made.Sock->Writes(), c.Written);
    EXPECT_EQ(trace, c.Trace);
  }
}

TEST(LinkProtocol, ACommandThatWouldWrapBeyondAMegabyteIsRefusedWhole)
{
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", EchoWithPipeByte);
  made.Link->FTrace = trCommands;
  std::vector<std::string> trace;
  {
    TStdoutCapture capture;
    // One byte grows to 5 to the power of the layer count: 390625 bytes after eight layers, but
    // 1953125 after nine. The 300000 bytes below would become 1500000 in a single layer.
    EXPECT_THROW(made.Link->Command("a", 9), std::length_error);
    EXPECT_THROW(made.Link->Command("a", INT32_MAX), std::length_error);
    EXPECT_THROW(made.Link->Command(std::string(300000, 'a'), 1), std::length_error);
    trace = capture.Finish();
  }
  // The refusal comes before anything is traced, queued or marked busy, so the link remains usable
  // and idle.
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(made.Link->FIdle->IsSet());
  EXPECT_TRUE(made.Sock->Writes().empty());
}

// An empty command queues nothing, so nothing would mark the link idle again:
// it must not mark it busy, or every reply read would wait for good.
TEST(LinkProtocol, AnEmptyCommandLeavesTheLinkIdle)
{
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", Echo);
  // Makes sure the link is idle to begin with, so the check after the empty command tells only
  // what that command did.
  ASSERT_TRUE(made.Link->FIdle->WaitFor(IdleWaitMs));
  made.Link->Command("", 0);
  EXPECT_TRUE(made.Link->FIdle->IsSet());
  EXPECT_TRUE(made.Sock->Writes().empty());
}

// A command longer than the command queue is put in pieces while the link
// thread drains it; the link must not look idle before its last byte went out.
TEST(LinkProtocol, ALongCommandKeepsTheLinkBusyUntilItsLastChunkIsEchoed)
{
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", Echo);
  const std::string command(TKorLink::CommandCapacity + 7000, 'a');
  std::atomic<bool> queued{false};
  // Command blocks while the queue is full, so it runs on its own thread and leaves this one free
  // to watch the link.
  std::thread commander([&] {
    made.Link->Command(command, 0);
    queued = true;
  });
  // The link is idle until the command starts, so polling before the first write would end the
  // loop too early.
  ASSERT_TRUE(made.Sock->WaitForWrites(1, IdleWaitMs));
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    // The idle flag must be read before the byte count. The other way round, the last chunks could
    // go out between the two reads and a correct link would seem idle with bytes missing.
    const bool idle = made.Link->FIdle->IsSet();
    const std::size_t written = TotalBytes(made.Sock->Writes());
    if (idle) {
      EXPECT_EQ(written, command.size()) << "idle while part of the command was not issued";
      break;
    }
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::yield();
  }
  commander.join();
  EXPECT_TRUE(queued);
  for (const auto& chunk : made.Sock->Writes())
    EXPECT_LE(chunk.size(), 128u);
}

// An error while a long command still waits for room discards the rest of it,
// and the link becomes idle rather than waiting for a command that never comes.
TEST(LinkProtocol, AnErrorDuringALongCommandDiscardsItsRestAndTheLinkGoesIdle)
{
  // The first chunk of 128 bytes is never echoed. Its time-out empties the queue while Command
  // still waits for room, and Command must then drop the rest instead of filling the queue again.
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", Silent);
  const std::string command(TKorLink::CommandCapacity + 7000, 'a');
  made.Link->Command(command, 0); // returns once the rest was discarded
  EXPECT_TRUE(made.Link->FIdle->WaitFor(IdleWaitMs));
  EXPECT_EQ(made.Sock->Writes(), (std::vector<std::string>{std::string(128, 'a')}));
}

struct TDestroyCase {
  const char* Name;
  TScriptedSock::TAnswer Answer;
  std::string Command; // empty: the thread waits for commands
};

TEST(LinkProtocol, DestructionEndsAWaitForCommandsAtOnceAndAnEchoWaitWithinItsTimeOut)
{
  const TDestroyCase cases[] = {
      {"waiting for commands", Echo, ""},
      {"waiting for an echo", Silent, "x!"},
      {"waiting for the byte after a pipe chunk", Echo, "x|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", c.Answer);
    if (!c.Command.empty()) {
      made.Link->Command(c.Command, 0);
      // Waits until the chunk is written, so that destruction meets the thread in its wait for the
      // echo or pipe byte.
      ASSERT_TRUE(made.Sock->WaitForWrites(1, IdleWaitMs));
    }
    const auto start = Clock::now();
    // Destroys the link while its thread is still waiting; only this step is timed.
    made.Link.reset();
    // Time-outs of 100 ms (two of them after a pipe chunk), bounded generously.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

struct TReplyTraceCase {
  std::string Bytes;
  std::string Line;
};

TEST(LinkProtocol, ReplyTraceShowsTheHexDigitsOfTheFirst80Bytes)
{
  // The number is the length of the whole reply, and the text after the arrow keeps only its
  // lower-case hex digits. "x1y2" shows as 12, while "AB" counts as having none. For 85 bytes the
  // count is still 85, though only the first 80 are looked at.
  const TReplyTraceCase cases[] = {
      {"\r3f\r", " Reply: 4 -> 3f"},
      {"\ra5\r", " Reply: 4 -> a5"},
      {"x1y2", " Reply: 4 -> 12"},
      {"xyz!", " Reply: 4 -> (unprintable)"},
      {"\rAB\r", " Reply: 4 -> (unprintable)"},
      {std::string(80, '0') + "xxxxx", " Reply: 85 -> " + std::string(80, '0')},
      {std::string(77, '7') + "xxxx", " Reply: 81 -> (unprintable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", Silent);
    made.Link->FTrace = trReplies;
    // The bytes are waiting before Reply is called, so no command or echo is involved.
    made.Sock->Feed(c.Bytes);
    std::string reply;
    std::vector<std::string> trace;
    {
      TStdoutCapture capture;
      reply = made.Link->Reply(static_cast<int32_t>(c.Bytes.size()), 0);
      trace = capture.Finish();
    }
    EXPECT_EQ(reply, c.Bytes);
    EXPECT_EQ(trace, (std::vector<std::string>{c.Line}));
  }
}

TEST(LinkProtocol, AFailedReceiveIsEmptyAndTracesTheTimeOutAsPassed)
{
  // Zero and negative values are included because the trace must show the number the caller
  // passed, whatever wait the link makes of it.
  for (const int32_t timeout : {150, 0, -5}) {
    SCOPED_TRACE(timeout);
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", Silent);
    made.Link->FTrace = trErrors;
    made.Sock->Feed("\r12"); // one byte short
    std::string reply = "unchanged";
    std::vector<std::string> trace;
    {
      TStdoutCapture capture;
      reply = made.Link->Receive(4, timeout);
      trace = capture.Finish();
    }
    EXPECT_EQ(reply, "");
    EXPECT_EQ(trace, (std::vector<std::string>{"Reader: Timed out " + std::to_string(timeout) + " ms"}));
  }
}

} // namespace
} // namespace korlink::test
