#include "engine/KorQueueTimed.h"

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

EKorLinkErrno TKorQueueTimed::WaitFor(int32_t length, int32_t timeoutMs,
                                      std::unique_lock<std::recursive_mutex>& lock)
{
  const uint64_t signals = FSignals;
  uint64_t stored = FStored;
  TDeadline deadline(timeoutMs);
  for (;;) {
    if (FAborted)
      return leAbort;
    if (Count() >= length)
      return leOK;
    if (FSignals != signals)
      return FSignalled;
    if (FShut != leOK)
      return FShut;
    if (FStored != stored) {
      // Input arrived: the silence limit starts again.
      stored = FStored;
      deadline.Restart();
    }
    if (deadline.Passed())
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
    if (error == leAbort && FWaiters == 0)
      FAborted = false;
    ClearIfUnwatched();
    throw EKorLink(error);
  }
  return TakeBytes(length);
}

void TKorQueueTimed::ClearIfUnwatched()
{
  if (FWaiters == 0 && !FWatch)
    Clear();
}

void TKorQueueTimed::Abort()
{
  std::lock_guard lock(FLock);
  FAborted = true;
  ClearIfUnwatched();
  WakeReaders();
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

std::optional<TEchoOutcome> TKorQueueTimed::Watch(int32_t count, TEchoTicket ticket, IKorEchoSink& sink)
{
  std::lock_guard lock(FLock);
  if (Count() >= count)
    return TEchoOutcome{leOK, TakeBytes(count), ticket};
  if (FShut != leOK) {
    ClearIfUnwatched();
    return TEchoOutcome{FShut, {}, ticket};
  }
  // Untimed while the chunk goes out: a send that stalls fails by itself.
  FWatch = TWatch{count, ticket, &sink, TDeadline(ForeverMs)};
  return std::nullopt;
}

void TKorQueueTimed::TimeWatch(TEchoTicket ticket, int32_t silenceMs)
{
  std::lock_guard lock(FLock);
  if (!FWatch || FWatch->Ticket != ticket)
    return;
  FWatch->Silence = TDeadline(silenceMs);
  SetAlarm();
}

bool TKorQueueTimed::Unwatch(TEchoTicket ticket)
{
  std::lock_guard lock(FLock);
  if (!FWatch || FWatch->Ticket != ticket)
    return false;
  FWatch.reset();
  if (FAlarm != nullptr)
    FAlarm->Disarm();
  return true;
}

void TKorQueueTimed::Arrive(std::string_view data)
{
  std::unique_lock lock(FLock);
  FWakeLater = true;
  Put(data);
  FWakeLater = false;
  if (FWatch)
    FWatch->Silence.Restart();
  THandOn handOn = CompleteWatch();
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
  if (FWatch && FWatch->Silence.Passed())
    handOn = FailWatch(leTimeOut);
  else
    SetAlarm();
  lock.unlock();
  handOn();
}

TKorQueueTimed::THandOn TKorQueueTimed::CompleteWatch()
{
  if (!FWatch || Count() < FWatch->Count)
    return {};
  THandOn handOn{FWatch->Sink, {leOK, TakeBytes(FWatch->Count), FWatch->Ticket}};
  FWatch.reset();
  return handOn;
}

TKorQueueTimed::THandOn TKorQueueTimed::FailWatch(EKorLinkErrno code)
{
  if (!FWatch)
    return {};
  THandOn handOn{FWatch->Sink, {code, {}, FWatch->Ticket}};
  FWatch.reset();
  if (FAlarm != nullptr)
    FAlarm->Disarm();
  // As after a failed read: the part of the echo that came is not handed out.
  ClearIfUnwatched();
  return handOn;
}

void TKorQueueTimed::SetAlarm()
{
  if (FWatch && FAlarm != nullptr && !FWatch->Silence.Forever())
    FAlarm->RaiseAt(FWatch->Silence.End());
}

} // namespace korlink
