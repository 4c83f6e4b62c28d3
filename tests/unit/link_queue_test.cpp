// Byte queues between threads: ordering, chunk measurement, abort, silence
// time-outs and overflow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/KorError.h"
#include "engine/KorQueue.h"
#include "engine/KorQueueTimed.h"
#include "platform/Clock.h"
#include "support/ErrorCode.h"

using namespace korlink;
using korlink::test::CodeOf;

namespace {

// Stands in for a stream reader: polls the queue's deadline every 5 ms.
class SignalPump {
public:
  // Starts polling at once, while still being constructed. The queue is held by reference and must
  // outlive the pump, so the tests declare the pump after the queue and it is destroyed first.
  explicit SignalPump(TKorQueueTimed& queue)
      : FThread([this, &queue] {
          while (!FStop.load()) {
            // Signalling leOK reports no error; it gives the queue the chance to notice that a
            // reader's deadline has passed.
            queue.Signal(leOK);
            SleepMs(5);
          }
        })
  {
  }
  ~SignalPump()
  {
    // The flag must be set before the join, or the loop would never end. The thread leaves after
    // its current sleep, about 5 ms at most.
    FStop = true;
    FThread.join();
  }

private:
  // Declared before the thread so that it is initialised before the new thread first reads it.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

} // namespace

TEST(LinkErrors, MessageCarriesTheCodeNumber)
{
  // The message holds only the number, and the name comes from ErrnoName. Listing both for codes 0
  // to 7 makes a renumbered or reordered code show up here.
  const struct {
    EKorLinkErrno code;
    const char* message;
    const char* name;
  } cases[] = {
      {leOK, "Error 0", "leOK"},
      {leTimeOut, "Error 1", "leTimeOut"},
      {leProtocol, "Error 2", "leProtocol"},
      {leReset, "Error 3", "leReset"},
      {leAbort, "Error 4", "leAbort"},
      {leInvalid, "Error 5", "leInvalid"},
      {leIllegal, "Error 6", "leIllegal"},
      {leBroken, "Error 7", "leBroken"},
  };
  for (const auto& c : cases) {
    const EKorLink error(c.code);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(ErrnoName(c.code), c.name);
  }
}

TEST(KorQueue, KeepsOrderAcrossTheEndOfTheRing)
{
  // Five bytes go in and two come out, which leaves three. Four more fill slots 5, 6 and 7 and
  // then slot 0, giving seven. Get(10) returns those seven in order and does not wait for three
  // more.
  TKorQueue queue(8);
  EXPECT_TRUE(queue.IsEmpty());
  queue.Put("abcde");
  EXPECT_EQ(queue.Get(2), "ab");
  EXPECT_EQ(queue.Count(), 3);
  queue.Put("fghi"); // wraps: write index passes the end of the ring
  EXPECT_EQ(queue.Count(), 7);
  EXPECT_EQ(queue.Get(10), "cdefghi");
  EXPECT_TRUE(queue.IsEmpty());

  // Covers all 256 byte values, including zero and those that are negative as a signed char.
  std::string allBytes;
  for (int b = 0; b < 256; ++b)
    allBytes += static_cast<char>(b);
  TKorQueue big(300);
  big.Put(allBytes);
  EXPECT_EQ(big.Get(300), allBytes);
}

TEST(KorQueue, PutHonoursTheLength)
{
  const struct {
    int32_t length;
    // A length of 3 stores the first three bytes. Zero and negative lengths mean the whole text,
    // and a length beyond its end is cut back to its five bytes.
    const char* stored;
  } cases[] = {{3, "abc"}, {0, "abcde"}, {-1, "abcde"}, {9, "abcde"}};
  for (const auto& c : cases) {
    TKorQueue queue(16);
    queue.Put("abcde", c.length);
    EXPECT_EQ(queue.Get(16), c.stored) << "length " << c.length;
  }
}

TEST(KorQueue, ScanMeasuresTheNextChunk)
{
  // Scan counts up to and including the first delimiter, but not beyond max or the bytes waiting.
  // In "[3f]x[41]|abc" the bar is the tenth byte, giving 10. In "abc>def" with a maximum of 3 the
  // count stops before the delimiter is reached.
  const struct {
    const char* waiting;
    int32_t max;
    int32_t expected;
  } cases[] = {
      {"[3f]x[41]|abc", 128, 10}, {"abc", 128, 3}, {"abc", 2, 2},    {"!abc", 128, 1},  {"p!q", 128, 2},
      {"[11]@[f0]sr", 128, 11},   {"?!", 128, 2},  {"xyzU", 128, 4}, {"abc>def", 3, 3}, {"ab>", 1, 1},
  };
  for (const auto& c : cases) {
    TKorQueue queue(64);
    queue.Put(c.waiting);
    EXPECT_EQ(queue.Scan(c.max, ">U|!rw"), c.expected) << c.waiting;
    EXPECT_EQ(queue.Count(), static_cast<int32_t>(std::strlen(c.waiting))) << "Scan must take nothing";
  }
}

TEST(KorQueue, GetBlocksUntilBytesArrive)
{
  TKorQueue queue(64);
  std::string got;
  // Asks for ten bytes but must return as soon as the four arrive, since Get waits only for the
  // queue to hold something. The result is the same if the Put comes first.
  std::thread reader([&] { got = queue.Get(10); });
  SleepMs(20);
  queue.Put("wxyz");
  reader.join();
  EXPECT_EQ(got, "wxyz");
}

TEST(KorQueue, AbortFromAnotherThreadReleasesThenFailsTheNextGet)
{
  TKorQueue queue(64);
  std::string got = "unset";
  std::thread reader([&] { got = queue.Get(10); });
  // Gives the reader time to start waiting. An abort that finds no reader stays pending and fails
  // the next call instead, which is a different case.
  SleepMs(20);
  queue.Abort();
  reader.join();
  // The single wait ends with nothing waiting; the abort is seen next time.
  EXPECT_EQ(got, "");
  EXPECT_EQ(CodeOf([&] { queue.Get(10); }), leAbort);

  // The abort was consumed: the next Get blocks again until a Put.
  std::thread again([&] { got = queue.Get(10); });
  SleepMs(20);
  queue.Put("ok");
  again.join();
  EXPECT_EQ(got, "ok");
}

TEST(KorQueue, AbortWithNoReaderFailsTheNextReaderAtOnce)
{
  TKorQueue queue(64);
  queue.Put("abc");
  queue.Abort();
  // The abort is reported although bytes are waiting. Reporting it uses it up, so the Get that
  // follows succeeds and finds the bytes untouched.
  EXPECT_EQ(CodeOf([&] { queue.Scan(10, "|"); }), leAbort);
  EXPECT_EQ(queue.Get(10), "abc") << "Clear is separate from an abort";
}

TEST(KorQueue, DropQueueNeverOverwritesWaitingBytes)
{
  TKorQueue queue(8);
  EXPECT_EQ(queue.Put("abcde"), 0u);
  // Put returns the number of bytes it could not store. Three of the eight places are free, so
  // "fgh" goes in and two bytes are dropped.
  EXPECT_EQ(queue.Put("fghij"), 2u);
  EXPECT_EQ(queue.Count(), 8) << "a queue holds what its capacity says";
  EXPECT_EQ(queue.Get(16), "abcdefgh");
}

TEST(KorQueue, BlockQueueDeliversACommandLongerThanItsCapacityWhole)
{
  TKorQueue queue(16, TKorOverflow::Block);
  std::string command;
  for (int i = 0; i < 1000; ++i)
    command += static_cast<char>('a' + i % 26);
  std::string received;
  // The consumer must already be running: Put returns only when all 1000 bytes have passed through
  // the 16 places, and nothing else makes room.
  std::thread consumer([&] {
    while (received.size() < command.size())
      received += queue.Get(5);
  });
  queue.Put(command);
  consumer.join();
  EXPECT_EQ(received, command);
}

TEST(KorQueue, BlockQueueNeverInterleavesTwoCommands)
{
  TKorQueue queue(32, TKorOverflow::Block);
  const std::string first(500, 'a');
  const std::string second(500, 'b');
  std::string received;
  std::thread consumer([&] {
    while (received.size() < first.size() + second.size())
      received += queue.Get(7);
  });
  // Either command may win the race, so both orders are accepted below. A put keeps its turn until
  // its last byte is queued, even though it waits for room many times.
  std::thread putterA([&] { queue.Put(first); });
  std::thread putterB([&] { queue.Put(second); });
  putterA.join();
  putterB.join();
  consumer.join();
  ASSERT_EQ(received.size(), 1000u);
  EXPECT_TRUE(received == first + second || received == second + first);
}

TEST(KorQueue, ClearDuringABlockedPutDiscardsTheRestOfThatCommand)
{
  TKorQueue queue(16, TKorOverflow::Block);
  std::thread putter([&] { queue.Put(std::string(100, 'x')); });
  // With nobody taking bytes, a nearly full queue means the put is still under way: at most 16 of
  // its 100 bytes can have gone in.
  while (queue.Count() < 15)
    SleepMs(1);
  // Clear has to end the blocked put as well as empty the ring. Otherwise the 84 bytes left would
  // start to fill it again and the put would never return.
  queue.Clear();
  putter.join();
  EXPECT_TRUE(queue.IsEmpty()) << "no fragment of a discarded command may be issued";
}

TEST(KorQueue, AbortReleasesPutsWaitingForRoomOrForTheirTurn)
{
  TKorQueue queue(16, TKorOverflow::Block);
  std::thread first([&] { queue.Put(std::string(100, 'a')); });
  // A full queue shows that the first put holds the turn and waits for room, so the second must
  // wait behind it.
  while (queue.Count() < 16)
    SleepMs(1);
  std::atomic<bool> secondStarted{false}, secondDone{false};
  std::thread second([&] {
    secondStarted = true;
    queue.Put(std::string(100, 'b')); // waits behind the first
    secondDone = true;
  });
  while (!secondStarted)
    SleepMs(1);
  // The flag is set just before the second put is called, so this pause lets that put reach its
  // wait.
  SleepMs(50);
  queue.Abort(); // nothing drains the queue: only the abort can end both puts
  first.join();
  // Polls for up to a second instead of joining, because a join would hang if the abort had
  // released only the first put.
  for (int64_t start = NowMs(); !secondDone && NowMs() - start < 1000;)
    SleepMs(1);
  EXPECT_TRUE(secondDone) << "the put waiting for its turn was not released";
  EXPECT_EQ(queue.Count(), 16) << "the waiting command added no fragment";
  queue.Clear(); // ends a put still waiting, so a failure cannot hang the test
  second.join();
}

TEST(KorQueue, RunIfDrainedWaitsForAPutUnderWay)
{
  TKorQueue queue(16, TKorOverflow::Block);
  std::thread putter([&] { queue.Put(std::string(40, 'y')); });
  while (queue.Count() < 16)
    SleepMs(1);
  // Takes 15 of the 16 bytes, so the queue soon runs empty while the put still has bytes to
  // deliver.
  std::string taken = queue.Get(15);
  // The queue may be empty for a moment, yet the command is not all queued.
  bool ran = false;
  while (taken.size() < 40) {
    // An empty ring is not enough for RunIfDrained: as long as the put holds bytes back it must
    // refuse to run. The result is collected over all passes, so a single wrong run is remembered.
    if (queue.IsEmpty())
      ran = ran || queue.RunIfDrained([] {});
    taken += queue.Get(40);
  }
  putter.join();
  EXPECT_EQ(taken, std::string(40, 'y'));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(queue.RunIfDrained([] {}));
}

TEST(KorQueueTimed, ReadOfNothingReturnsAtOnce)
{
  TKorQueueTimed queue(64);
  // No pump runs here, so nothing would check the deadline and a read that waited would not come
  // back.
  EXPECT_EQ(queue.Read(0, 100000), "");
}

TEST(KorQueueTimed, SilenceTimesOutAndEmptiesTheQueue)
{
  TKorQueueTimed queue(64);
  SignalPump pump(queue);
  queue.Put("ab");
  const int64_t start = NowMs();
  // Two of the four bytes are there, so the read waits until the pump's signal finds that 100 ms
  // have passed without a new byte.
  EXPECT_EQ(CodeOf([&] { queue.Read(4, 100); }), leTimeOut);
  EXPECT_LT(NowMs() - start, 1000);
  EXPECT_EQ(queue.Count(), 0) << "a partial reply is discarded, never handed out";
}

TEST(KorQueueTimed, ASlowTrickleDoesNotTimeOut)
{
  TKorQueueTimed queue(64);
  SignalPump pump(queue);
  std::thread writer([&] {
    for (char c : std::string("12345")) {
      SleepMs(40);
      queue.Put(std::string(1, c));
    }
  });
  // The whole read takes about 200 ms; no silence exceeds 100 ms... twice
  // the gaps, to stay clear of a loaded machine.
  std::string got;
  // Each byte starts the silence period afresh. The gaps of 40 ms stay below the limit of 150,
  // while the whole read takes about 200, so a limit on the total time would fail here.
  EXPECT_EQ(CodeOf([&] { got = queue.Read(5, 150); }), leOK);
  writer.join();
  EXPECT_EQ(got, "12345");
}

TEST(KorQueueTimed, SignalledErrorFailsTheWaitingReaderButNotALaterOne)
{
  TKorQueueTimed queue(64);
  queue.Put("xy");
  EKorLinkErrno code = leOK;
  std::thread reader([&] { code = CodeOf([&] { queue.Read(5, 100000); }); });
  // Read clears the error when it starts, so the signal must come after the reader has begun to
  // wait.
  SleepMs(20);
  queue.Signal(leBroken);
  reader.join();
  EXPECT_EQ(code, leBroken);
  queue.Put("abc");
  EXPECT_EQ(queue.Read(3, 100000), "abc") << "Read resets the error when it starts";
}

// With nobody reading, a flush drops what waits and leaves nothing pending
// that could fail a later read, and the good reply it is for.
TEST(KorQueueTimed, AbortWithNobodyWaitingDropsTheBytesAndLeavesNothingPending)
{
  TKorQueueTimed queue(64);
  queue.Put("stale");
  // Differs from TKorQueue, where an abort that finds no reader stays pending and fails the next
  // one.
  queue.Abort();
  EXPECT_EQ(queue.Count(), 0);
  queue.Put("fresh");
  EXPECT_EQ(queue.Read(5, 100), "fresh");
}

TEST(KorQueueTimed, AbortWhileWaitingReleasesTheReader)
{
  TKorQueueTimed queue(64);
  std::atomic<EKorLinkErrno> code{leOK};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The time-out of 100 seconds is far beyond the abort loop below, so a read that ends early
    // was ended by the abort.
    code = CodeOf([&] { queue.Read(5, 100000); });
    done = true;
  });
  // Only a read already waiting is failed: until it waits, each abort finds
  // nobody, so it is made again.
  for (const int64_t end = NowMs() + 10000; !done && NowMs() < end; SleepMs(1)) {
    queue.Abort();
    // A stream reader's next quiet poll delivers the abort.
    queue.Signal(leOK);
  }
  reader.join();
  EXPECT_EQ(code.load(), leAbort);
  queue.Put("fresh");
  EXPECT_EQ(queue.Read(5, 100), "fresh") << "the abort was used up by the read it failed";
}

TEST(KorQueueTimed, ManyProducersAndOneConsumerLoseNothing)
{
  TKorQueueTimed queue(1024);
  SignalPump pump(queue);
  constexpr int perProducer = 2000;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> dropped{0};
  auto produce = [&](char tag) {
    for (int i = 0; i < perProducer && !stop; ++i) {
      // The count and the put are separate steps, so both producers may pass the check at 900 and
      // reach 902. The gap up to 1024 absorbs that, and nothing should be dropped.
      while (queue.Count() > 900)
        std::this_thread::yield();
      dropped += queue.Put(std::string(1, tag));
    }
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  int as = 0, bs = 0;
  for (int i = 0; i < 2 * perProducer; ++i) {
    // Takes one byte at a time, 4000 in all. If one were lost, the pump would let the read time
    // out after two seconds of silence.
    const std::string byte = queue.Read(1, 2000);
    (byte == "a" ? as : bs)++;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(as, perProducer);
  EXPECT_EQ(bs, perProducer);
  EXPECT_EQ(dropped.load(), 0u);
}
