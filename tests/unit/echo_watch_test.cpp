// Echoes checked where the bytes arrive: the link's echo watch for the chunk
// just sent, its timer, and how it meets failures of the line; and the reply
// queue the bytes past it go to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/KorEcho.h"
#include "engine/KorEchoWatch.h"
#include "engine/KorQueueTimed.h"
#include "support/ErrorCode.h"

using namespace korlink;
using namespace std::chrono_literals;
using korlink::test::CodeOf;

namespace {

// Records what is handed on, and from which thread.
class TSink : public IKorEchoSink {
public:
  void EchoCame(TEchoOutcome outcome) override
  {
    std::lock_guard guard(FGuard);
    FOutcomes.push_back(std::move(outcome));
    FThreads.push_back(std::this_thread::get_id());
    FCame.notify_all();
  }
  // The outcomes handed on once there are `n`; fewer after a generous bound.
  std::vector<TEchoOutcome> WaitFor(std::size_t n)
  {
    std::unique_lock lock(FGuard);
    FCame.wait_for(lock, 5s, [&] { return FOutcomes.size() >= n; });
    return FOutcomes;
  }
  std::vector<TEchoOutcome> Now()
  {
    std::lock_guard guard(FGuard);
    return FOutcomes;
  }
  std::vector<std::thread::id> Threads()
  {
    std::lock_guard guard(FGuard);
    return FThreads;
  }

private:
  std::mutex FGuard;
  std::condition_variable FCame;
  std::vector<TEchoOutcome> FOutcomes;
  std::vector<std::thread::id> FThreads;
};

// A watch with its sink, the replies it let through, and a timer thread for
// as long as it lives.
struct TWatched {
  TSink Sink;
  TKorEchoWatch Watch{Sink};
  std::string Replies;
  std::thread Timer{[this] {
    while (Watch.WaitTimer() != TKorEchoWatch::TWoken::Stop) {
    }
  }};

  ~TWatched()
  {
    Watch.Stop();
    Timer.join();
  }
  void Receive(std::string_view bytes)
  {
    Watch.Receive(bytes, [this](std::string_view replies) { Replies += replies; });
  }
};

} // namespace

TEST(EchoWatch, BytesBeforeTheChunkAreARepliesAndTheEchoIsWhatComesAfter)
{
  TWatched w;
  w.Receive("\rOLD\r");
  ASSERT_FALSE(w.Watch.Expect("ab", 0, 1).has_value());
  w.Receive("a");
  EXPECT_EQ(w.Replies, "\rOLD\r") << "a partial echo is not a reply";
  w.Receive("b\rNEW\r");
  const auto outcomes = w.Sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "ab");
  EXPECT_EQ(w.Replies, "\rOLD\r\rNEW\r") << "the unread reply stays first";
}

TEST(EchoWatch, TheArrivingThreadHandsOnTheEchoAfterStoringTheReply)
{
  TWatched w;
  ASSERT_FALSE(w.Watch.Expect("ab|", 1, 7).has_value());
  w.Watch.Time(7, 60000);
  std::string storedFirst;
  std::thread filler([&] {
    w.Receive("ab");
    w.Watch.Receive("|!\rQM001003\r", [&](std::string_view replies) {
      w.Replies += replies;
      storedFirst = w.Sink.Now().empty() ? "stored first" : "handed on first";
    });
  });
  const std::thread::id fillerId = filler.get_id();
  filler.join();
  const auto outcomes = w.Sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "ab|!") << "the command pipe's extra byte goes with the echo";
  EXPECT_EQ(outcomes[0].Ticket, 7u);
  EXPECT_EQ(w.Sink.Threads()[0], fillerId);
  EXPECT_EQ(w.Replies, "\rQM001003\r");
  EXPECT_EQ(storedFirst, "stored first") << "a caller woken by the echo must find its reply";
}

// After a failed echo nothing of its exchange gets through: neither what came
// of it, nor what arrives before the next chunk, which the link sends once
// told the line is quiet.
TEST(EchoWatch, AFailedEchoDropsItsExchangeUntilTheNextChunk)
{
  const struct {
    const char* name;
    void (*fail)(TWatched&);
    EKorLinkErrno code;
  } cases[] = {
      {"silence",
       [](TWatched& w) {
         w.Receive("a");
         w.Watch.Time(1, 30);
       },
       leTimeOut},
      {"mismatch", [](TWatched& w) { w.Receive("aX\rR"); }, leProtocol},
      {"line failed", [](TWatched& w) { w.Watch.Fail(leBroken); }, leBroken},
      {"withdrawn", [](TWatched& w) { EXPECT_TRUE(w.Watch.Withdraw(1)); }, leOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWatched w;
    ASSERT_FALSE(w.Watch.Expect("ab", 0, 1).has_value());
    c.fail(w);
    const auto outcomes = w.Sink.WaitFor(c.code == leOK ? 0 : 1);
    if (c.code != leOK) {
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].Code, c.code);
      EXPECT_EQ(outcomes[0].Ticket, 1u);
    }
    w.Receive("b\rLATE REPLY\r");
    ASSERT_FALSE(w.Watch.Quiet(2, 30).has_value());
    w.Receive("more late bytes");
    const auto quiet = w.Sink.WaitFor(outcomes.size() + 1);
    ASSERT_EQ(quiet.size(), outcomes.size() + 1);
    EXPECT_EQ(quiet.back().Code, leOK);
    EXPECT_EQ(quiet.back().Ticket, 2u);
    w.Receive("later than the quiet");
    EXPECT_EQ(w.Replies, "") << "only the next chunk's exchange gets through again";
    ASSERT_FALSE(w.Watch.Expect("n", 0, 3).has_value());
    w.Receive("n\rNEXT\r");
    EXPECT_EQ(w.Sink.WaitFor(quiet.size() + 1).back().Code, leOK);
    EXPECT_EQ(w.Replies, "\rNEXT\r");
  }
}

