#include "engine/KorQueueTimed.h"

#include <algorithm>
#include <utility>

#include "platform/WakeFd.h"

namespace korlink {

TKorQueueTimed::TKorQueueTimed(int32_t capacity, TWakeFd* alarm)
    : TKorQueue(capacity, TKorOverflow::Drop), FAlarm(alarm)
{
}

void TKorQueueTimed::THandOn::operator()()
{
  if (Sink != nullptr)
    Sink->EchoCame(std::move(Outcome));
}

void TKorQueueTimed::WakeReaders()
{
  // A reader woken while the lock is still held would only block on it again.
  if (FWakeLater)
    FWakeDue = true;
  else
    FChanged.notify_all();
}

int32_t TKorQueueTimed::Waiting() const
{
  auto lock = Lock();
  return Echoing() ? FHeld : Count();
}

bool TKorQueueTimed::SilencePassed(TDeadline& silence, bool& probed)
{
  if (!silence.Passed())
    return false;
  if (!probed && FInputProbe) {
    probed = true;
    if (FInputProbe()) {
      silence.Restart();
      return false;
    }
  }
  return true;
}

EKorLinkErrno TKorQueueTimed::WaitFor(int32_t length, int32_t timeoutMs,
                                      std::unique_lock<std::recursive_mutex>& lock)
{
  const uint64_t signals = FSignals;
  uint64_t stored = FStored;
  TDeadline deadline(timeoutMs);
  bool probed = false;
  for (;;) {
    if (FAborted)
      return leAbort;
    if (FLost > 0)
      return leIllegal;
    if ((Echoing() ? FHeld : Count()) >= length)
      return leOK;
    if (FSignals != signals)
      return FSignalled;
    if (FShut != leOK)
      return FShut;
    if (FStored != stored) {
      // Input arrived: the silence limit starts again.
      stored = FStored;
      deadline.Restart();
      probed = false;
    }
    if (SilencePassed(deadline, probed))
      return leTimeOut;
    if (deadline.Forever())
      FChanged.wait(lock);
    else
      FChanged.wait_until(lock, deadline.End());
  }
}

std::string TKorQueueTimed::Read(int32_t length, int32_t timeoutMs)
{
  std::unique_lock lock(FLock);
  if (length <= 0)
    return {};
  ++FWaiters;
  const EKorLinkErrno error = WaitFor(length, timeoutMs, lock);
  --FWaiters;
  if (error != leOK) {
    // The last reader to fail resets the queue: partial replies are discarded,
    // never handed out.
    if (FWaiters == 0) {
      if (error == leAbort)
        FAborted = false;
      DropReplies();
    }
    throw EKorLink(error);
  }
  std::string data = TakeBytes(length);
  if (Echoing())
    FHeld -= length;
  return data;
}

int64_t TKorQueueTimed::TakeLost()
{
  auto lock = Lock();
  return std::exchange(FLostUntold, 0);
}

void TKorQueueTimed::DropReplies()
{
  FLost = 0;
  if (Echoing()) {
    TakeBytes(FHeld);
    FHeld = 0;
  } else {
    Clear();
  }
}

void TKorQueueTimed::DiscardExchange()
{
  Clear();
  FLost = 0;
  FHeld = 0;
  FDiscarding = true;
}

void TKorQueueTimed::Abort()
{
  std::lock_guard lock(FLock);
  // A pending abort with nobody waiting would fail whichever read came next,
  // which may be for a later command's good reply.
  if (FWaiters > 0) {
    FAborted = true;
    WakeReaders();
  } else {
    DropReplies();
  }
}

void TKorQueueTimed::Signal(EKorLinkErrno code)
{
  std::unique_lock lock(FLock);
  THandOn handOn;
  if (code != leOK) {
    ++FSignals;
    FSignalled = code;
    handOn = FailWatch(code);
  }
  WakeReaders();
  lock.unlock();
  handOn();
}

void TKorQueueTimed::Shut(EKorLinkErrno code)
{
  std::unique_lock lock(FLock);
  if (FShut == leOK)
    FShut = code;
  THandOn handOn = FailWatch(FShut);
  WakeReaders();
  lock.unlock();
  handOn();
}

std::optional<TEchoOutcome> TKorQueueTimed::Watch(const std::string& expected, int32_t extra,
                                                  TEchoTicket ticket, IKorEchoSink& sink)
{
  std::lock_guard lock(FLock);
  if (FShut != leOK) {
    DiscardExchange();
    return TEchoOutcome{FShut, {}, ticket};
  }
  FDiscarding = false;
  FHeld = Count();
  // Untimed while the chunk goes out: a send that stalls fails by itself.
  FWatch = TWatch{TWatchKind::Echo,
                  expected,
                  static_cast<int32_t>(expected.size()) + extra,
                  ticket,
                  &sink,
                  TDeadline(ForeverMs),
                  TDeadline(ForeverMs)};
  return std::nullopt;
}

void TKorQueueTimed::TimeWatch(TEchoTicket ticket, int32_t silenceMs)
{
  std::lock_guard lock(FLock);
  if (!Echoing() || FWatch->Ticket != ticket)
    return;
  FWatch->Silence = TDeadline(silenceMs);
  SetAlarm();
}

bool TKorQueueTimed::Unwatch(TEchoTicket ticket)
{
  std::lock_guard lock(FLock);
  if (!Echoing() || FWatch->Ticket != ticket)
    return false;
  FWatch.reset();
  if (FAlarm != nullptr)
    FAlarm->Disarm();
  DiscardExchange();
  return true;
}

std::optional<TEchoOutcome> TKorQueueTimed::Quiet(TEchoTicket ticket, int32_t quietMs, IKorEchoSink& sink)
{
  std::lock_guard lock(FLock);
  if (FShut != leOK)
    return TEchoOutcome{FShut, {}, ticket};
  DiscardExchange();
  const int32_t limitMs = quietMs >= ForeverMs / QuietRounds ? ForeverMs : quietMs * QuietRounds;
  FWatch = TWatch{TWatchKind::Quiet, {}, 0, ticket, &sink, TDeadline(quietMs), TDeadline(limitMs)};
  SetAlarm();
  return std::nullopt;
}

void TKorQueueTimed::Arrive(std::string_view data)
{
  std::unique_lock lock(FLock);
  if (FWatch) {
    FWatch->Silence.Restart();
    FWatch->Probed = false;
  }
  if (FDiscarding)
    return; // late bytes of a failed exchange: the line is not quiet yet
  FWakeLater = true;
  if (const std::size_t lost = Put(data); lost > 0) {
    // The reply waiting now has a hole: no read may hand it out.
    FLost += static_cast<int64_t>(lost);
    FLostUntold += static_cast<int64_t>(lost);
  }
  FWakeLater = false;
  THandOn handOn = CompleteEcho();
  const bool wake = std::exchange(FWakeDue, false) && FWaiters > 0;
  lock.unlock();
  // The alarm stays set while the link sends its next chunk, which usually
  // follows at once; when none followed it is cancelled, so an idle link is
  // not woken. Not under the lock, which a caller woken by the echo wants.
  const bool handingOn = handOn.Sink != nullptr && FAlarm != nullptr;
  const uint64_t alarms = handingOn ? FAlarm->Alarms() : 0;
  handOn();
  if (wake)
    FChanged.notify_all();
  if (handingOn)
    FAlarm->DisarmUnlessRaisedSince(alarms);
}

void TKorQueueTimed::Expire()
{
  std::unique_lock lock(FLock);
  THandOn handOn;
  if (FWatch && (SilencePassed(FWatch->Silence, FWatch->Probed) || FWatch->Limit.Passed()))
    handOn = Echoing() ? FailWatch(leTimeOut) : EndQuiet();
  else
    SetAlarm();
  lock.unlock();
  handOn();
}

TKorQueueTimed::THandOn TKorQueueTimed::CompleteEcho()
{
  if (!Echoing() || Count() - FHeld < FWatch->Count)
    return {};
  // Taken from behind the reply that was already waiting, which stays first.
  std::string echo = TakeBytesAt(FHeld, FWatch->Count);
  const TWatch watch = std::move(*FWatch);
  FWatch.reset();
  FHeld = 0;
  const bool matched = echo.compare(0, watch.Expected.size(), watch.Expected) == 0;
  if (!matched)
    DiscardExchange();
  return THandOn{watch.Sink, {matched ? leOK : leProtocol, std::move(echo), watch.Ticket}};
}

TKorQueueTimed::THandOn TKorQueueTimed::FailWatch(EKorLinkErrno code)
{
  if (!FWatch)
    return {};
  const bool echo = Echoing();
  THandOn handOn{FWatch->Sink, {code, {}, FWatch->Ticket}};
  FWatch.reset();
  if (FAlarm != nullptr)
    FAlarm->Disarm();
  if (echo)
    DiscardExchange(); // the part of the echo that came is never handed out
  return handOn;
}

TKorQueueTimed::THandOn TKorQueueTimed::EndQuiet()
{
  THandOn handOn{FWatch->Sink, {leOK, {}, FWatch->Ticket}};
  FWatch.reset();
  if (FAlarm != nullptr)
    FAlarm->Disarm();
  return handOn;
}

void TKorQueueTimed::SetAlarm()
{
  if (!FWatch || FAlarm == nullptr || FWatch->Silence.Forever())
    return;
  FAlarm->RaiseAt(FWatch->Limit.Forever() ? FWatch->Silence.End()
                                          : std::min(FWatch->Silence.End(), FWatch->Limit.End()));
}

} // namespace korlink
