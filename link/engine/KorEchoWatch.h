#pragma once
// The echo watch of a link: what the link expects back for the chunk it has
// just sent, what it does with the bytes its transport receives meanwhile, and
// the quiet it keeps after an exchange failed.
//
// Every byte a transport receives passes through the watch before it may
// become a reply (Receive). Bytes that come while no chunk is out are replies.
// Once a chunk is expected, the next bytes to arrive are its echo: only bytes
// that arrive after the chunk, so a reply nobody has read yet stays readable
// ahead of whatever follows the echo. The thread that completes an echo, or
// sees it fail, hands the outcome to the link, with no lock of the watch held.
//
// After a failed echo everything that may belong to the failed exchange is
// dropped: what arrives before the next chunk goes out, which the link sends
// only once the line has been quiet for a while (Quiet), so that no late byte
// of the failed exchange is read as a reply or as the next chunk's echo.
//
// The silence limits are kept by one timer thread (the link's, in WaitTimer)
// that sleeps on a timer descriptor: arming it for a limit sooner than it is
// armed for, and disarming it once the link is idle (Rest), wake nobody, so a
// limit met costs no thread a wake-up and an idle link sleeps for good.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/KorEcho.h"
#include "engine/KorError.h"
#include "platform/Clock.h"
#include "platform/TimerFd.h"
#include "platform/WakeFd.h"

namespace korlink {

class TKorEchoWatch {
public:
  // An instrument that keeps sending is given up on after this many silence
  // limits of quiet asked for, so that the link goes on.
  static constexpr int32_t QuietRounds = 4;

  explicit TKorEchoWatch(IKorEchoSink& sink) : FSink(sink) {}
  TKorEchoWatch(const TKorEchoWatch&) = delete;
  TKorEchoWatch& operator=(const TKorEchoWatch&) = delete;

  // Asked once before a silence limit is declared passed, without the watch's
  // lock: true when input is held by the system and not yet received, which
  // then counts as an arrival (on a busy machine the receiving thread may run
  // late, yet the instrument did answer). Set before use.
  void SetInputProbe(std::function<bool()> probe) { FInputProbe = std::move(probe); }

  // The link's side.
  // Before the chunk `ticket` goes out: the next `chunk.size() + extra` bytes
  // to arrive are its echo (`extra` bytes follow the echo of a command-pipe
  // chunk and go with it). leOK when their first bytes are the chunk,
  // leProtocol when not. Untimed until Time. Returned at once only when the
  // line is broken and nothing can come.
  std::optional<TEchoOutcome> Expect(const std::string& chunk, int32_t extra, TEchoTicket ticket);
  // The chunk has gone out: its echo fails with leTimeOut after `silenceMs`
  // without an arrival.
  void Time(TEchoTicket ticket, int32_t silenceMs);
  // Withdraws the echo of `ticket` as failed; false when it was already handed on.
  bool Withdraw(TEchoTicket ticket);
  // After a failed exchange: drops whatever arrives, and once nothing has for
  // `quietMs` hands on leOK under `ticket`. Returned at once only when the
  // line is broken.
  std::optional<TEchoOutcome> Quiet(TEchoTicket ticket, int32_t quietMs);

  // The transport's side. Every received byte, in order, from one thread at a
  // time: the echo's bytes are kept, the replies go to `store`, and an echo
  // this completes is handed on after `store` ran and the lock was let go.
  // This is where reply bytes arrive.
  template <class TStore> void Receive(std::string_view bytes, TStore&& store)
  {
    HandOn(Intake(bytes, store));
  }
  // Receive in two steps, for a transport whose receiving thread holds a lock
  // of its own while it stores: the outcome Intake returns is handed on with
  // HandOn once that lock is let go.
  template <class TStore>
  [[nodiscard]] std::optional<TEchoOutcome> Intake(std::string_view bytes, TStore&& store)
  {
    std::optional<TEchoOutcome> outcome;
    const std::string_view replies = Take(bytes, outcome);
    if (!replies.empty())
      store(replies);
    return outcome;
  }
  // Called after every intake, on every transport, with no lock held: the
  // one place where received bytes are known to be in (replies stored, an
  // echo settled), and where whoever waits on the link may be told.
  void HandOn(std::optional<TEchoOutcome> outcome);
  // The exchange under way failed on the line: the echo or quiet watched
  // fails with `code`.
  void Fail(EKorLinkErrno code);
  // The line failed under the transport: the echo or quiet watched fails with
  // `code`, and so does every later one until Mend.
  void Break(EKorLinkErrno code);
  // A new line (the link opens again): echoes can come again.
  void Mend();

  // The timer thread's side.
  enum class TWoken { Stop, Expired, Nudged };
  // Waits until a silence limit passes (its outcome is handed on before this
  // returns), Nudge or Stop.
  TWoken WaitTimer();
  void Nudge();
  void Stop();
  // The link is idle: the timer is disarmed, so that an idle link is never
  // woken.
  void Rest();

private:
  enum class TState {
    Idle,    // no chunk out: bytes are replies
    Echo,    // collecting the echo of the chunk FTicket
    Discard, // an exchange failed: bytes are dropped until the next chunk
  };
  using TClock = std::chrono::steady_clock;

  // Entered with FGuard held.
  std::string_view Take(std::string_view bytes, std::optional<TEchoOutcome>& outcome);
  std::optional<TEchoOutcome> FailWatched(EKorLinkErrno code);
  bool Timed() const { return (FState == TState::Echo && !FSilence.Forever()) || FQuieting; }
  TClock::time_point TimerEnd() const;
  // Arms the timer for `end` unless it rings sooner anyway.
  void ArmFor(TClock::time_point end);

  IKorEchoSink& FSink;
  std::function<bool()> FInputProbe;
  std::mutex FGuard;
  TTimerFd FTimer;
  TWakeFd FTimerWake; // Nudge and Stop
  TState FState = TState::Idle;
  std::string FExpected;  // the chunk, for an echo
  std::size_t FCount = 0; // bytes of the echo, with the extra ones
  std::string FEcho;      // what came of it so far
  TEchoTicket FTicket = 0;
  bool FQuieting = false; // a quiet under FTicket is being waited for
  TDeadline FSilence{ForeverMs};
  TDeadline FLimit{ForeverMs}; // for a quiet: when it ends however busy the line is
  bool FProbed = false;        // the input probe was asked since the last arrival
  uint64_t FArrivals = 0;
  EKorLinkErrno FBroken = leOK;
  bool FStopping = false;
  bool FNudged = false;
  // When the timer rings; max while disarmed.
  TClock::time_point FArmedAt = TClock::time_point::max();
};

} // namespace korlink
