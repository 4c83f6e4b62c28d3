#pragma once
// A stream reader: a thread that does nothing but receive the instrument's
// bytes into a reply queue, and tell the queue when the line has failed, so
// that waiting readers fail too. It sleeps in its receive for as long as the
// line is quiet: the queue's readers time themselves out, and Stop wakes the
// thread wherever it waits, so an idle reader costs nothing and ends at once.
// Every byte received passes through the link's echo watch first (Deliver).
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/KorEcho.h"
#include "engine/KorQueueTimed.h"
#include "platform/Thread.h"
#include "platform/WakeFd.h"

namespace korlink {

class TKorLink;

class TKorStream : public TThread {
public:
  // The reply queue gets the link's reply capacity. The derived class sets
  // its own fields, then calls Start() as its last step.
  explicit TKorStream(TKorLink& link);
  // Stops the thread if the owner has not.
  ~TKorStream() override;

  TKorQueueTimed& Queue() { return *FQueue; }
  // True after a fatal error, and while the link is not marked open.
  bool IsStopped() const;
  bool Broken() const { return FBroken.load(std::memory_order_acquire); }
  // Asks the thread to end, wakes it wherever it waits and waits for its end.
  void Stop();
  // For a caller about to wait: takes in what has arrived, without waiting,
  // unless the thread is doing so; true when something came. An echo this
  // completes is left in `settled`, for the caller to hand on once it let go
  // of its locks. Readers that cannot do it say false.
  virtual bool ReceiveNow(std::optional<TEchoOutcome>&) { return false; }

protected:
  // The reader's body; an exception from it breaks the link (see Execute).
  virtual void Receive() = 0;
  // Breaks the reader for good: from now on every read that has to wait
  // fails with leBroken, while bytes already received can still be read.
  void Break();
  // After bytes were taken in, with no lock held: tells the link when reply
  // bytes wait (an echo's are none).
  void TellIfRepliesWait();
  // Waits until Stop is asked for, or at most `ms` milliseconds (-1: no limit).
  void WaitForStop(int ms);
  // Readable once Stop is asked for; readers poll it beside their input.
  int WakeFd() const { return FWake.Fd(); }
  // Received bytes: the echo watch keeps an echo's, the replies go into the
  // queue, and an echo they complete is handed on.
  void Deliver(std::string_view bytes);
  // As Deliver, but the echo completed is returned instead, for the caller
  // to hand on with the watch's HandOn once it let go of its own locks.
  [[nodiscard]] std::optional<TEchoOutcome> Intake(std::string_view bytes);
  // A pass of a reader that cannot deliver: a broken one waits for Stop; one
  // whose link is closed fails the waiting reads and looks again shortly.
  void IdleWhileStopped();

  static constexpr int StoppedPassMs = 5;

  std::atomic<bool> FBroken{false};
  TKorLink& FLink;
  TWakeFd FWake;
  std::unique_ptr<TKorQueueTimed> FQueue;

private:
  // Runs Receive. Should it throw, the reader breaks, and so does its link,
  // which wakes everyone waiting on either, and says why in its faults.
  void Execute() final;
};

} // namespace korlink
