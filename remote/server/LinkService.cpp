#include "server/LinkService.h"

#include <cstdio>
#include <stdexcept>

#include "KorCon/KorConMan.h"
#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorSockFactory.h"
#include "engine/KorLink.h"
#include "platform/AsciiCase.h"

namespace korlink::remote {

namespace {

// Bounds on what one call may ask, so no client makes the server wait or
// allocate without limit.
constexpr int32_t MaxReceive = TKorLink::DefaultReplyCapacity;
constexpr int32_t MaxTimeoutMs = 600000;
constexpr uint32_t MinLeaseMs = 100;
constexpr uint32_t MaxLeaseMs = 600000;
constexpr std::size_t MaxClaimedName = 64;

// A name a client claims, fit for a log line and a message.
std::string Printable(const std::string& text)
{
  std::string shown;
  for (const char c : text.substr(0, MaxClaimedName))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

std::string Metadata(const grpc::ServerContext& context, const char* key)
{
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : std::string(found->second.data(), found->second.size());
}

std::string ClaimedName(const grpc::ServerContext& context)
{
  const std::string claimed = Printable(Metadata(context, "korlink-client"));
  return claimed.empty() ? "unnamed client" : claimed;
}

std::string BearerToken(const grpc::ServerContext& context)
{
  const std::string value = Metadata(context, "authorization");
  const std::string prefix = "Bearer ";
  return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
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

void ServerLog(const std::string& what)
{
  std::fprintf(stderr, "korlink serve: %s\n", what.c_str());
  std::fflush(stderr);
}

TLinkService::TLinkService(TServiceAccess access)
    : FAccess(std::move(access)), FLeases(static_cast<std::size_t>(LinkAvailable(-1))),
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

grpc::Status TLinkService::Authenticate(grpc::ServerContext& context, TCaller& caller) const
{
  const std::string claimed = ClaimedName(context);
  const std::optional<std::string> name = FAccess.Tokens.NameOf(BearerToken(context));
  if (FAccess.RequireToken && !name) {
    const bool none = BearerToken(context).empty();
    ServerLog("refused " + context.peer() + " (" + claimed + "): " + (none ? "no token" : "unknown token"));
    return {grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"};
  }
  caller.Identity = name ? *name + " (" + claimed + ")" : claimed;
  caller.ReadOnly = name && FAccess.ReadOnly.count(*name) != 0;
  return grpc::Status::OK;
}

grpc::Status TLinkService::MayCommand(grpc::ServerContext& context, const TCaller& caller) const
{
  if (!caller.ReadOnly)
    return grpc::Status::OK;
  ServerLog("refused " + context.peer() + " (" + caller.Identity + "): read-only");
  return {grpc::StatusCode::PERMISSION_DENIED, "permission denied"};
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
    info.set_holder(holding->Client);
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

grpc::Status TLinkService::List(grpc::ServerContext* context, const v1::ListRequest*, v1::ListReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  for (std::size_t i = 0; i < FNames.size(); ++i)
    *reply->add_links() = Info(static_cast<int32_t>(i));
  return grpc::Status::OK;
}

grpc::Status TLinkService::Acquire(grpc::ServerContext* context, const v1::AcquireRequest* request, v1::Lease* reply)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = MayCommand(*context, caller); !refused.ok())
    return refused;
  const int32_t index = IndexOf(request->link());
  if (index < 0)
    return {grpc::StatusCode::NOT_FOUND, "no link named " + Printable(request->link())};
  const uint32_t leaseMs = std::clamp(request->lease_ms(), MinLeaseMs, MaxLeaseMs);
  try {
    reply->set_id(FLeases.Acquire(index, caller.Identity, leaseMs));
    FWatchHub.SetActing(index, caller.Identity);
  } catch (const EHeld& held) {
    return {grpc::StatusCode::FAILED_PRECONDITION, held.what()};
  }
  *reply->mutable_link() = Info(index);
  reply->set_lease_ms(leaseMs);
  return grpc::Status::OK;
}

grpc::Status TLinkService::Renew(grpc::ServerContext* context, const v1::LeaseRequest* request, v1::Lease* reply)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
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

grpc::Status TLinkService::Release(grpc::ServerContext* context, const v1::LeaseRequest* request, v1::ReleaseReply*)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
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
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  return FHoldCalls.Keep(*context, request->lease(), caller.Identity, *writer);
}

grpc::Status TLinkService::Command(grpc::ServerContext* context, const v1::CommandRequest* request,
                                   v1::CommandReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = MayCommand(*context, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = CheckCommand(request->command()); !refused.ok())
    return refused;
  try {
    const int32_t index = FLeases.LinkOf(request->lease(), caller.Identity);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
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
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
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
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  if (request->size() < 0 || request->size() > MaxReceive)
    return {grpc::StatusCode::INVALID_ARGUMENT, "size " + std::to_string(request->size()) + " is not between 0 and " +
                                                    std::to_string(MaxReceive)};
  try {
    const int32_t index = FLeases.LinkOf(request->lease(), caller.Identity);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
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

grpc::Status TLinkService::Query(grpc::ServerContext* context, const v1::QueryRequest* request, v1::QueryReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = MayCommand(*context, caller); !refused.ok())
    return refused;
  if (grpc::Status refused = CheckCommand(request->command()); !refused.ok())
    return refused;
  if (request->size() < 0 || request->size() > MaxReceive)
    return {grpc::StatusCode::INVALID_ARGUMENT, "size " + std::to_string(request->size()) + " is not between 0 and " +
                                                    std::to_string(MaxReceive)};
  const int32_t index = IndexOf(request->link());
  if (index < 0)
    return {grpc::StatusCode::NOT_FOUND, "no link named " + Printable(request->link())};
  try {
    FLeases.CheckFree(index, caller.Identity);
    const THeldTurn turn = LinkTurn(*context, index);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy with other queries"};
    // A lease may have been taken while this query waited its turn.
    FLeases.CheckFree(index, caller.Identity);
    FWatchHub.SetActing(index, caller.Identity);
    // Bytes left from an earlier query that ran out of time belong to it.
    if (const int32_t stale = LinkAvailable(index); stale > 0) {
      std::string discarded(static_cast<std::size_t>(stale), '\0');
      (void)LinkReceive(index, discarded.data(), stale, 1);
    }
    LinkCommand(index, request->command().c_str(), request->layer());
    std::string data(static_cast<std::size_t>(request->size()), '\0');
    if (request->size() > 0 &&
        LinkReceive(index, data.data(), request->size(), BoundedTimeout(request->timeout_ms())))
      reply->set_data(std::move(data));
    const std::string fault = LinkFault(index);
    if (IsBroken(fault))
      return {grpc::StatusCode::ABORTED, fault};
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
  if (grpc::Status refused = Authenticate(*context, caller); !refused.ok())
    return refused;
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
    ServerLog("dropped the watch of " + context->peer() + " (" + caller.Identity + "): it stopped reading");
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "dropped: the stream was not read fast enough"};
  }
  return grpc::Status::OK;
}

} // namespace korlink::remote
