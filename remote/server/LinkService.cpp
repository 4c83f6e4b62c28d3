#include "server/LinkService.h"

#include <cstdio>
#include <stdexcept>

#include "KorCon/KorConMan.h"
#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorSockFactory.h"
#include "server/CallerReceive.h"

namespace korlink::remote {

namespace {

// Bounds on what one call may ask, so no client makes the server wait or
// allocate without limit.
constexpr int32_t MaxReceive = TKorLink::DefaultReplyCapacity;
constexpr int32_t MaxTimeoutMs = 600000;
constexpr uint32_t MinLeaseMs = 100;
constexpr uint32_t MaxLeaseMs = 600000;
constexpr std::size_t MaxShownName = 64;
// How many of a link's time-outs a new user waits at most for the line to go
// quiet before it is refused.
constexpr int SettleRounds = 8;

// A name from outside, fit for a log line and a message.
std::string Printable(const std::string& text)
{
  std::string shown;
  for (const char c : text.substr(0, MaxShownName))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

bool IsBroken(const std::string& fault)
{
  return fault.find("(leBroken)") != std::string::npos;
}

grpc::Status NoLease(const ENoLease& e)
{
  return {grpc::StatusCode::FAILED_PRECONDITION, e.what()};
}

// The entry points take a command as a C string: a NUL byte would end it
// early, and the instrument would get less than the client sent.
grpc::Status CheckCommand(const std::string& command)
{
  if (command.find('\0') != std::string::npos)
    return {grpc::StatusCode::INVALID_ARGUMENT, "a command cannot hold a NUL byte"};
  return grpc::Status::OK;
}

int32_t BoundedTimeout(int32_t ms)
{
  return ms < 0 ? 0 : std::min(ms, MaxTimeoutMs);
}

} // namespace

TLinkService::TLinkService(TCallerRules rules)
    : FCallers(std::move(rules)), FLeases(static_cast<std::size_t>(LinkAvailable(-1))),
      FWatchHub(static_cast<std::size_t>(LinkAvailable(-1)))
{
  const int32_t count = LinkAvailable(-1);
  for (int32_t i = 0; i < count; ++i) {
    char name[LinkNameCapacity];
    FNames.emplace_back(LinkName(i, name));
    FTimeouts.push_back(SettingsForKind(TKorLinkSpec(FNames.back()).FKind).Timeout);
    FLinkTurns.push_back(std::make_unique<TTurn>());
  }
}

int32_t TLinkService::IndexOf(const std::string& name) const
{
  for (std::size_t i = 0; i < FNames.size(); ++i)
    if (SameTextAscii(FNames[i], name))
      return static_cast<int32_t>(i);
  return -1;
}

v1::LinkInfo TLinkService::Info(int32_t index)
{
  v1::LinkInfo info;
  info.set_index(index);
  info.set_name(FNames[static_cast<std::size_t>(index)]);
  info.set_timeout_ms(FTimeouts[static_cast<std::size_t>(index)]);
  if (const auto holding = FLeases.Holder(index))
    info.set_holder(holding->Shown);
  return info;
}

// A mutex and a flag rather than a timed mutex, so that ThreadSanitizer
// sees every wait (it does not see pthread_mutex_clocklock).
bool TLinkService::TTurn::TakeFor(std::chrono::steady_clock::duration wait)
{
  std::unique_lock lock(FGuard);
  if (!FFree.wait_for(lock, wait, [this] { return !FTaken; }))
    return false;
  FTaken = true;
  return true;
}

void TLinkService::TTurn::Give()
{
  {
    const std::lock_guard lock(FGuard);
    FTaken = false;
  }
  FFree.notify_one();
}

TLinkService::THeldTurn TLinkService::LinkTurn(grpc::ServerContext& context, int32_t index)
{
  // A call without a deadline waits no longer than the longest one allowed.
  const auto left = std::clamp<std::chrono::system_clock::duration>(
      context.deadline() - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero(),
      std::chrono::milliseconds(MaxTimeoutMs));
  return THeldTurn(*FLinkTurns[static_cast<std::size_t>(index)],
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

bool TLinkService::Settle(grpc::ServerContext& context, int32_t index)
{
  TTurn& turn = *FLinkTurns[static_cast<std::size_t>(index)];
  if (turn.Unsettled && !Quieten(context, index))
    return false;
  turn.Unsettled = false;
  return true;
}

bool TLinkService::Quieten(grpc::ServerContext& context, int32_t index)
{
  const int32_t quietMs = FTimeouts[static_cast<std::size_t>(index)];
  const auto limit = std::min(context.deadline(), std::chrono::system_clock::now() +
                                                      std::chrono::milliseconds(quietMs) * SettleRounds);
  // What is read here is the server's doing, not the last user's.
  FWatchHub.SetActing(index, std::string());
  char scrap[256];
  for (;;) {
    if (std::chrono::system_clock::now() >= limit)
      return false;
    if (const int32_t waiting = LinkAvailable(index); waiting > 0) {
      (void)LinkReceive(index, scrap, std::min<int32_t>(waiting, sizeof scrap), 1);
      continue;
    }
    // Waits for what is still queued to go out first, then for a byte.
    if (!LinkReceive(index, scrap, 1, quietMs))
      break;
  }
  (void)LinkFault(index);
  return true;
}

grpc::Status TLinkService::NotQuiet(int32_t index) const
{
  // Not a broken link: a later call may find it quiet.
  return {grpc::StatusCode::DEADLINE_EXCEEDED,
          "the link kept talking: it did not go quiet for " +
              std::to_string(FTimeouts[static_cast<std::size_t>(index)]) + " ms"};
}

grpc::Status TLinkService::List(grpc::ServerContext* context, const v1::ListRequest*, v1::ListReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  for (std::size_t i = 0; i < FNames.size(); ++i)
    *reply->add_links() = Info(static_cast<int32_t>(i));
  return grpc::Status::OK;
}

grpc::Status TLinkService::Acquire(grpc::ServerContext* context, const v1::AcquireRequest* request,
                                   v1::Lease* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Command, caller); !refused.ok())
    return refused;
  const int32_t index = IndexOf(request->link());
  if (index < 0)
    return {grpc::StatusCode::NOT_FOUND, "no link named " + Printable(request->link())};
  const uint32_t leaseMs = std::clamp(request->lease_ms(), MinLeaseMs, MaxLeaseMs);
  try {
    // Refused at once while held, without waiting for the holder's turn.
    FLeases.CheckFree(index);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
    FLeases.CheckFree(index);
    if (!Settle(*context, index))
      return NotQuiet(index);
    reply->set_id(FLeases.Acquire(index, caller.Identity, caller.Shown(), leaseMs));
    // Whatever the holder leaves is settled before the link's next user.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled = true;
    FWatchHub.SetActing(index, caller.Shown());
  } catch (const EHeld& held) {
    return {grpc::StatusCode::FAILED_PRECONDITION, held.what()};
  }
  *reply->mutable_link() = Info(index);
  reply->set_lease_ms(leaseMs);
  return grpc::Status::OK;
}

grpc::Status TLinkService::Renew(grpc::ServerContext* context, const v1::LeaseRequest* request,
                                 v1::Lease* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  try {
    const int32_t index = FLeases.Renew(request->lease(), caller.Identity);
    reply->set_id(request->lease());
    *reply->mutable_link() = Info(index);
  } catch (const ENoLease& e) {
    return NoLease(e);
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Release(grpc::ServerContext* context, const v1::LeaseRequest* request,
                                   v1::ReleaseReply*)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  try {
    FLeases.Release(request->lease(), caller.Identity);
  } catch (const ENoLease& e) {
    return NoLease(e);
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Hold(grpc::ServerContext* context, const v1::LeaseRequest* request,
                                grpc::ServerWriter<v1::HoldReply>* writer)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  return FHoldCalls.Keep(*context, request->lease(), caller.Identity, *writer);
}

grpc::Status TLinkService::Command(grpc::ServerContext* context, const v1::CommandRequest* request,
                                   v1::CommandReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Command, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = CheckCommand(request->command()); !refused.ok())
    return refused;
  try {
    const int32_t index = FLeases.LinkOf(request->lease(), caller.Identity);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
    // The lease may have ended while the call waited, and the link be another's.
    (void)FLeases.LinkOf(request->lease(), caller.Identity);
    // The lease goes on: its end is settled for the next user all the same.
    if (request->settle_first() && !Quieten(*context, index))
      return NotQuiet(index);
    LinkCommand(index, request->command().c_str(), request->layer());
    reply->set_fault(LinkFault(index));
  } catch (const ENoLease& e) {
    return NoLease(e);
  } catch (const EKorLink& e) {
    return {grpc::StatusCode::ABORTED, "instrument hung up (" + std::string(ErrnoName(e.Code())) + ")"};
  } catch (const std::length_error& e) {
    return {grpc::StatusCode::INVALID_ARGUMENT, e.what()};
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Available(grpc::ServerContext* context, const v1::LeaseRequest* request,
                                     v1::AvailableReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  try {
    const int32_t index = FLeases.LinkOf(request->lease(), caller.Identity);
    reply->set_count(LinkAvailable(index));
    reply->set_fault(LinkFault(index));
  } catch (const ENoLease& e) {
    return NoLease(e);
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Receive(grpc::ServerContext* context, const v1::ReceiveRequest* request,
                                   v1::ReceiveReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  if (request->size() < 0 || request->size() > MaxReceive)
    return {grpc::StatusCode::INVALID_ARGUMENT, "size " + std::to_string(request->size()) +
                                                    " is not between 0 and " + std::to_string(MaxReceive)};
  try {
    const int32_t index = FLeases.LinkOf(request->lease(), caller.Identity);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
    (void)FLeases.LinkOf(request->lease(), caller.Identity);
    std::string data(static_cast<std::size_t>(request->size()), '\0');
    if (LinkReceive(index, data.data(), request->size(), BoundedTimeout(request->timeout_ms())))
      reply->set_data(std::move(data));
    const std::string fault = LinkFault(index);
    if (IsBroken(fault))
      return {grpc::StatusCode::ABORTED, fault};
    reply->set_fault(fault);
  } catch (const ENoLease& e) {
    return NoLease(e);
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Query(grpc::ServerContext* context, const v1::QueryRequest* request,
                                 v1::QueryReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Command, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = CheckCommand(request->command()); !refused.ok())
    return refused;
  if (request->size() < 0 || request->size() > MaxReceive)
    return {grpc::StatusCode::INVALID_ARGUMENT, "size " + std::to_string(request->size()) +
                                                    " is not between 0 and " + std::to_string(MaxReceive)};
  const int32_t index = IndexOf(request->link());
  if (index < 0)
    return {grpc::StatusCode::NOT_FOUND, "no link named " + Printable(request->link())};
  try {
    FLeases.CheckFree(index);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy with other queries"};
    // A lease may have been taken while this query waited its turn.
    FLeases.CheckFree(index);
    if (!Settle(*context, index))
      return NotQuiet(index);
    // Until the exchange is known to have ended cleanly.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled = true;
    FWatchHub.SetActing(index, caller.Shown());
    LinkCommand(index, request->command().c_str(), request->layer());
    std::string silent;
    bool whole = false;
    if (request->size() > 0) {
      const int32_t timeoutMs = BoundedTimeout(request->timeout_ms());
      TCallerReply received =
          ReceiveForCaller(*context, index, request->size(),
                           timeoutMs > 0 ? timeoutMs : FTimeouts[static_cast<std::size_t>(index)]);
      if (!received.Status.ok())
        return received.Status;
      whole = !received.Data.empty();
      reply->set_data(std::move(received.Data));
      silent = std::move(received.Fault);
    }
    std::string fault = LinkFault(index);
    // A reply cut short or longer than asked, or a fault, may leave bytes
    // for the next user.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled =
        !whole || !fault.empty() || LinkAvailable(index) > 0;
    if (IsBroken(fault))
      return {grpc::StatusCode::ABORTED, fault};
    if (!silent.empty())
      fault += (fault.empty() ? "" : "; ") + silent;
    reply->set_fault(fault);
  } catch (const EHeld& held) {
    return {grpc::StatusCode::FAILED_PRECONDITION, held.what()};
  } catch (const EKorLink& e) {
    return {grpc::StatusCode::ABORTED, "instrument hung up (" + std::string(ErrnoName(e.Code())) + ")"};
  } catch (const std::length_error& e) {
    return {grpc::StatusCode::INVALID_ARGUMENT, e.what()};
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Watch(grpc::ServerContext* context, const v1::WatchRequest* request,
                                 grpc::ServerWriter<v1::WatchRecord>* writer)
{
  // How often a quiet stream looks whether it should end.
  constexpr int PollMs = 100;
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  const TCallQuota::TSlot slot(FWatches, caller.Identity);
  if (!slot.Taken())
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            "too many watches: " + std::to_string(FWatches.Total()) + " at once at most, " +
                std::to_string(FWatches.PerCaller()) + " for one client"};
  std::set<int32_t> links;
  for (const std::string& name : request->links()) {
    const int32_t index = IndexOf(name);
    if (index < 0)
      return {grpc::StatusCode::NOT_FOUND, "no link named " + Printable(name)};
    links.insert(index);
  }
  const auto watcher = FWatchHub.Subscribe(std::move(links), [context] { context->TryCancel(); });
  bool writing = true;
  while (writing && !context->IsCancelled() && !watcher->Dropped()) {
    for (TWatchHub::TItem& item : watcher->Take(PollMs)) {
      v1::WatchRecord record;
      record.set_record(std::move(item.Record));
      record.set_client(std::move(item.Client));
      if (!(writing = writer->Write(record)))
        break;
    }
  }
  FWatchHub.Unsubscribe(watcher);
  if (watcher->Dropped()) {
    ServerLog("dropped the watch of " + context->peer() + " (" + caller.Shown() + "): it stopped reading");
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "dropped: the stream was not read fast enough"};
  }
  return grpc::Status::OK;
}

} // namespace korlink::remote
