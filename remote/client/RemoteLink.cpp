/*
 * Drives an instrument through a server over one lease stream at a time. Connect attaches the
 * first stream and asks the instrument's identity; after that a thread of the link's own attaches
 * a new stream whenever one ends, and accepts it only if the same instrument answers. Send numbers
 * each command and hands it to the session, while OnEvent, on gRPC's threads, queues reply bytes
 * that Take hands to readers. FGuard covers the state these threads share and FWake announces its
 * changes. Sessions are destroyed and the ready hook is called without FGuard, as both can lead
 * back into code that takes it.
 */
#include "client/RemoteLink.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <grpcpp/support/status.h>

#include "client/LeaseSession.h"
#include "client/RemoteServer.h"
#include "client/RemoteStatus.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"

namespace korlink::remote {

namespace {

// The instrument's answer to "?", as the engine's own link asks it.
constexpr int32_t IdentitySize = 10;
constexpr int32_t IdentifyAllowanceMs = 1000;
// As the engine's own link refuses it: a command that would grow beyond
// this by its wrapping for the command pipe.
constexpr std::size_t MaxWrappedCommand = 1u << 20;

// An identity fit for words: its control characters dropped.
std::string Shown(const std::string& identity)
{
  std::string shown;
  for (const char c : identity)
    if (c >= 0x20 && c < 0x7F)
      shown += c;
  return shown.empty() ? "no answer" : shown;
}

} // namespace

TRemoteLink::TRemoteLink(const TKorLinkSpec& spec)
    : FName(spec.FullText()), FServerAddress(spec.FRemoteServer), FLinkName(spec.FRemoteName)
{
}

// Returns null with the reason in `failure` when the server cannot be used or refuses the link. An
// instrument that gives no identity does not fail the connection; FIdentity then stays empty.
std::unique_ptr<TRemoteLink> TRemoteLink::Connect(const TKorLinkSpec& spec, std::string& failure)
{
  std::unique_ptr<TRemoteLink> link(new TRemoteLink(spec));
  try {
    link->FServer = TRemoteServer::Of(link->FServerAddress);
  } catch (const std::exception& e) {
    failure = e.what();
    return nullptr;
  }
  failure = link->Attach(OpenWaitMs);
  if (!failure.empty())
    return nullptr;
  link->FIdentity = link->Identify();
  {
    const std::lock_guard lock(link->FGuard);
    // The stream may have ended during Identify; a Detached state is left as it is, so that the
    // reattacher started below picks it up.
    if (link->FState == TState::Attaching)
      link->FState = TState::Attached;
  }
  // Started last: Attach and Identify above must not run on two threads at once.
  link->FReattacher = std::thread([raw = link.get()] { raw->Reattach(); });
  return link;
}

TRemoteLink::~TRemoteLink()
{
  // FClosing is set first, so that Attach starts no further stream, and the cancel wakes a
  // reattacher waiting on the current one. Only after the join can FSession no longer be replaced.
  std::shared_ptr<TLeaseSession> session;
  {
    const std::lock_guard lock(FGuard);
    FClosing = true;
    FWaitsEnded = true;
    session = FSession;
  }
  FWake.notify_all();
  if (session)
    session->Cancel();
  if (FReattacher.joinable())
    FReattacher.join();
  session.reset();
  // Waits for gRPC to be done with the stream; its end comes here unlocked.
  std::shared_ptr<TLeaseSession> last;
  {
    const std::lock_guard lock(FGuard);
    last = std::move(FSession);
  }
}

// Replaces the session and waits until the server opens it, ends it or the time is up. Returns an
// empty string on success, leaving the state Attaching so that only the identity exchange gets
// through; the caller moves it to Attached.
std::string TRemoteLink::Attach(int32_t waitMs)
{
  std::shared_ptr<TLeaseSession> session, old;
  {
    const std::lock_guard lock(FGuard);
    if (FClosing)
      return "the link is closing";
    // Made under the lock, so that closing cancels every stream it started.
    session = std::make_shared<TLeaseSession>(
        *FServer, TLeaseSession::TSink{
                      [this](TLeaseSession& from, const v2::LeaseEvent& event) { OnEvent(from, event); },
                      [this](TLeaseSession& from, const grpc::Status& status) { OnEnded(from, status); }});
    // From here on OnEvent and OnEnded ignore the old session, since they compare against
    // FSession. The counters start again because sequence numbers belong to one stream.
    old = std::exchange(FSession, session);
    FState = TState::Attaching;
    FOpened = false;
    FRefusal.clear();
    FNotServed = false;
    FReplies.clear();
    FSequence = FWritten = FKeepFrom = 0;
    FSettleNext = false;
  }
  // Ended long ago; gRPC is done with it once its destructor returns.
  old.reset();
  session->Start(FLinkName);
  std::unique_lock lock(FGuard);
  const bool decided = FWake.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [this] { return FOpened || FState == TState::Detached || FClosing; });
  if (FOpened && FState == TState::Attaching && !FClosing)
    return {};
  if (!decided) {
    lock.unlock();
    session->Cancel();
    return "no answer from server " + FServerAddress + " within " + std::to_string(waitMs) + " ms";
  }
  return FClosing ? "the link is closing" : FRefusal;
}

