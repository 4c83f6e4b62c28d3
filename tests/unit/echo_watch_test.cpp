// Echoes checked where the bytes arrive: the reply queue's watch for the echo
// of the chunk just sent, the alarm that times it, and how it meets reads,
// flushes and failures of the line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

#include "engine/KorEcho.h"
#include "engine/KorQueueTimed.h"
#include "platform/WakeFd.h"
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

bool Readable(const TWakeFd& wake, int waitMs)
{
  pollfd fd{wake.Fd(), POLLIN, 0};
  return poll(&fd, 1, waitMs) > 0;
}

// Plays the filling thread's part for an alarm: waits for it to ring, then
// answers it.
void AnswerAlarm(TWakeFd& alarm, TKorQueueTimed& queue)
{
  ASSERT_TRUE(Readable(alarm, 5000)) << "the alarm must ring once the silence has lasted";
  alarm.Lower();
  queue.Expire();
}

} // namespace

TEST(EchoWatch, BytesWaitingBeforeTheChunkAreAnUnreadReplyNotItsEcho)
{
  TKorQueueTimed queue(64);
  TSink sink;
  queue.Put("\rOLD\r");
  ASSERT_FALSE(queue.Watch("ab", 0, 1, sink).has_value()) << "an echo cannot come before its chunk";
  queue.Arrive("a");
  EXPECT_EQ(queue.Waiting(), 5) << "a partial echo is not a reply";
  queue.Arrive("b\rNEW\r");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "ab");
  EXPECT_EQ(queue.Read(10, 100), "\rOLD\r\rNEW\r") << "the unread reply stays first";
}

TEST(EchoWatch, TheArrivingThreadHandsOnTheEchoAndLeavesTheReplyForReaders)
{
  TKorQueueTimed queue(64);
  TSink sink;
  ASSERT_FALSE(queue.Watch("ab|", 1, 7, sink).has_value());
  queue.TimeWatch(7, 1000);
  std::thread filler([&] {
    queue.Arrive("ab");
    queue.Arrive("|!\rQM001003\r");
  });
  const std::thread::id fillerId = filler.get_id();
  filler.join();
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "ab|!") << "the command pipe's extra byte goes with the echo";
  EXPECT_EQ(outcomes[0].Ticket, 7u);
  EXPECT_EQ(sink.Threads()[0], fillerId);
  EXPECT_EQ(queue.Read(10, 100), "\rQM001003\r");
}

// After a failed echo nothing of its exchange is ever readable: neither what
// waited, nor what came of it, nor what arrives before the next chunk, which
// the link sends once told the line is quiet.
TEST(EchoWatch, AFailedEchoDiscardsItsExchangeUntilTheNextChunk)
{
  const struct {
    const char* name;
    void (*fail)(TKorQueueTimed&, TWakeFd&);
    EKorLinkErrno code;
  } cases[] = {
      {"silence",
       [](TKorQueueTimed& q, TWakeFd& alarm) {
         q.Arrive("a");
         q.TimeWatch(1, 30);
         AnswerAlarm(alarm, q);
       },
       leTimeOut},
      {"mismatch", [](TKorQueueTimed& q, TWakeFd&) { q.Arrive("aX\rR"); }, leProtocol},
      {"withdrawn", [](TKorQueueTimed& q, TWakeFd&) { EXPECT_TRUE(q.Unwatch(1)); }, leOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWakeFd alarm;
    TKorQueueTimed queue(64, &alarm);
    TSink sink;
    queue.Put("\rUNREAD\r");
    ASSERT_FALSE(queue.Watch("ab", 0, 1, sink).has_value());
    c.fail(queue, alarm);
    const auto outcomes = sink.WaitFor(c.code == leOK ? 0 : 1);
    if (c.code != leOK) {
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].Code, c.code);
    }
    queue.Arrive("b\rLATE REPLY\r");
    EXPECT_EQ(queue.Waiting(), 0);

    ASSERT_FALSE(queue.Quiet(2, 30, sink).has_value());
    queue.Arrive("more late bytes");
    AnswerAlarm(alarm, queue);
    const auto quiet = sink.WaitFor(outcomes.size() + 1);
    ASSERT_EQ(quiet.size(), outcomes.size() + 1);
    EXPECT_EQ(quiet.back().Code, leOK);
    EXPECT_EQ(quiet.back().Ticket, 2u);
    queue.Arrive("later than the quiet");
    EXPECT_EQ(queue.Waiting(), 0) << "only the next chunk's exchange is read again";
    ASSERT_FALSE(queue.Watch("n", 0, 3, sink).has_value());
    queue.Arrive("n\rNEXT\r");
    EXPECT_EQ(sink.WaitFor(quiet.size() + 1).back().Code, leOK);
    EXPECT_EQ(queue.Read(6, 100), "\rNEXT\r");
  }
}

TEST(EchoWatch, AQuietEndsEvenWhileTheInstrumentKeepsSending)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Quiet(1, 20, sink).has_value());
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (sink.WaitFor(0).empty() && std::chrono::steady_clock::now() < giveUp) {
    queue.Arrive("stream");
    if (Readable(alarm, 5)) {
      alarm.Lower();
      queue.Expire();
    }
  }
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u) << "a streaming instrument must not hold the link for ever";
  EXPECT_EQ(outcomes[0].Code, leOK);
}

