/*
 * Tracks one outgoing chunk through a state guarded by a single mutex. Claim takes the slot, Begin
 * gives the chunk a new ticket, and Settled or Yield frees it. Outcomes are matched by ticket, so
 * a late one cannot touch a newer chunk.
 */
#include "engine/KorInFlight.h"

#include <utility>

namespace korlink {

bool TKorInFlight::Claim()
{
  std::lock_guard guard(FGuard);
  if (FState != TState::Idle) {
    FLookAgain = true;
    return false;
  }
  FState = TState::Sending;
  FBytes.clear();
  FLookAgain = false;
  return true;
}

bool TKorInFlight::Yield()
{
  std::lock_guard guard(FGuard);
  FState = TState::Idle;
  // Idle and the request change under one lock, so a thread refused by Claim is always reported
  // here.
  return std::exchange(FLookAgain, false);
}

TEchoTicket TKorInFlight::Begin(std::string bytes)
{
  std::lock_guard guard(FGuard);
  FBytes = std::move(bytes);
  FTicket = ++FTickets;
  FEarly.reset();
  return FTicket;
}

void TKorInFlight::LeaveTail(std::string unsent)
{
  std::lock_guard guard(FGuard);
  FUnsent = std::move(unsent);
}

std::optional<TKorInFlight::TChunk> TKorInFlight::TakeTail(std::string& unsent)
{
  std::lock_guard guard(FGuard);
  if (FState != TState::Sending || FUnsent.empty())
    return std::nullopt;
  // Emptied as it is taken, so a second call finds nothing and no byte is written twice.
  unsent = std::exchange(FUnsent, {});
  return TChunk{FBytes, FTicket, FState};
}

std::optional<TEchoOutcome> TKorInFlight::Sent()
{
  std::lock_guard guard(FGuard);
  // The state stays Sending here, which keeps Claim refusing until the sender has settled this
  // outcome.
  if (FEarly)
    return std::exchange(FEarly, std::nullopt);
  FState = TState::Echo;
  return std::nullopt;
}

std::optional<TKorInFlight::TChunk> TKorInFlight::Arrived(const TEchoOutcome& outcome)
{
  std::lock_guard guard(FGuard);
  if (FState == TState::Idle || outcome.Ticket != FTicket)
    return std::nullopt; // an older chunk's, settled already
  if (FState == TState::Sending) {
    FEarly = outcome;
    return std::nullopt;
  }
  return TChunk{FBytes, FTicket, FState};
}

void TKorInFlight::Quieting(TEchoTicket ticket)
{
  std::lock_guard guard(FGuard);
  if (FTicket == ticket && FState != TState::Idle)
    FState = TState::Quiet;
}

void TKorInFlight::Settled(TEchoTicket ticket)
{
  std::lock_guard guard(FGuard);
  // With ticket 5 out, a call for 4 changes nothing.
  if (FTicket == ticket && FState != TState::Idle)
    FState = TState::Idle;
}

} // namespace korlink