// Uses the attaching flag to get past the Attached check in Send and Take. With a link time-out of
// 500 ms it allows 1500 ms of silence; a Take that throws gives an empty identity.
std::string TRemoteLink::Identify()
{
  Send("?", 0, true);
  std::unique_lock lock(FGuard);
  try {
    // An instrument just started, behind a server just started, may be slow
    // to answer the first time.
    return Take(lock, IdentitySize, FTimeout + IdentifyAllowanceMs, true);
  } catch (const EKorLink&) {
    return {};
  }
}

void TRemoteLink::Reattach()
{
  std::unique_lock lock(FGuard);
  for (;;) {
    // A broken link never satisfies this, so once FBroken is set the thread only waits for
    // closing.
    FWake.wait(lock, [this] { return FClosing || (FState == TState::Detached && !FBroken); });
    if (FClosing)
      return;
    // Attach and Identify take FGuard themselves, so it is released around them and the state is
    // checked afresh afterwards.
    lock.unlock();
    const std::string refusal = Attach(OpenWaitMs);
    std::string identity;
    if (refusal.empty())
      identity = Identify();
    lock.lock();
    if (FClosing)
      return;
    if (!refusal.empty() && FNotServed) {
      // The server came back without the link: it will not serve it again.
      FBroken = true;
      FBrokenWords = "server " + FServerAddress + " no longer serves " + FLinkName;
      FFaults.Note({leBroken, FBrokenWords});
      FWake.notify_all();
      lock.unlock();
      Ready();
      lock.lock();
      continue;
    }
    // The second test catches a stream that opened but ended while the identity was being asked.
    if (!refusal.empty() || FState != TState::Attaching) {
      // Tried again soon: the server may be on its way back.
      FState = TState::Detached;
      // Waits on FClosing alone, so that other wake-ups do not cut the pause between attempts
      // short.
      FWake.wait_for(lock, std::chrono::milliseconds(RetryMs), [this] { return FClosing; });
      continue;
    }
    if (!FIdentity.empty() && identity.empty()) {
      // No answer yet: perhaps busy, perhaps coming up. Tried again.
      FState = TState::Detached;
      if (FSession)
        FSession->Cancel();
      FWake.wait_for(lock, std::chrono::milliseconds(RetryMs), [this] { return FClosing; });
      continue;
    }
    // When Connect got no identity there is nothing to compare with, and whatever answers is
    // accepted.
    if (!FIdentity.empty() && identity != FIdentity) {
      FBroken = true;
      FBrokenWords = "another instrument answers at server " + FServerAddress + ": " + Shown(identity) +
                     " instead of " + Shown(FIdentity);
      FFaults.Note({leBroken, FBrokenWords});
      if (FSession)
        FSession->Cancel();
    } else {
      FState = TState::Attached;
      FFaults.Note({leOK, "reconnected to server " + FServerAddress});
    }
    FWake.notify_all();
    lock.unlock();
    Ready();
    lock.lock();
  }
}

