/*
 * Sorts incoming bytes into the echo of the current chunk, leftovers to drop and reply bytes, and
 * gives up on an echo that stays away too long. Expect starts a watch, Time sets its limit once
 * the chunk is out, and Take or the loop in WaitTimer settles it. State changes happen under
 * FGuard, and tickets keep a late call from touching a newer chunk. Take returns its outcome to
 * the caller, while failures and expiries go to the sink after the lock is released.
 */
#include "engine/KorEchoWatch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <utility>

namespace korlink {

std::optional<TEchoOutcome> TKorEchoWatch::Expect(const std::string& chunk, int32_t extra, TEchoTicket ticket)
{
  std::lock_guard guard(FGuard);
  FQuieting = false;
  if (FBroken != leOK) {
    FState = TState::Discard;
    return TEchoOutcome{FBroken, {}, ticket};
  }
  FState = TState::Echo;
  FExpected = chunk;
  // Extra bytes are waited for and returned but not compared: a 2-byte chunk with extra 1
  // completes at 3 bytes, of which the first 2 must match.
  FCount = chunk.size() + static_cast<std::size_t>(std::max(extra, 0));
  FEcho.clear();
  FTicket = ticket;
  // Untimed while the chunk goes out: a send that stalls fails by itself.
  FSilence = TDeadline(ForeverMs);
  return std::nullopt;
}

// The echo may be complete before the sender gets here; the state or ticket then no longer fits
// and the call does nothing.
void TKorEchoWatch::Time(TEchoTicket ticket, int32_t silenceMs)
{
  std::lock_guard guard(FGuard);
  if (FState != TState::Echo || FTicket != ticket)
    return;
  FSilence = TDeadline(silenceMs);
  FProbed = false;
  if (!FSilence.Forever())
    ArmFor(FSilence.End());
}

// True means the caller has taken the chunk back and no outcome will follow for it; false means it
// was settled already or another is being watched.
bool TKorEchoWatch::Withdraw(TEchoTicket ticket)
{
  std::lock_guard guard(FGuard);
  if (FState != TState::Echo || FTicket != ticket)
    return false;
  FState = TState::Discard;
  return true;
}

std::optional<TEchoOutcome> TKorEchoWatch::Quiet(TEchoTicket ticket, int32_t quietMs)
{
  std::lock_guard guard(FGuard);
  if (FBroken != leOK)
    return TEchoOutcome{FBroken, {}, ticket};
  FState = TState::Discard;
  FQuieting = true;
  FTicket = ticket;
  FSilence = TDeadline(quietMs);
  // Arrivals restart the silence, so this overall limit ends the wait on a line that keeps
  // talking. Dividing first keeps the product from overflowing.
  FLimit = TDeadline(quietMs >= ForeverMs / QuietRounds ? ForeverMs : quietMs * QuietRounds);
  FProbed = false;
  ArmFor(TimerEnd());
  return std::nullopt;
}

std::string_view TKorEchoWatch::Take(std::string_view bytes, std::optional<TEchoOutcome>& outcome)
{
  std::lock_guard guard(FGuard);
  ++FArrivals;
  if (FState == TState::Idle)
    return bytes;
  // Any arrival, kept or dropped, restarts the silence.
  FSilence.Restart();
  FProbed = false;
  if (FState == TState::Discard)
    return {}; // late bytes of a failed exchange
  // With 2 of 3 echo bytes present, an arrival of 5 bytes gives 1 to the echo and, if it matches,
  // returns 4 as reply. The returned view points into the caller's bytes.
  const std::size_t kept = std::min(bytes.size(), FCount - FEcho.size());
  FEcho.append(bytes.substr(0, kept));
  if (FEcho.size() < FCount)
    return {};
  const bool matched = FEcho.compare(0, FExpected.size(), FExpected) == 0;
  outcome = TEchoOutcome{matched ? leOK : leProtocol, std::move(FEcho), FTicket};
  FEcho.clear();
  // What follows a good echo is the reply; what follows a wrong one belongs
  // to the failed exchange.
  FState = matched ? TState::Idle : TState::Discard;
  return matched ? bytes.substr(kept) : std::string_view();
}

// Runs with FGuard held. Leaving the watched state here is what keeps a second failure from
// reporting the same ticket twice.
std::optional<TEchoOutcome> TKorEchoWatch::FailWatched(EKorLinkErrno code)
{
  if (FState == TState::Echo) {
    FState = TState::Discard; // the part of the echo that came is never handed out
    return TEchoOutcome{code, {}, FTicket};
  }
  if (FQuieting) {
    FQuieting = false;
    return TEchoOutcome{code, {}, FTicket};
  }
  return std::nullopt;
}

void TKorEchoWatch::Fail(EKorLinkErrno code)
{
  std::optional<TEchoOutcome> outcome;
  {
    std::lock_guard guard(FGuard);
    outcome = FailWatched(code);
  }
  HandOn(std::move(outcome));
}

void TKorEchoWatch::Break(EKorLinkErrno code)
{
  std::optional<TEchoOutcome> outcome;
  {
    std::lock_guard guard(FGuard);
    // The first cause is kept, and later breaks report it too until Mend.
    if (FBroken == leOK)
      FBroken = code;
    outcome = FailWatched(FBroken);
  }
  HandOn(std::move(outcome));
}

void TKorEchoWatch::Mend()
{
  std::lock_guard guard(FGuard);
  FBroken = leOK;
}

TKorEchoWatch::TClock::time_point TKorEchoWatch::TimerEnd() const
{
  if (FQuieting && !FLimit.Forever())
    return std::min(FSilence.End(), FLimit.End());
  return FSilence.End();
}

// FArmedAt at its maximum means nothing is armed, so the next finite end sets the timer.
void TKorEchoWatch::ArmFor(TClock::time_point end)
{
  // A timer that rings before `end` anyway finds the new limit then.
  if (end >= FArmedAt)
    return;
  FArmedAt = end;
  FTimer.ArmAt(end);
}

TKorEchoWatch::TWoken TKorEchoWatch::WaitTimer()
{
  std::unique_lock lock(FGuard);
  for (;;) {
    if (FStopping)
      return TWoken::Stop;
    // A nudge is used up by the wait that reports it, while FStopping stays set and ends later
    // waits as well.
    if (std::exchange(FNudged, false))
      return TWoken::Nudged;
    const bool limitPassed = Timed() && FQuieting && FLimit.Passed();
    if (Timed() && (limitPassed || FSilence.Passed())) {
      if (!limitPassed && !FProbed && FInputProbe) {
        // The port is looked at once more: input the system holds has arrived.
        FProbed = true;
        // The probe runs unlocked so that Take can get in meanwhile. A changed count shows that it
        // did and has already restarted the silence.
        const uint64_t arrivals = FArrivals;
        lock.unlock();
        const bool held = FInputProbe();
        lock.lock();
        // FProbed stays true, so held input extends the silence just once unless bytes really
        // arrive.
        if (held && FArrivals == arrivals && Timed())
          FSilence.Restart();
        continue;
      }
      std::optional<TEchoOutcome> outcome;
      // A quiet cut off by its overall limit also ends with leOK.
      if (FQuieting) {
        FQuieting = false;
        outcome = TEchoOutcome{leOK, {}, FTicket};
      } else {
        outcome = FailWatched(leTimeOut);
      }
      lock.unlock();
      HandOn(std::move(outcome));
      return TWoken::Expired;
    }
    if (Timed())
      ArmFor(TimerEnd()); // an arrival moved the end past the ring
    lock.unlock();
    pollfd fds[2] = {{FTimer.Fd(), POLLIN, 0}, {FTimerWake.Fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    lock.lock();
    if ((fds[0].revents & POLLIN) != 0) {
      FTimer.Clear();
      FArmedAt = TClock::time_point::max();
    }
    // Lowering the event loses no request, because the flags are set under the lock and read again
    // at the top of the loop.
    if ((fds[1].revents & POLLIN) != 0)
      FTimerWake.Lower();
  }
}

void TKorEchoWatch::Nudge()
{
  std::lock_guard guard(FGuard);
  FNudged = true;
  FTimerWake.Raise();
}

void TKorEchoWatch::Stop()
{
  std::lock_guard guard(FGuard);
  FStopping = true;
  FTimerWake.Raise();
}

// Cancels a ring left over from a settled watch, so the waiting thread is not woken for nothing.
void TKorEchoWatch::Rest()
{
  std::lock_guard guard(FGuard);
  if (Timed() || FArmedAt == TClock::time_point::max())
    return;
  FArmedAt = TClock::time_point::max();
  FTimer.Disarm();
}

// Callers have released FGuard by now, so the sink may call back into the watch, for instance to
// expect the next chunk.
void TKorEchoWatch::HandOn(std::optional<TEchoOutcome> outcome)
{
  if (outcome)
    FSink.EchoCame(std::move(*outcome));
}

} // namespace korlink