TEST(EchoWatch, AQuietEndsEvenWhileTheInstrumentKeepsSending)
{
  TWatched w;
  ASSERT_FALSE(w.Watch.Quiet(1, 20).has_value());
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (w.Sink.Now().empty() && std::chrono::steady_clock::now() < giveUp) {
    w.Receive("stream");
    std::this_thread::sleep_for(1ms); // the instrument's pace, not a synchronisation
  }
  const auto outcomes = w.Sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u) << "a streaming instrument must not hold the link for ever";
  EXPECT_EQ(outcomes[0].Code, leOK);
}

// Arrivals move the end of the silence; a timer that wakes before it (a
// nudge, or the end it planned before the arrival) fails nothing.
TEST(EchoWatch, ATimerWokenBeforeTheSilenceEndsFailsNothing)
{
  TSink sink;
  TKorEchoWatch watch(sink);
  ASSERT_FALSE(watch.Expect("abc", 0, 1).has_value());
  watch.Time(1, 60000); // never passes while the test runs
  watch.Receive("a", [](std::string_view) {});
  watch.Nudge();
  EXPECT_EQ(watch.WaitTimer(), TKorEchoWatch::TWoken::Nudged);
  EXPECT_TRUE(sink.Now().empty()) << "an early wake failed the echo";
  watch.Receive("bc", [](std::string_view) {});
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "abc");
}

// Bytes the system already holds count as arrived when a silence ends: the
// receiving thread may merely be late.
TEST(EchoWatch, InputHeldByTheSystemIsLookedAtOnceBeforeATimeOut)
{
  std::atomic<int> asked{0};
  {
    TKorQueueTimed queue(64);
    queue.SetInputProbe([&] { return ++asked == 1; });
    EXPECT_EQ(CodeOf([&] { queue.Read(1, 20); }), leTimeOut) << "the look is made once, not for ever";
    EXPECT_EQ(asked.load(), 1);
  }
  asked = 0;
  TSink sink;
  TKorEchoWatch watch(sink);
  watch.SetInputProbe([&] { return ++asked == 1; });
  ASSERT_FALSE(watch.Expect("ab", 0, 1).has_value());
  watch.Time(1, 20);
  // The first end of the silence is met by the look, which finds input held;
  // the second by a time-out, since the look is not made again.
  EXPECT_EQ(watch.WaitTimer(), TKorEchoWatch::TWoken::Expired);
  EXPECT_EQ(asked.load(), 1);
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leTimeOut);

  // Held input that the receiving thread takes meanwhile completes the echo.
  watch.SetInputProbe([&] {
    watch.Receive("cd", [](std::string_view) {});
    return true;
  });
  ASSERT_FALSE(watch.Expect("cd", 0, 2).has_value());
  watch.Time(2, 20);
  std::thread timer([&] { watch.WaitTimer(); });
  const auto after = sink.WaitFor(2);
  watch.Stop();
  timer.join();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Code, leOK);
}

TEST(EchoWatch, ABrokenLineFailsTheEchoAndEveryLaterOneUntilMended)
{
  TSink sink;
  TKorEchoWatch watch(sink);
  ASSERT_FALSE(watch.Expect("ab", 0, 1).has_value());
  watch.Break(leBroken);
  auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leBroken);
  const auto echo = watch.Expect("x", 0, 2);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Code, leBroken);
  const auto quiet = watch.Quiet(3, 100);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->Code, leBroken);

  watch.Mend();
  ASSERT_FALSE(watch.Expect("y", 0, 4).has_value());
  watch.Receive("y", [](std::string_view) {});
  outcomes = sink.WaitFor(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].Code, leOK);
}

TEST(EchoWatch, OnlyTheCurrentTicketIsTimedOrWithdrawn)
{
  TWatched w;
  ASSERT_FALSE(w.Watch.Expect("z", 0, 5).has_value());
  w.Watch.Time(4, 10); // an older chunk's: must not time this one
  EXPECT_FALSE(w.Watch.Withdraw(4));
  std::this_thread::sleep_for(100ms); // gives a wrong time-out the chance to show
  EXPECT_TRUE(w.Sink.Now().empty());
  w.Receive("z");
  const auto outcomes = w.Sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Ticket, 5u);
  EXPECT_FALSE(w.Watch.Withdraw(5)) << "an echo handed on cannot be withdrawn";
}

// A flush fails the reads waiting now. With none waiting it drops the reply
// bytes and leaves nothing behind that could fail a later, good reply.
TEST(ReplyQueue, AFlushFailsOnlyWaitingReads)
{
  TKorQueueTimed queue(64);
  queue.Store("stale");
  queue.Abort();
  EXPECT_EQ(queue.Waiting(), 0);
  queue.Store("?");
  EXPECT_EQ(queue.Read(1, 100), "?") << "no abort is left pending for the next read";

  std::atomic<EKorLinkErrno> failed{leOK};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    failed = CodeOf([&] { queue.Read(1, 5000); });
    done = true;
  });
  // A flush made before the read waits leaves nothing for it: it is flushed
  // again until it has ended.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    queue.Abort();
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  EXPECT_EQ(failed.load(), leAbort);
  queue.Store("r");
  EXPECT_EQ(queue.Read(1, 100), "r");
}
