#include "engine/KorQueue.h"

#include <algorithm>

#include "engine/KorError.h"

namespace korlink {

// The ring is not zero-filled: its pages then become resident only as bytes
// pass through them, which keeps an idle link small.
TKorQueue::TKorQueue(int32_t capacity, TKorOverflow overflow)
    : FCapacity(std::max(capacity, 1)), FSlots(FCapacity + 1), FOverflow(overflow),
      FBuffer(std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(FSlots)))
{
}

TKorQueue::~TKorQueue() = default;

int32_t TKorQueue::Count() const
{
  const int32_t write = FWriteIndex.load(std::memory_order_acquire);
  const int32_t read = FReadIndex.load(std::memory_order_acquire);
  return (write + FSlots - read) % FSlots;
}

bool TKorQueue::IsEmpty() const
{
  return FReadIndex.load(std::memory_order_acquire) == FWriteIndex.load(std::memory_order_acquire);
}

std::string TKorQueue::TakeBytes(int32_t n)
{
  std::string result;
  if (n <= 0)
    return result;
  result.resize(static_cast<std::size_t>(n));
  int32_t read = FReadIndex.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < n; ++i) {
    result[static_cast<std::size_t>(i)] = static_cast<char>(FBuffer[read]);
    read = (read + 1) % FSlots;
  }
  FReadIndex.store(read, std::memory_order_release);
  FRoom.SetEvent();
  return result;
}

int32_t TKorQueue::StoreBytes(std::string_view data)
{
  const auto n =
      static_cast<int32_t>(std::min<std::size_t>(data.size(), static_cast<std::size_t>(FreeSpace())));
  int32_t write = FWriteIndex.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < n; ++i) {
    FBuffer[write] = static_cast<uint8_t>(data[static_cast<std::size_t>(i)]);
    write = (write + 1) % FSlots;
  }
  FWriteIndex.store(write, std::memory_order_release);
  FStored += static_cast<uint64_t>(n);
  return n;
}

std::size_t TKorQueue::Put(std::string_view data, int32_t length, const std::function<void()>& onStart)
{
  if (length > 0 && static_cast<std::size_t>(length) < data.size())
    data = data.substr(0, static_cast<std::size_t>(length));

  // Taken before queueing behind another put, so an Abort releases every put
  // that is waiting when it comes, not only the one holding the queue.
  const uint64_t aborts = FAbortGeneration.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> serial(FPutSerial, std::defer_lock);
  if (FOverflow == TKorOverflow::Block)
    serial.lock();

  std::unique_lock lock(FLock);
  if (FClosed)
    return 0; // nobody will ever take it, so it must not even mark the queue busy
  ++FPutters;
  if (onStart)
    onStart();
  const uint64_t clears = FClearGeneration;
  const auto discarded = [&] {
    return FClosed || FClearGeneration != clears ||
           FAbortGeneration.load(std::memory_order_acquire) != aborts;
  };
  for (;;) {
    // The consumer threw the queued commands away, or the queue is being torn
    // down: the rest of this command goes with them rather than being issued
    // as a fragment, and nobody may be left to make room.
    if (FClosed || (FOverflow == TKorOverflow::Block && discarded()))
      break;
    data.remove_prefix(static_cast<std::size_t>(StoreBytes(data)));
    if (FOnStored) {
      // Outside the lock: the hook sends, which takes other queues' locks.
      lock.unlock();
      FOnStored();
      lock.lock();
    } else {
      WakeReaders();
    }
    if (data.empty())
      break;
    if (FOverflow == TKorOverflow::Drop)
      break;
    lock.unlock();
    FRoom.WaitFor();
    lock.lock();
  }
  --FPutters;
  // A put cut short leaves nothing new to read, yet the consumer may be
  // waiting for it to end before it can find the queue drained: wake it.
  if (!data.empty()) {
    if (FOnStored) {
      lock.unlock();
      FOnStored();
    } else {
      WakeReaders();
    }
  }
  return FOverflow == TKorOverflow::Drop ? data.size() : 0;
}

int32_t TKorQueue::WaitData(std::unique_lock<std::recursive_mutex>& lock, int32_t max)
{
  if (FAborted || FClosed) {
    FAborted = false;
    lock.unlock();
    throw EKorLink(leAbort);
  }
  if (IsEmpty()) {
    // A single wait, not a loop: a stale signal or an abort may end it with
    // nothing waiting; the abort is then seen by the next call.
    lock.unlock();
    FEvent.WaitFor();
    lock.lock();
  }
  return std::min(Count(), max);
}

std::string TKorQueue::Get(int32_t length)
{
  std::unique_lock lock(FLock);
  const int32_t n = WaitData(lock, length);
  return TakeBytes(n);
}

int32_t TKorQueue::MeasureChunk(int32_t n, std::string_view delimiters) const
{
  int32_t position = FReadIndex.load(std::memory_order_relaxed);
  for (int32_t offset = 0; offset < n; ++offset) {
    if (delimiters.find(static_cast<char>(FBuffer[position])) != std::string_view::npos)
      return offset + 1;
    position = (position + 1) % FSlots;
  }
  return n;
}

int32_t TKorQueue::Scan(int32_t max, std::string_view delimiters)
{
  std::unique_lock lock(FLock);
  return MeasureChunk(WaitData(lock, max), delimiters);
}

std::string TKorQueue::TakeChunk(int32_t max, std::string_view delimiters)
{
  std::lock_guard lock(FLock);
  return TakeBytes(MeasureChunk(std::min(Count(), max), delimiters));
}

void TKorQueue::Abort()
{
  std::lock_guard lock(FLock);
  FAborted = true;
  FAbortGeneration.fetch_add(1, std::memory_order_acq_rel);
  WakeReaders();
  FRoom.SetEvent();
}

void TKorQueue::Close()
{
  std::lock_guard lock(FLock);
  FClosed = true;
  WakeReaders();
  FRoom.SetEvent();
}

void TKorQueue::Clear()
{
  std::lock_guard lock(FLock);
  FReadIndex.store(0, std::memory_order_release);
  FWriteIndex.store(0, std::memory_order_release);
  ++FClearGeneration;
  FRoom.SetEvent();
}

bool TKorQueue::RunIfDrained(const std::function<void()>& action)
{
  std::lock_guard lock(FLock);
  if (!IsEmpty() || FPutters > 0)
    return false;
  action();
  return true;
}

} // namespace korlink
