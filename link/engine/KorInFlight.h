#pragma once
// The one chunk of a link that is out and not yet settled, and the send slot
// that lets one thread at a time send the next. Whichever thread may go on
// (a caller whose command finds the link idle, the thread that settled the
// last echo) claims the slot; a thread that finds it taken asks its holder to
// look again, so no queued command is left for nobody.
//
//   Idle ──Claim──▶ Sending ──Sent──▶ Echo ──good echo──▶ Idle
//                   │  ▲ Yield: nothing to send ─▶ Idle  └─failed──▶ Quiet ──quiet──▶ Idle
//                   └──┘ LeaveTail/TakeTail: the link thread writes the rest
//
// An outcome that comes while the chunk is still being sent (an instrument
// that answers within the write) is kept for the sender, which settles it
// once the write is over, so the next chunk never goes out between.
#include <mutex>
#include <optional>
#include <string>

#include "engine/KorEcho.h"

namespace korlink {

class TKorInFlight {
public:
  enum class TState { Idle, Sending, Echo, Quiet };
  struct TChunk {
    std::string Bytes;
    TEchoTicket Ticket = 0;
    TState State = TState::Idle;
  };

  // Idle → Sending: true when this thread now holds the slot. Otherwise its
  // holder is asked to look again before it lets go.
  bool Claim();
  // Sending → Idle, with nothing sent; true when a thread asked meanwhile to
  // look again (claim once more, then).
  bool Yield();
  // The slot's holder sends `bytes` as the next chunk, under a new ticket.
  TEchoTicket Begin(std::string bytes);
  // Part of the chunk did not go out at once; TakeTail hands it to the thread
  // that may wait for the line to take it.
  void LeaveTail(std::string unsent);
  std::optional<TChunk> TakeTail(std::string& unsent);
  // The whole chunk went out: Sending → Echo. An outcome that came meanwhile
  // is returned, for the sender to settle.
  std::optional<TEchoOutcome> Sent();
  // An outcome for its ticket came: the chunk, for the caller to settle; while
  // the chunk is still being sent the outcome is kept for the sender instead.
  std::optional<TChunk> Arrived(const TEchoOutcome& outcome);
  // Echo → Quiet: its exchange failed, and the line is to go quiet.
  void Quieting(TEchoTicket ticket);
  // → Idle: the chunk `ticket` is settled.
  void Settled(TEchoTicket ticket);

private:
  std::mutex FGuard;
  TState FState = TState::Idle;
  std::string FBytes;
  TEchoTicket FTicket = 0;  // of the chunk out
  TEchoTicket FTickets = 0; // chunks sent so far
  std::string FUnsent;
  std::optional<TEchoOutcome> FEarly;
  bool FLookAgain = false;
};

} // namespace korlink
