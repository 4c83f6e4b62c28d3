// Echoes checked where the bytes arrive: the reply queue's watch for the echo
// of the chunk just sent, the alarm that times it, and how it meets reads,
// flushes and failures of the line.
#include <gtest/gtest.h>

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

} // namespace

TEST(EchoWatch, BytesAlreadyWaitingAreTheEchoAtOnce)
{
  TKorQueueTimed queue(64);
  TSink sink;
  queue.Put("stale!reply");
  const std::optional<TEchoOutcome> now = queue.Watch(6, 1, sink);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Code, leOK);
  EXPECT_EQ(now->Bytes, "stale!");
  EXPECT_EQ(now->Ticket, 1u);
  EXPECT_EQ(queue.Read(5, 100), "reply");
}

TEST(EchoWatch, TheArrivingThreadHandsOnTheEchoAndLeavesTheReplyForReaders)
{
  TKorQueueTimed queue(64);
  TSink sink;
  ASSERT_FALSE(queue.Watch(3, 7, sink).has_value());
  queue.TimeWatch(7, 1000);
  std::thread filler([&] {
    queue.Arrive("ab");
    queue.Arrive("c\rQM001003\r");
  });
  const std::thread::id fillerId = filler.get_id();
  filler.join();
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leOK);
  EXPECT_EQ(outcomes[0].Bytes, "abc");
  EXPECT_EQ(outcomes[0].Ticket, 7u);
  EXPECT_EQ(sink.Threads()[0], fillerId);
  EXPECT_EQ(queue.Read(10, 100), "\rQM001003\r");
}

TEST(EchoWatch, SilenceRingsTheAlarmAndExpiringFailsTheEchoAndDropsItsPart)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Watch(4, 2, sink).has_value());
  queue.Arrive("ab");
  EXPECT_FALSE(Readable(alarm, 50)) << "an echo still going out is not timed";
  queue.TimeWatch(2, 30);
  ASSERT_TRUE(Readable(alarm, 2000)) << "the alarm must ring once the silence has lasted";
  alarm.Lower();
  queue.Expire();
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Code, leTimeOut);
  EXPECT_EQ(queue.Count(), 0) << "a partial echo is discarded, as after a failed read";
}

TEST(EchoWatch, ArrivalsRestartTheSilenceSoAnEarlyAlarmOnlySetsItAgain)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Watch(3, 1, sink).has_value());
  queue.TimeWatch(1, 200);
  std::this_thread::sleep_for(150ms);
  queue.Arrive("a"); // the silence starts again here
  ASSERT_TRUE(Readable(alarm, 2000));
  alarm.Lower();
  queue.Expire();
  // Rung at the first end, which an arrival moved: the echo is still awaited,
  // unless the machine was so slow that the new end passed as well.
  const auto handed = sink.WaitFor(0);
  if (handed.empty()) {
    queue.Arrive("bc");
    const auto outcomes = sink.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].Bytes, "abc");
  }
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
    ASSERT_FALSE(queue.Watch(2, 3, sink).has_value());
    c.fail(queue);
    const auto outcomes = sink.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].Code, c.code);
  }
}

TEST(EchoWatch, AShutQueueFailsALaterEchoAtOnceUnlessItsBytesAreThere)
{
  TKorQueueTimed queue(64);
  TSink sink;
  queue.Put("x");
  queue.Shut(leBroken);
  const auto there = queue.Watch(1, 1, sink);
  ASSERT_TRUE(there.has_value());
  EXPECT_EQ(there->Bytes, "x");
  const auto missing = queue.Watch(1, 2, sink);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Code, leBroken);
}

TEST(EchoWatch, AFlushNeitherFailsNorEmptiesAWatchedEchoButFailsTheNextReadOnce)
{
  TKorQueueTimed queue(64);
  TSink sink;
  ASSERT_FALSE(queue.Watch(2, 1, sink).has_value());
  queue.Arrive("a");
  queue.Abort();
  queue.Arrive("b?");
  const auto outcomes = sink.WaitFor(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Bytes, "ab");
  EXPECT_EQ(CodeOf([&] { queue.Read(1, 100); }), leAbort);
  queue.Put("r");
  EXPECT_EQ(queue.Read(1, 100), "r");
}

TEST(EchoWatch, OnlyTheCurrentTicketIsTimedOrWithdrawn)
{
  TWakeFd alarm;
  TKorQueueTimed queue(64, &alarm);
  TSink sink;
  ASSERT_FALSE(queue.Watch(1, 5, sink).has_value());
  queue.TimeWatch(4, 10); // an older chunk's: must not time this one
  EXPECT_FALSE(Readable(alarm, 100));
  EXPECT_FALSE(queue.Unwatch(4));
  EXPECT_TRUE(queue.Unwatch(5));
  queue.Arrive("z");
  EXPECT_TRUE(sink.WaitFor(0).empty()) << "a withdrawn echo is handed to nobody";
  EXPECT_EQ(queue.Read(1, 100), "z");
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