void TRemoteLink::OnEvent(TLeaseSession& session, const v2::LeaseEvent& event)
{
  {
    const std::lock_guard lock(FGuard);
    if (&session != FSession.get())
      return;
    switch (event.event_case()) {
    case v2::LeaseEvent::kOpened:
      FOpened = true;
      if (event.opened().link().timeout_ms() > 0)
        FTimeout = event.opened().link().timeout_ms();
      break;
    case v2::LeaseEvent::kReply:
      // Bytes of an exchange settled since are no reply to anything asked now.
      if (event.reply().after() >= FKeepFrom) {
        const std::string& data = event.reply().data();
        // The queue never outgrows the capacity: with room for 3 bytes, an event of 5 keeps its
        // first 3 and a fault reports 2 discarded.
        const std::size_t room = TKorLink::DefaultReplyCapacity -
                                 std::min<std::size_t>(FReplies.size(), TKorLink::DefaultReplyCapacity);
        FReplies.append(data, 0, std::min(room, data.size()));
        if (data.size() > room)
          FFaults.Note({leIllegal, "reply bytes nobody read filled the link's queue: " +
                                       std::to_string(data.size() - room) + " bytes discarded"});
        FLastArrival = TClock::now();
      }
      break;
    case v2::LeaseEvent::kFault: {
      const int code = event.fault().code();
      // A code outside the known range is relayed as words alone, under leOK, rather than cast to
      // a value the enumeration lacks.
      const TKorFault fault{code >= leOK && code <= leBroken ? static_cast<EKorLinkErrno>(code) : leOK,
                            event.fault().words()};
      FFaults.Note(fault);
      if (fault.Code == leBroken && !FBroken) {
        FBroken = true;
        FBrokenWords = fault.Words;
      }
      break;
    }
    case v2::LeaseEvent::kWritten: FWritten = std::max<uint64_t>(FWritten, event.written()); break;
    case v2::LeaseEvent::EVENT_NOT_SET: break;
    }
  }
  FWake.notify_all();
  Ready();
}

void TRemoteLink::OnEnded(TLeaseSession& session, const grpc::Status& status)
{
  {
    const std::lock_guard lock(FGuard);
    if (&session != FSession.get())
      return;
    // Read before the state changes, as only the loss of an attached stream is a fault; a failed
    // attempt leaves just its words in FRefusal for Attach to return.
    const bool wasAttached = FState == TState::Attached;
    FState = TState::Detached;
    FRefusal = StatusWords(status, FServerAddress);
    FNotServed = status.error_code() == grpc::StatusCode::NOT_FOUND;
    // One fault per outage: the attempts to come back add none.
    if (wasAttached && !FClosing) {
      FFaults.Note({StatusCode(status) == leTimeOut ? leTimeOut : leBroken, FRefusal});
      FReplies.clear();
    }
  }
  FWake.notify_all();
  Ready();
}

void TRemoteLink::Ready()
{
  // The shared pointer keeps the hook alive while it runs outside the lock, so a hook may itself
  // call SetReadyHook. A call already under way may still run the old hook after it was replaced.
  std::shared_ptr<const std::function<void()>> hook;
  {
    const std::lock_guard lock(FHookGuard);
    hook = FReadyHook;
  }
  if (hook)
    (*hook)();
}

std::string TRemoteLink::Name() const
{
  return FName;
}

void TRemoteLink::Command(std::string_view text, int32_t layer)
{
  if (text.empty())
    return;
  // Each layer is reckoned as five times the length: 10000 bytes make 250000 at layer 2, which
  // passes, and 1250000 at layer 3, which is over 1048576 and throws. Layer 0 is not checked.
  std::size_t wrapped = text.size();
  for (int32_t i = 0; i < layer; ++i)
    if ((wrapped *= 5) > MaxWrappedCommand)
      throw std::length_error("command too long for the command pipe");
  Send(text, layer, false);
}

void TRemoteLink::Send(std::string_view text, int32_t layer, bool attaching)
{
  // Held from numbering to queueing, so that commands enter the stream in the order of their
  // sequence numbers. It is taken before FGuard, which is released again before the session is
  // called.
  const std::lock_guard sending(FSendGuard);
  v2::LinkCommand command;
  std::shared_ptr<TLeaseSession> session;
  {
    const std::lock_guard lock(FGuard);
    if (FWaitsEnded)
      throw EKorLink(leAbort);
    if (FBroken)
      throw EKorLink(leBroken);
    if (FState != TState::Attached && !(attaching && FState == TState::Attaching)) {
      // Nothing goes out: the reply asked for next fails at once.
      FSettleNext = true;
      FFaults.Note({leBroken, "server " + FServerAddress + " not reachable: the command was not sent"});
      return;
    }
    command.set_sequence(++FSequence);
    // The request to settle is used up by one command, whose own number becomes the oldest that
    // replies may follow.
    if (std::exchange(FSettleNext, false)) {
      command.set_settle_first(true);
      FKeepFrom = FSequence;
      FReplies.clear();
    }
    session = FSession;
  }
  command.set_text(std::string(text));
  command.set_layer(layer);
  session->Send(std::move(command));
}

