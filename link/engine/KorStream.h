#pragma once
// A stream reader: a thread that does nothing but receive the instrument's
// bytes into a reply queue, and tell the queue when the line has gone quiet
// or failed, so that waiting readers can time out or fail.
#include <atomic>
#include <memory>

#include "engine/KorQueueTimed.h"
#include "platform/Thread.h"

namespace korlink {

class TKorLink;

class TKorStream : public TThread {
public:
  // The reply queue gets the link's reply capacity. The derived class sets
  // its own fields, then calls Start() as its last step.
  explicit TKorStream(TKorLink& link);
  // The owner has requested termination and waited for the thread.
  ~TKorStream() override;

  TKorQueueTimed& Queue() { return *FQueue; }
  // True after a fatal error, and while the link is not marked open.
  bool IsStopped() const;
  bool Broken() const { return FBroken.load(std::memory_order_acquire); }

protected:
  // How long one receive may wait for input: short while a read waits, so its
  // silence limit is examined every few milliseconds; longer while nobody
  // waits, so idle links do not wake their readers 200 times a second. Input
  // ends either wait at once.
  int ReceiveWaitMs() const { return FQueue->HasWaiters() ? BusyWaitMs : IdleWaitMs; }
  static constexpr int BusyWaitMs = 5;
  static constexpr int IdleWaitMs = 100;

  std::atomic<bool> FBroken{false};
  TKorLink& FLink;
  std::unique_ptr<TKorQueueTimed> FQueue;
};

} // namespace korlink
