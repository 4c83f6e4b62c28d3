// The platform layer under the link engine: events, threads and trace output.
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/TraceOut.h"
#include "unit/link_test_support.h"

namespace korlink::test {
namespace {

// Checks events, threads and trace output by what a waiting or joining thread can observe. The
// event tests pair SetEvent with WaitFor, the thread tests read what TProbeThread recorded once it
// has ended, and the trace test compares captured standard output with the lines written.
TEST(Event, AnAutoResetSignalWaitsForOneWaiterAndReleasesOnlyIt)
{
  TEvent event(false, false);
  EXPECT_FALSE(event.WaitFor(10));
  event.SetEvent(); // nobody waits: it stays pending
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.IsSet()) << "the wait it released reset it";
  EXPECT_FALSE(event.WaitFor(10));

  TEvent initially(false, true);
  EXPECT_TRUE(initially.WaitFor(0));
  EXPECT_FALSE(initially.WaitFor(0));
}

TEST(Event, AManualResetEventReleasesEveryWaiterUntilReset)
{
  TEvent event(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      event.WaitFor();
      ++released;
    });
  // May run before some threads wait; the event stays set, so latecomers pass too.
  event.SetEvent();
  for (auto& w : waiters)
    w.join();
  EXPECT_EQ(released, 3);
  EXPECT_TRUE(event.WaitFor(0)) << "still set";
  event.ResetEvent();
  EXPECT_FALSE(event.WaitFor(10));
}

class TProbeThread : public TThread {
public:
  // Start comes last, when the fields that Execute uses are already initialized.
  explicit TProbeThread(bool fail) : TThread("kor-probe-thread-long-name"), FFail(fail) { Start(); }
  ~TProbeThread() override
  {
    // Execute loops until Terminate, and must have ended before this class's fields are destroyed.
    Terminate();
    WaitFor();
  }

  // Written by the thread without a lock, so read these only after WaitFor.
  std::size_t Stack = 0;
  std::string Name;

protected:
  void Execute() override
  {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &Stack);
      pthread_attr_destroy(&attr);
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    Name = name;
    if (FFail)
      throw std::runtime_error("body failed");
    while (!Terminated())
      std::this_thread::yield();
  }

private:
  const bool FFail;
};

TEST(Thread, RunsWithItsStackSizeAndNameUntilAskedToEnd)
{
  TProbeThread thread(false);
  // Execute records stack and name before it first looks at Terminated, so an early request still
  // leaves both to check.
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_GE(thread.Stack, TThread::DefaultStackSize);
  EXPECT_EQ(thread.Name, "kor-probe-threa") << "cut to the 15 bytes the system keeps";
  thread.WaitFor(); // a second wait is harmless
}

TEST(Thread, AnExceptionEndsOnlyTheThread)
{
  TProbeThread thread(true);
  // No Terminate is needed: the throw comes before the loop and ends Execute.
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
}

TEST(TraceOut, LinesOfDifferentThreadsNeverMixWithinALine)
{
  constexpr int Threads = 4;
  constexpr int Lines = 200;
  // Each thread has its own letter, thread 2 writing 300 times 'c', so a mixed line matches no
  // expected one.
  const auto lineOf = [](int t) { return "thread " + std::to_string(t) + " " + std::string(300, 'a' + t); };
  std::vector<std::string> written;
  {
    TStdoutCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < Lines; ++i)
          WriteTraceLine(lineOf(t));
      });
    for (auto& t : threads)
      t.join();
    written = capture.Finish();
  }
  // Threads may interleave whole lines in any order, so only contents and counts are compared: 4
  // times 200 lines.
  std::multiset<std::string> expected;
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < Lines; ++i)
      expected.insert(lineOf(t));
  EXPECT_EQ(std::multiset<std::string>(written.begin(), written.end()), expected);
}

} // namespace
} // namespace korlink::test
