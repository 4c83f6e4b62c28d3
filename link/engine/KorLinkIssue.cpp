// How a link sends its queued commands: chunk by chunk, each checked against
// the instrument's echo before the next goes out, and what happens when a
// check fails. One path for every transport.
//
// Locks: the command queue's, the in-flight chunk's, the echo watch's and the
// transport's are each taken alone, never one inside another, and no
// callback runs under any of them.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "engine/KorLink.h"
#include "log/LinkLog.h"
#include "platform/TraceOut.h"

namespace korlink {

namespace {

// The instrument answers a command-pipe chunk with one more byte after its
// echo, which is discarded.
int32_t ExtraEchoBytes(const std::string& chunk)
{
  return chunk.back() == '|' ? 1 : 0;
}

} // namespace

void TKorLink::Execute()
{
  try {
    for (;;) {
      switch (FEcho.WaitTimer()) {
      case TKorEchoWatch::TWoken::Stop:
        // Teardown: answered once, as every link does.
        Recover(leAbort, TStage::Echo);
        return;
      case TKorEchoWatch::TWoken::Expired: // handed on already
      case TKorEchoWatch::TWoken::Nudged: break;
      }
      WriteTail();
    }
  } catch (const std::exception& e) {
    Stopped("link thread stopped: " + std::string(e.what()));
  } catch (...) {
    Stopped("link thread stopped: unknown failure");
  }
}

void TKorLink::IssueWhileReady()
{
  try {
    while (FInFlight.Claim()) {
      const std::string chunk = NextChunk();
      if (chunk.empty()) {
        if (FInFlight.Yield())
          continue; // a command came meanwhile
        return;
      }
      if (!Send(chunk))
        return; // in flight: whoever settles it goes on
    }
  } catch (const std::exception& e) {
    Stopped("sending stopped: " + std::string(e.what()));
  }
}

std::string TKorLink::NextChunk()
{
  if (FThreadStopped.load(std::memory_order_acquire) || Terminated())
    return {};
  std::string chunk;
  bool idle = false;
  {
    auto lock = FCommands->Lock();
    chunk = FCommands->TakeChunk(FChunk.load(std::memory_order_relaxed), FDelimiters);
    // Under the queue's lock, atomically with Command's put and its reset of
    // FIdle; only the send slot's holder gets here, so nothing is in flight.
    if (chunk.empty())
      idle = FCommands->RunIfDrained([this] { FIdle->SetEvent(); });
  }
  if (idle)
    FEcho.Rest();
  return chunk;
}

bool TKorLink::Send(const std::string& chunk)
{
  const TEchoTicket ticket = FInFlight.Begin(chunk);
  const TChunk sent{chunk, ticket, TKorInFlight::TState::Sending};
  if (Tracing(trIssued))
    WriteTraceLine("Issued: " + chunk);
  LogIssue(FLog, chunk);
  // Expected before it goes out: the echo may come back before the write returns.
  if (const auto now = FEcho.Expect(chunk, ExtraEchoBytes(chunk), ticket)) {
    Settle(sent, *now, TStage::Echo); // the line is broken: nothing would come back
    return true;
  }
  std::size_t taken = 0;
  try {
    taken = FSock->WriteNow(chunk);
  } catch (const EKorLink& e) {
    if (FEcho.Withdraw(ticket)) {
      Settle(sent, TEchoOutcome{e.Code(), {}, ticket}, TStage::Writing);
      return true;
    }
    taken = chunk.size(); // its echo failed meanwhile, and is settled as such
  }
  if (taken < chunk.size()) {
    // The link thread waits for the line to take the rest.
    FInFlight.LeaveTail(chunk.substr(taken));
    FEcho.Nudge();
    return false;
  }
  return Sent(sent);
}

bool TKorLink::Sent(const TChunk& chunk)
{
  if (const auto early = FInFlight.Sent()) {
    Settle(chunk, *early, TStage::Echo);
    return true;
  }
  FEcho.Time(chunk.Ticket, AddMs(FTimeout, FSock->SilenceAllowanceMs()));
  return false;
}

void TKorLink::WriteTail()
{
  std::string unsent;
  const auto chunk = FInFlight.TakeTail(unsent);
  if (!chunk)
    return;
  std::optional<EKorLinkErrno> stalled;
  try {
    FSock->Write(unsent);
  } catch (const EKorLink& e) {
    stalled = e.Code();
  }
  if (stalled && FEcho.Withdraw(chunk->Ticket))
    Settle(*chunk, TEchoOutcome{*stalled, {}, chunk->Ticket}, TStage::Writing);
  else if (!Sent(*chunk))
    return;
  IssueWhileReady();
}

void TKorLink::TraceMismatch(const std::string& chunk, const std::string& echo) const
{
  if (Tracing(trErrors))
    WriteTraceLine(" Error: protocol " + chunk + " <> " + echo.substr(0, chunk.size()));
}

void TKorLink::EchoCame(TEchoOutcome outcome)
{
  const auto chunk = FInFlight.Arrived(outcome);
  if (!chunk)
    return; // kept for the chunk's sender, or an older chunk's
  Settle(*chunk, outcome, TStage::Echo);
  IssueWhileReady();
}

void TKorLink::Settle(const TChunk& chunk, const TEchoOutcome& outcome, TStage stage)
{
  if (chunk.State == TKorInFlight::TState::Quiet) {
    FInFlight.Settled(chunk.Ticket); // the failed exchange is over, however the quiet ended
    return;
  }
  const EKorLinkErrno code = outcome.Code;
  if (code == leOK || code == leProtocol)
    LogEcho(FLog, chunk.Bytes, outcome.Bytes);
  if (code == leOK) {
    FInFlight.Settled(chunk.Ticket);
    return;
  }
  if (code == leProtocol)
    TraceMismatch(chunk.Bytes, outcome.Bytes);
  if (code == leAbort && Terminated()) {
    FCommands->Clear(); // the link thread reports the teardown
    FInFlight.Settled(chunk.Ticket);
    return;
  }
  // Recovered before the chunk stops being in flight, so that no other thread
  // sends a command that this failure discards.
  Recover(code, stage);
  // The rest of the failed exchange may still be on its way: the echo that
  // came late, the answer to the command. Nothing is sent, and everything
  // that arrives is dropped, until the line has been quiet for as long as an
  // echo may take, so that none of it is ever read as a reply.
  FInFlight.Quieting(chunk.Ticket);
  if (FSock->EchoesAtOnce() ||
      FEcho.Quiet(chunk.Ticket, AddMs(FTimeout, FSock->SilenceAllowanceMs())).has_value())
    FInFlight.Settled(chunk.Ticket);
}

void TKorLink::Recover(EKorLinkErrno code, TStage stage)
{
  const int32_t discarded = [this] {
    auto lock = FCommands->Lock();
    return FCommands->Count();
  }();
  FCommands->Clear();
  if (code == leProtocol || code == leAbort)
    FSock->Flush();
  if (Tracing(trErrors))
    WriteTraceLine("Raised: " + std::string(ErrnoName(code)));
  if (Terminated())
    return; // the link is being closed: nothing to report
  std::string text;
  switch (code) {
  case leBroken: text = "instrument hung up"; break;
  case leProtocol: text = "echo did not match"; break;
  case leTimeOut:
    text = stage == TStage::Writing
               ? "instrument took no command bytes within " + std::to_string(FTimeout) + " ms"
               : "no echo within " + std::to_string(FTimeout) + " ms";
    break;
  default: text = "command failed"; break;
  }
  if (discarded > 0)
    text += ", " + std::to_string(discarded) + " queued bytes discarded";
  TKorFault fault{code, std::move(text)};
  LogFailure(FLog, code, FaultText(fault));
  LogDiscard(FLog, discarded);
  NoteFault(std::move(fault));
}

void TKorLink::ThreadDied(const std::string& why)
{
  Stopped(why);
}

void TKorLink::Stopped(const std::string& why)
{
  // Callers waiting for the link to become idle are released, and find it
  // stopped; later commands are refused rather than queued for nobody.
  FThreadStopped.store(true, std::memory_order_release);
  FCommands->Close();
  FCommands->Clear();
  FIdle->SetEvent();
  TKorFault fault{leBroken, why};
  LogFailure(FLog, leBroken, FaultText(fault));
  NoteFault(std::move(fault));
  TellReady();
}

void TKorLink::NoteFault(TKorFault fault)
{
  FFaults.Note(std::move(fault));
}

std::vector<TKorFault> TKorLink::TakeFaults()
{
  std::vector<TKorFault> faults = FFaults.Take();
  // A remote link's server tells what its own link met.
  for (TKorFault& beyond : FSock->TakeFaults())
    faults.push_back(std::move(beyond));
  // A hang-up is noted once, when a command meets it; the link stays broken,
  // so every later question about it says so too.
  if (Broken()) {
    const bool told = std::any_of(faults.begin(), faults.end(),
                                  [](const TKorFault& fault) { return fault.Code == leBroken; });
    if (!told)
      faults.push_back({leBroken, "instrument hung up"});
  }
  return faults;
}

bool TKorLink::Broken() const
{
  return FThreadStopped.load(std::memory_order_acquire) || FSock->Broken();
}

void TKorLink::SetLogIndex(int32_t index)
{
  FLog.Index.store(index, std::memory_order_relaxed);
  LogOpened(FLog, FIdentity);
}

void TKorLink::SetReadyHook(std::function<void()> hook)
{
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  const std::lock_guard guard(FReadyGuard);
  FReady = std::move(shared);
}

void TKorLink::TellReady()
{
  std::shared_ptr<const std::function<void()>> ready;
  {
    const std::lock_guard guard(FReadyGuard);
    ready = FReady;
  }
  if (ready)
    (*ready)();
}

} // namespace korlink
