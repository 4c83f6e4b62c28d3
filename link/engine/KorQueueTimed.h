#pragma once
// The reply queue of a stream reader: a byte ring whose readers wait for an
// exact number of bytes and give up after a silence. Each waiting reader keeps
// its own deadline, restarted whenever bytes arrive, so the filling thread
// needs no timer and can sleep in its receive for as long as the line is quiet.
//
// The echo of the chunk the link sent last is not waited for by anyone: the
// queue watches for it, and the filling thread hands it to the link as it
// completes, which saves a thread hand-over per chunk. Its silence limit rings
// an alarm the filling thread polls beside its input.
//
// An echo is made only of bytes that arrive after its chunk went out: bytes
// already waiting then are a reply nobody has read yet, and stay readable
// ahead of whatever follows the echo, as any stream keeps unread input. When
// an echo fails, everything that may belong to the failed exchange is
// discarded: what waits, and whatever arrives before the next chunk goes out,
// which the link sends only once it has been told the line went quiet (Quiet).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/KorEcho.h"
#include "engine/KorError.h"
#include "engine/KorQueue.h"
#include "platform/Clock.h"

namespace korlink {

class TWakeFd;

class TKorQueueTimed : public TKorQueue {
public:
  static constexpr int32_t QuietRounds = 4;

  // `alarm` rings when a watched echo's silence limit ends; without one a
  // watched echo never times out.
  explicit TKorQueueTimed(int32_t capacity, TWakeFd* alarm = nullptr);

  // Asked once before a silence limit is declared passed: true when input is
  // held by the system and not yet received, which then counts as an arrival
  // (on a busy machine the filling thread may run late, yet the instrument
  // did answer). Set by the filling thread before anyone reads.
  void SetInputProbe(std::function<bool()> probe) { FInputProbe = std::move(probe); }

  // Waits for exactly `length` reply bytes, allowing `timeoutMs` of silence
  // between arrivals (ForeverMs: no limit); raises EKorLink with leTimeOut,
  // leAbort or a signalled code, or leIllegal once bytes were lost because
  // more came than the queue holds (what waits then has a hole). After a
  // failure with nobody else waiting for bytes, no reply byte is left
  // waiting. A length of 0 or less takes nothing.
  std::string Read(int32_t length, int32_t timeoutMs);
  // Bytes lost for lack of room since the last call.
  int64_t TakeLost();
  // Reply bytes a read could take now: what is waiting, less an echo being
  // collected.
  int32_t Waiting() const;
  // Fails the reads waiting now with leAbort. With nobody waiting, the reply
  // bytes waiting go at once and nothing is left pending, so a later read,
  // and the reply it is for, are not touched. A watched echo neither fails on
  // it nor loses its bytes.
  void Abort() override;
  // Called by the filling thread: an error code fails the reads waiting now
  // and the watched echo; leOK only has readers look at their deadlines again.
  void Signal(EKorLinkErrno code);
  // For good: from now on every read that has to wait, and every echo not yet
  // complete, fails with `code` (leBroken after a fatal port fault, leAbort
  // while the link is torn down). Bytes already waiting can still be read.
  void Shut(EKorLinkErrno code);

  // The next `expected.size() + extra` bytes to arrive are the echo of a chunk
  // about to be sent (`extra` bytes follow the echo of a command-pipe chunk
  // and are dropped with it). Handed to `sink` by the thread that completes
  // them: leOK when their first bytes are `expected`, leProtocol when not; or
  // failed with a signalled or shut code. Returned at once only when the
  // queue is shut. One echo or quiet is watched at a time.
  std::optional<TEchoOutcome> Watch(const std::string& expected, int32_t extra, TEchoTicket ticket,
                                    IKorEchoSink& sink);
  // The chunk has gone out: the echo watched under `ticket` fails with
  // leTimeOut after `silenceMs` without an arrival.
  void TimeWatch(TEchoTicket ticket, int32_t silenceMs);
  // Withdraws the echo watched under `ticket`, as failed; false when it was
  // already handed on.
  bool Unwatch(TEchoTicket ticket);
  // After a failed exchange: discards what waits and whatever arrives, and
  // once nothing has for `quietMs` tells `sink` (leOK), or fails with a
  // signalled or shut code. An instrument that keeps sending is given up on
  // after QuietRounds silence limits, so that the link goes on. Returned at
  // once only when the queue is shut.
  std::optional<TEchoOutcome> Quiet(TEchoTicket ticket, int32_t quietMs, IKorEchoSink& sink);
  // For the filling thread: stores received bytes, wakes the readers and
  // hands on an echo they complete.
  void Arrive(std::string_view data);
  // For the filling thread once the alarm rang: ends an echo or quiet whose
  // silence limit has passed, or sets the alarm for its new end.
  void Expire();

protected:
  void WakeReaders() override;

private:
  enum class TWatchKind { Echo, Quiet };
  struct TWatch {
    TWatchKind Kind;
    std::string Expected; // the chunk, for an echo
    int32_t Count;        // bytes of the echo, with the extra ones
    TEchoTicket Ticket;
    IKorEchoSink* Sink;
    TDeadline Silence;
    TDeadline Limit;     // for a quiet: when it ends however busy the line is
    bool Probed = false; // the input probe was asked since the last arrival
  };
  // An outcome settled under the queue's lock, handed on after it.
  struct THandOn {
    IKorEchoSink* Sink = nullptr;
    TEchoOutcome Outcome;
    void operator()();
  };

  // The steps below are entered with FLock held.
  EKorLinkErrno WaitFor(int32_t length, int32_t timeoutMs, std::unique_lock<std::recursive_mutex>& lock);
  // Whether a silence limit has passed; before the first time it says so
  // since the last arrival, it asks the input probe.
  bool SilencePassed(TDeadline& silence, bool& probed);
  bool Echoing() const { return FWatch && FWatch->Kind == TWatchKind::Echo; }
  THandOn CompleteEcho();
  THandOn FailWatch(EKorLinkErrno code);
  THandOn EndQuiet();
  // Drops every byte waiting, and from now on every byte arriving, until the
  // next echo is watched.
  void DiscardExchange();
  // Drops the reply bytes waiting, keeping an echo being collected.
  void DropReplies();
  void SetAlarm();

  TWakeFd* const FAlarm;
  std::function<bool()> FInputProbe;
  std::condition_variable_any FChanged; // waited on with FLock held once
  int32_t FWaiters = 0;
  uint64_t FSignals = 0; // error signals so far; a waiter fails on a new one
  EKorLinkErrno FSignalled = leOK;
  EKorLinkErrno FShut = leOK;
  std::optional<TWatch> FWatch;
  // While an echo is watched: how many of the bytes waiting, from the oldest,
  // are a reply that was there before its chunk went out. The echo follows.
  int32_t FHeld = 0;
  // After a failed echo, until the next chunk goes out: a byte that comes
  // later than the quiet may still belong to the failed exchange.
  bool FDiscarding = false;
  int64_t FLost = 0;       // lost since the replies waiting were last dropped
  int64_t FLostUntold = 0; // lost since TakeLost last asked
  bool FWakeLater = false; // Arrive wakes the readers once it let go of the lock
  bool FWakeDue = false;
};

} // namespace korlink
