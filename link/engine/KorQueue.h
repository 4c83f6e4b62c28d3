#pragma once
// A fixed-size byte ring between threads, with one re-entrant lock and one
// auto-reset event that wakes a blocked reader. A link's command queue and
// every stream reader's reply queue are made of it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Event.h"

namespace korlink {

// What Put does with bytes beyond the free space. Bytes already waiting are
// never overwritten.
enum class TKorOverflow {
  // Drop the excess, which Put returns. A reply queue must never block the
  // thread that receives from the instrument.
  Drop,
  // Wait for room while the consumer drains the queue, so no byte of a
  // command is lost. Whole puts are serialised, so two commands never
  // interleave. A Clear during the wait discards the rest of the put, as it
  // discards every command already queued; an Abort releases every put that
  // waits for room or for its turn, dropping what is not yet queued.
  Block,
};

class TKorQueue {
public:
  explicit TKorQueue(int32_t capacity, TKorOverflow overflow = TKorOverflow::Drop);
  TKorQueue(const TKorQueue&) = delete;
  TKorQueue& operator=(const TKorQueue&) = delete;
  // Does not wake blocked readers: owners stop every user first.
  virtual ~TKorQueue();

  int32_t Capacity() const { return FCapacity; }
  // Waiting bytes. Takes no lock; hold Lock() around it for a consistent value.
  int32_t Count() const;
  // A snapshot taken without the lock.
  bool IsEmpty() const;

  // Appends the first `length` bytes of `data` (all of it when length <= 0)
  // and wakes a reader. `onStart`, when given, runs under the queue's lock
  // before the first byte is stored, atomically with the put as seen by
  // RunIfDrained. A closed queue takes nothing. Returns how many bytes a Drop
  // queue dropped for lack of room.
  std::size_t Put(std::string_view data, int32_t length = 0, const std::function<void()>& onStart = {});
  // Waits (once) until bytes are present or an abort is pending, then takes up
  // to `length` of them; raises EKorLink(leAbort) for a pending abort.
  std::string Get(int32_t length);
  // Waits as Get, then returns how many bytes the next chunk has: the waiting
  // bytes up to and including the first delimiter, cut at `max`; takes nothing.
  int32_t Scan(int32_t max, std::string_view delimiters);
  // The next chunk as Scan measures it, taken without waiting; empty when no
  // byte waits. A pending abort is left pending.
  std::string TakeChunk(int32_t max, std::string_view delimiters);
  // `hook` runs each time a Put has stored bytes, and when a put is cut short,
  // in place of waking a reader; never under the queue's lock, so a Put on a
  // queue with a hook must be made without holding it. Set before use.
  void SetOnStored(std::function<void()> hook) { FOnStored = std::move(hook); }
  // Makes the blocked reader, or else the next one, fail with leAbort.
  virtual void Abort();
  // For good: every later Get and Scan fails with leAbort, every Put, waiting
  // or to come, stores nothing more. For a consumer that has stopped.
  void Close();
  // Drops every waiting byte.
  void Clear();

  // Runs `action` under the queue's lock when no byte waits and no Put is
  // under way; true when it ran.
  bool RunIfDrained(const std::function<void()>& action);

  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(FLock); }

protected:
  // Wakes whoever waits for bytes; entered with FLock held.
  virtual void WakeReaders() { FEvent.SetEvent(); }
  // The internal steps below are entered with FLock held.
  std::string TakeBytes(int32_t n);
  int32_t StoreBytes(std::string_view data);
  int32_t FreeSpace() const { return FCapacity - Count(); }
  // Returns with `lock` released when it raises leAbort.
  int32_t WaitData(std::unique_lock<std::recursive_mutex>& lock, int32_t max);
  // The length of the next chunk among `n` waiting bytes.
  int32_t MeasureChunk(int32_t n, std::string_view delimiters) const;

  const int32_t FCapacity; // bytes it holds
  const int32_t FSlots;    // one more in the ring, so that full and empty differ
  const TKorOverflow FOverflow;
  std::atomic<int32_t> FWriteIndex{0};
  std::atomic<int32_t> FReadIndex{0};
  std::unique_ptr<uint8_t[]> FBuffer;
  mutable std::recursive_mutex FLock;
  TEvent FEvent{false, false};
  bool FAborted = false;
  bool FClosed = false;
  uint64_t FStored = 0; // bytes ever stored: a reader sees arrivals by its change

private:
  std::function<void()> FOnStored;
  TEvent FRoom{false, false};                // signalled when bytes leave the queue
  std::mutex FPutSerial;                     // one Put at a time on a Block queue
  int32_t FPutters = 0;                      // Puts under way, guarded by FLock
  uint64_t FClearGeneration = 0;             // counts Clears, guarded by FLock
  std::atomic<uint64_t> FAbortGeneration{0}; // counts Aborts
};

} // namespace korlink