// An alarm answered before the silence has passed (rung for an end an
// arrival has since moved) fails nothing: the echo is still awaited.
TEST(EchoWatch, AnAlarmBeforeTheSilenceEndsOnlySetsItAgain)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Watch("abc", 0, 1, sink).has_value());
  queue.TimeWatch(1, 60000); // never passes while the test runs
  queue.Arrive("a");
  alarm.Lower();
  queue.Expire();
  EXPECT_TRUE(sink.WaitFor(0).empty()) << "an early alarm failed the echo";
  queue.Arrive("bc");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "abc");
}

// Bytes the system already holds count as arrived when a silence ends: the
// filling thread may merely be late.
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
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  queue.SetInputProbe([&] { return ++asked == 1; });
  TSink sink;
  ASSERT_FALSE(queue.Watch("ab", 0, 1, sink).has_value());
  queue.TimeWatch(1, 20);
  AnswerAlarm(alarm, queue);
  EXPECT_TRUE(sink.WaitFor(0).empty()) << "held input keeps the echo awaited";
  queue.Arrive("ab");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
}

TEST(EchoWatch, LineFailuresFailTheEchoWithTheirCode)
{
  const struct {
    const char* name;
    void (*fail)(TKorQueueTimed&);
    EKorLinkErrno code;
  } cases[] = {
      {"signalled", [](TKorQueueTimed& q) { q.Signal(leBroken); }, leBroken},
      {"shut", [](TKorQueueTimed& q) { q.Shut(leAbort); }, leAbort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKorQueueTimed queue(64);
    TSink sink;
    ASSERT_FALSE(queue.Watch("ab", 0, 3, sink).has_value());
    c.fail(queue);
    const auto outcomes = sink.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].Code, c.code);
  }
}

TEST(EchoWatch, AShutQueueFailsALaterEchoAndQuietAtOnce)
{
  TKorQueueTimed queue(64);
  TSink sink;
  queue.Put("x");
  queue.Shut(leBroken);
  const auto echo = queue.Watch("x", 0, 1, sink);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Code, leBroken) << "bytes waiting before the chunk are never its echo";
  const auto quiet = queue.Quiet(2, 100, sink);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->Code, leBroken);
}

// A flush fails the reads waiting now. With none waiting it drops the reply
// bytes and leaves nothing behind that could fail a later, good reply.
TEST(EchoWatch, AFlushFailsOnlyWaitingReadsAndNeverTouchesAWatchedEcho)
{
  TKorQueueTimed queue(64);
  TSink sink;
  queue.Put("stale");
  ASSERT_FALSE(queue.Watch("ab", 0, 1, sink).has_value());
  queue.Arrive("a");
  queue.Abort();
  EXPECT_EQ(queue.Waiting(), 0);
  queue.Arrive("b?");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Bytes, "ab");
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
  queue.Put("r");
  EXPECT_EQ(queue.Read(1, 100), "r");
}

TEST(EchoWatch, OnlyTheCurrentTicketIsTimedOrWithdrawn)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Watch("z", 0, 5, sink).has_value());
  queue.TimeWatch(4, 10); // an older chunk's: must not time this one
  EXPECT_FALSE(Readable(alarm, 100));
  EXPECT_FALSE(queue.Unwatch(4));
  queue.Arrive("z");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Ticket, 5u);
  EXPECT_FALSE(queue.Unwatch(5)) << "an echo handed on cannot be withdrawn";
}

TEST(WakeFd, AlarmsRingOnceAndARaiseForGoodStays)
{
  TWakeFd wake;
  EXPECT_FALSE(Readable(wake, 0));
  wake.RaiseAt(TWakeFd::TClock::now() + 20ms);
  EXPECT_TRUE(Readable(wake, 2000));
  wake.Lower();
  EXPECT_FALSE(Readable(wake, 0));

  wake.RaiseAt(TWakeFd::TClock::now() + 30ms);
  wake.Disarm();
  EXPECT_FALSE(Readable(wake, 100)) << "a cancelled alarm does not ring";

  const uint64_t alarms = wake.Alarms();
  wake.RaiseAt(TWakeFd::TClock::now() + 30ms);
  wake.DisarmUnlessRaisedSince(alarms);
  EXPECT_TRUE(Readable(wake, 2000)) << "an alarm set since is kept";
  wake.Lower();

  wake.Raise();
  wake.RaiseAt(TWakeFd::TClock::now() + 10s);
  wake.Lower();
  wake.Disarm();
  EXPECT_TRUE(Readable(wake, 0)) << "a stop request is never taken back";
}

TEST(WakeFd, ALaterAlarmKeepsTheEarlierOne)
{
  TWakeFd wake;
  wake.RaiseAt(TWakeFd::TClock::now() + 20ms);
  wake.RaiseAt(TWakeFd::TClock::now() + 10s);
  EXPECT_TRUE(Readable(wake, 2000));
}