int32_t TRemoteLink::Available()
{
  const std::lock_guard lock(FGuard);
  return static_cast<int32_t>(FReplies.size());
}

std::string TRemoteLink::Reply(int32_t length, int32_t timeoutMs)
{
  // The queue holds no more than this, so a longer read could never be filled.
  if (length > TKorLink::DefaultReplyCapacity)
    throw EKorLink(leIllegal);
  std::unique_lock lock(FGuard);
  return Take(lock, length, timeoutMs, false);
}

// Entered with FGuard held through `lock`, which the waits release. Bytes already queued are
// handed out before a broken or detached link is reported, but after EndWaits even those are
// refused. A zero or negative length returns an empty string at once.
std::string TRemoteLink::Take(std::unique_lock<std::mutex>& lock, int32_t length, int32_t timeoutMs,
                              bool attaching)
{
  const int32_t timeout = timeoutMs == 0 ? FTimeout : timeoutMs;
  const TClock::time_point start = TClock::now();
  const uint64_t asked = FSequence;
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  for (;;) {
    if (FWaitsEnded)
      throw EKorLink(leAbort);
    if (FReplies.size() >= size) {
      std::string data = FReplies.substr(0, size);
      FReplies.erase(0, size);
      return data;
    }
    if (FBroken)
      throw EKorLink(leBroken);
    if (FState != TState::Attached && !(attaching && FState == TState::Attaching)) {
      FSettleNext = true;
      throw EKorLink(leBroken);
    }
    if (timeout >= ForeverMs) {
      FWake.wait(lock);
      continue;
    }
    // A silence time-out: each arrival starts it again.
    const TClock::time_point deadline = std::max(start, FLastArrival) + std::chrono::milliseconds(timeout);
    if (TClock::now() >= deadline) {
      // What is still on its way is settled before the next command.
      FSettleNext = true;
      // The server has not confirmed writing the last command, so the delay is on its side and is
      // noted as a fault; otherwise the instrument was silent and only the exception tells it.
      if (FWritten < asked)
        FFaults.Note({leTimeOut, "no answer from server " + FServerAddress + " within " +
                                     std::to_string(timeout) + " ms"});
      throw EKorLink(leTimeOut);
    }
    FWake.wait_until(lock, deadline);
  }
}

std::string TRemoteLink::Receive(int32_t length, int32_t timeoutMs)
{
  try {
    // Zero or less selects the link's own time-out in Take; every EKorLink error comes back as an
    // empty string.
    return Reply(length, timeoutMs <= 0 ? 0 : timeoutMs);
  } catch (const EKorLink&) {
    return {};
  }
}

std::vector<TKorFault> TRemoteLink::TakeFaults()
{
  std::vector<TKorFault> faults = FFaults.Take();
  const std::lock_guard lock(FGuard);
  // A broken link reports leBroken on each call, even after the fault itself has been taken.
  if (FBroken && std::none_of(faults.begin(), faults.end(),
                              [](const TKorFault& fault) { return fault.Code == leBroken; }))
    faults.push_back({leBroken, FBrokenWords});
  return faults;
}

bool TRemoteLink::Broken() const
{
  const std::lock_guard lock(FGuard);
  return FBroken;
}

void TRemoteLink::SetReadyHook(std::function<void()> hook)
{
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  const std::lock_guard lock(FHookGuard);
  FReadyHook = std::move(shared);
}

void TRemoteLink::EndWaits()
{
  {
    const std::lock_guard lock(FGuard);
    // Nothing here resets this: later commands and reads fail with leAbort as well.
    FWaitsEnded = true;
  }
  FWake.notify_all();
}

} // namespace korlink::remote
