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

// The bytes a chunk brings back before anything else: its echo, and after a
// command-pipe chunk one more byte, which is discarded.
int32_t EchoLength(const std::string& chunk)
{
  return static_cast<int32_t>(chunk.size()) + (chunk.back() == '|' ? 1 : 0);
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
    } catch (const std::exception& e) {
      Stopped(e.what());
      return;
    } catch (...) {
      Stopped("unknown failure");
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
  LogIssue(*this, chunk);
  FStage = TStage::Writing;
  FSock->Write(chunk);
  FStage = TStage::Echo;
  const std::string echo = FSock->Read(static_cast<int32_t>(chunk.size()), FTimeout);
  // The instrument answers a command-pipe chunk with one more byte after its echo.
  if (chunk.back() == '|')
    FSock->Read(1, FTimeout);
  LogEcho(*this, chunk, echo);
  if (echo != chunk) {
    if (Tracing(trErrors))
      WriteTraceLine(" Error: protocol " + chunk + " <> " + echo);
    throw EKorLink(leProtocol);
  }
}

void TKorLink::FinishSends()
{
  while (!Terminated() && !FThreadStopped.load(std::memory_order_acquire)) {
    try {
      FCommands->WaitForWake();
      FinishSend();
    } catch (const EKorLink& e) {
      if (FThreadStopped.load(std::memory_order_acquire))
        return;
      Recover(e.Code(), TStage::Echo);
    } catch (const std::exception& e) {
      Stopped(e.what());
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
  }
  try {
    FSock->Write(sent.Unsent);
  } catch (const EKorLink& e) {
    if (!FSock->CancelEcho(sent.Ticket))
      return; // failed meanwhile: whoever took it settles it
    Settle(sent.Chunk, TEchoOutcome{e.Code(), {}, sent.Ticket}, TStage::Writing);
    IssueWhileReady();
    return;
  }
  FSock->TimeEcho(sent.Ticket, FTimeout);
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
      if (!SendWatched(sent))
        return; // its echo goes on from the thread that completes it
    }
  } catch (const std::exception& e) {
    Stopped(e.what());
  }
}

bool TKorLink::SendWatched(const TInFlight& sent)
{
  const std::string& chunk = sent.Chunk;
  if (Tracing(trIssued))
    WriteTraceLine("Issued: " + chunk);
  LogIssue(*this, chunk);
  // Watched before it goes out: the echo may come back before Write returns.
  const std::optional<TEchoOutcome> now = FSock->ExpectEcho(EchoLength(chunk), sent.Ticket, *this);
  if (now && now->Code != leOK) {
    // The transport is shut: nothing would come back.
    Settle(chunk, *now, TStage::Echo);
    return true;
  }
  if (now) {
    // Bytes that were waiting already count as the echo, as they would for a
    // thread reading it; the chunk still goes out first.
    try {
      FSock->Write(chunk);
    } catch (const EKorLink& e) {
      Settle(chunk, TEchoOutcome{e.Code(), {}, sent.Ticket}, TStage::Writing);
      return true;
    }
    Settle(chunk, *now, TStage::Echo);
    return true;
  }
  const std::size_t taken = FSock->WriteNow(chunk);
  if (taken < chunk.size()) {
    // The link thread waits for room; the echo is timed once all went out.
    auto lock = FCommands->Lock();
    if (FInFlight && FInFlight->Ticket == sent.Ticket) {
      FInFlight->Unsent = chunk.substr(taken);
      FCommands->Wake();
    }
    return false;
  }
  FSock->TimeEcho(sent.Ticket, FTimeout);
  return false;
}

void TKorLink::EchoCame(TEchoOutcome outcome)
{
  std::string chunk;
  {
    auto lock = FCommands->Lock();
    if (!FInFlight || FInFlight->Ticket != outcome.Ticket)
      return;
    chunk = FInFlight->Chunk;
  }
  Settle(chunk, outcome, TStage::Echo);
  IssueWhileReady();
}

void TKorLink::Settle(const std::string& chunk, const TEchoOutcome& outcome, TStage stage)
{
  EKorLinkErrno code = outcome.Code;
  if (code == leOK) {
    LogEcho(*this, chunk, outcome.Bytes);
    const std::string echo = outcome.Bytes.substr(0, chunk.size());
    if (echo != chunk) {
      if (Tracing(trErrors))
        WriteTraceLine(" Error: protocol " + chunk + " <> " + echo);
      code = leProtocol;
    }
  }
  // Recovered before the chunk stops being in flight, so that no other thread
  // sends a command that this failure discards.
  if (code == leAbort && Terminated())
    FCommands->Clear(); // the link thread reports the teardown
  else if (code != leOK)
    Recover(code, stage);
  auto lock = FCommands->Lock();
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
  text += " (" + std::string(ErrnoName(code)) + ")";
  if (discarded > 0)
    text += ", " + std::to_string(discarded) + " queued bytes discarded";
  LogFailure(*this, code, text);
  LogDiscard(*this, discarded);
  NoteFault(text);
}

void TKorLink::Stopped(const std::string& what)
{
  // Callers waiting for the link to become idle are released, and find it
  // stopped; later commands are refused rather than queued for nobody.
  FThreadStopped.store(true, std::memory_order_release);
  FCommands->Close();
  FCommands->Clear();
  FIdle->SetEvent();
  LogFailure(*this, leBroken, "link thread stopped: " + what + " (leBroken)");
  NoteFault("link thread stopped: " + what + " (leBroken)");
}

void TKorLink::NoteFault(const std::string& text)
{
  std::lock_guard guard(FFaultGuard);
  if (!FFaults.empty())
    FFaults += "; ";
  FFaults += text;
}

std::string TKorLink::TakeFault()
{
  std::lock_guard guard(FFaultGuard);
  return std::exchange(FFaults, std::string());
}

} // namespace korlink
