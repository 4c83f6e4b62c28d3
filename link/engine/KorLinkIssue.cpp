// How a link sends its queued commands: chunk by chunk, each checked against
// the instrument's echo before the next goes out, and what happens when a
// check fails.
#include <algorithm>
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
  if (FWatched) {
    FinishSends();
    return;
  }
  while (!Terminated()) {
    try {
      FCommands->RunIfDrained([this] { FIdle->SetEvent(); });
      int32_t length = FCommands->Scan(FChunk.load(std::memory_order_relaxed), FDelimiters);
      // The chunk size may have shrunk while the scan waited for commands
      // (an instrument identifying as one that takes a byte at a time).
      length = std::min(length, FChunk.load(std::memory_order_relaxed));
      // Scan's wait may have taken the wake-up of a put that was cut short
      // (its bytes were discarded); test for drained again before Get waits,
      // or the link would stay busy with nothing left to issue.
      if (length == 0)
        FCommands->RunIfDrained([this] { FIdle->SetEvent(); });
      Issue(FCommands->Get(length));
    } catch (const EKorLink& e) {
      Recover(e.Code(), FStage);
      // What waits belongs to the failed exchange, and is never a reply.
      if (!Terminated())
        FSock->DiscardPending();
    } catch (const std::exception& e) {
      Stopped("link thread stopped: " + std::string(e.what()));
      return;
    } catch (...) {
      Stopped("link thread stopped: unknown failure");
      return;
    }
  }
}

void TKorLink::Issue(const std::string& chunk)
{
  if (chunk.empty()) {
    if (Tracing(trErrors))
      WriteTraceLine(" Issue: Timeout Ping");
    return;
  }
  if (Tracing(trIssued))
    WriteTraceLine("Issued: " + chunk);
  LogIssue(FLog, chunk);
  FStage = TStage::Writing;
  FSock->Write(chunk);
  FStage = TStage::Echo;
  const std::string echo = FSock->ReadEcho(static_cast<int32_t>(chunk.size()), FTimeout);
  if (ExtraEchoBytes(chunk) > 0)
    FSock->ReadEcho(ExtraEchoBytes(chunk), FTimeout);
  LogEcho(FLog, chunk, echo);
  if (echo != chunk) {
    TraceMismatch(chunk, echo);
    throw EKorLink(leProtocol);
  }
}

void TKorLink::TraceMismatch(const std::string& chunk, const std::string& echo) const
{
  if (Tracing(trErrors))
    WriteTraceLine(" Error: protocol " + chunk + " <> " + echo.substr(0, chunk.size()));
}

void TKorLink::FinishSends()
{
  while (!FThreadStopped.load(std::memory_order_acquire)) {
    try {
      FCommands->WaitForWake();
      FinishSend();
    } catch (const EKorLink& e) {
      if (FThreadStopped.load(std::memory_order_acquire))
        return;
      // Teardown aborts this wait: answered once, as every link does.
      Recover(e.Code(), TStage::Echo);
      if (Terminated())
        return;
    } catch (const std::exception& e) {
      Stopped("link thread stopped: " + std::string(e.what()));
      return;
    }
  }
}

void TKorLink::FinishSend()
{
  TInFlight sent;
  {
    auto lock = FCommands->Lock();
    if (!FInFlight || FInFlight->Unsent.empty())
      return;
    sent = *FInFlight;
    FInFlight->Unsent.clear();
    // The chunk stays in flight until its tail is out, however its echo
    // ends meanwhile, so that no other chunk's bytes go out between.
    FInFlight->TailGoing = true;
  }
  std::optional<EKorLinkErrno> stalled;
  try {
    FSock->Write(sent.Unsent);
  } catch (const EKorLink& e) {
    stalled = e.Code();
  }
  bool released = false;
  {
    auto lock = FCommands->Lock();
    if (FInFlight && FInFlight->Ticket == sent.Ticket) {
      FInFlight->TailGoing = false;
      released = FInFlight->Released;
      if (released)
        FInFlight.reset();
    }
  }
  if (released) {
    IssueWhileReady();
  } else if (!stalled) {
    FSock->TimeEcho(sent.Ticket, FTimeout);
  } else if (FSock->CancelEcho(sent.Ticket)) {
    // Otherwise it failed meanwhile, and whoever took it settles it.
    Settle(sent, TEchoOutcome{*stalled, {}, sent.Ticket}, TStage::Writing);
    IssueWhileReady();
  }
}

void TKorLink::IssueWhileReady()
{
  try {
    for (;;) {
      TInFlight sent;
      {
        auto lock = FCommands->Lock();
        if (FInFlight || FThreadStopped.load(std::memory_order_acquire))
          return;
        sent.Chunk = FCommands->TakeChunk(FChunk.load(std::memory_order_relaxed), FDelimiters);
        if (sent.Chunk.empty()) {
          FCommands->RunIfDrained([this] { FIdle->SetEvent(); });
          return;
        }
        sent.Ticket = ++FTickets;
        FInFlight = sent;
      }
      SendWatched(sent);
    }
  } catch (const std::exception& e) {
    Stopped("sending stopped: " + std::string(e.what()));
  }
}

void TKorLink::SendWatched(const TInFlight& sent)
{
  const std::string& chunk = sent.Chunk;
  if (Tracing(trIssued))
    WriteTraceLine("Issued: " + chunk);
  LogIssue(FLog, chunk);
  // Watched before it goes out: the echo may come back before Write returns.
  if (const auto now = FSock->ExpectEcho(chunk, ExtraEchoBytes(chunk), sent.Ticket, *this)) {
    // The transport is shut: nothing would come back.
    Settle(sent, *now, TStage::Echo);
    return;
  }
  const std::size_t taken = FSock->WriteNow(chunk);
  if (taken < chunk.size()) {
    // The link thread waits for room; the echo is timed once all went out.
    auto lock = FCommands->Lock();
    if (FInFlight && FInFlight->Ticket == sent.Ticket) {
      FInFlight->Unsent = chunk.substr(taken);
      FCommands->Wake();
    }
    return;
  }
  FSock->TimeEcho(sent.Ticket, FTimeout);
}

void TKorLink::EchoCame(TEchoOutcome outcome)
{
  TInFlight sent;
  {
    auto lock = FCommands->Lock();
    if (!FInFlight || FInFlight->Ticket != outcome.Ticket)
      return;
    sent = *FInFlight;
  }
  if (sent.Quieting)
    Release(sent.Ticket); // the failed exchange is over, however the quiet ended
  else
    Settle(sent, outcome, TStage::Echo);
  IssueWhileReady();
}

void TKorLink::Settle(const TInFlight& sent, const TEchoOutcome& outcome, TStage stage)
{
  const EKorLinkErrno code = outcome.Code;
  if (code == leOK || code == leProtocol)
    LogEcho(FLog, sent.Chunk, outcome.Bytes);
  if (code == leOK) {
    Release(sent.Ticket);
    return;
  }
  if (code == leProtocol)
    TraceMismatch(sent.Chunk, outcome.Bytes);
  if (code == leAbort && Terminated()) {
    FCommands->Clear(); // the link thread reports the teardown
    Release(sent.Ticket);
    return;
  }
  // Recovered before the chunk stops being in flight, so that no other thread
  // sends a command that this failure discards.
  Recover(code, stage);
  // The rest of the failed exchange may still be on its way: the echo that
  // came late, the answer to the command. Nothing is sent, and everything
  // that arrives is discarded, until the line has been quiet for as long as
  // an echo may take, so that none of it is ever read as a reply.
  {
    auto lock = FCommands->Lock();
    if (!FInFlight || FInFlight->Ticket != sent.Ticket)
      return;
    FInFlight->Quieting = true;
  }
  if (FSock->ExpectQuiet(sent.Ticket, FTimeout, *this))
    Release(sent.Ticket);
}

void TKorLink::Release(TEchoTicket ticket)
{
  auto lock = FCommands->Lock();
  if (!FInFlight || FInFlight->Ticket != ticket)
    return;
  if (FInFlight->TailGoing)
    FInFlight->Released = true; // FinishSend lets it go once the tail is out
  else
    FInFlight.reset();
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
