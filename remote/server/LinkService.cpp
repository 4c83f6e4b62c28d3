#include "server/LinkService.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorFault.h"
#include "engine/KorLink.h"
#include "engine/KorSockFactory.h"
#include "platform/AsciiCase.h"
#include "server/CallerReceive.h"
#include "server/LeaseStream.h"
#include "server/LinkFaults.h"

namespace korlink::remote {

namespace {

// Bounds on what one call may ask, so no client makes the server wait or
// allocate without limit.
constexpr int32_t MaxReceive = TKorLink::DefaultReplyCapacity;
constexpr int32_t MaxTimeoutMs = 600000;
constexpr std::size_t MaxShownName = 64;
// How many of a link's time-outs a new user waits at most for the line to go
// quiet before it is refused.
constexpr int SettleRounds = 8;
// How long a new lease waits for the queries before it to end.
constexpr auto LeaseTurnWait = std::chrono::seconds(10);
// Lease streams on their way out beyond one per link, in all and per client.
constexpr std::size_t SpareStreams = 4;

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

// What is left of the call's time, as a point on the steady clock; a call
// without a deadline gets the longest one allowed.
TLinkService::TClock::time_point SteadyLimit(const grpc::ServerContextBase& context)
{
  const auto left = std::clamp<std::chrono::system_clock::duration>(
      context.deadline() - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero(),
      std::chrono::milliseconds(MaxTimeoutMs));
  return TLinkService::TClock::now() + std::chrono::duration_cast<TLinkService::TClock::duration>(left);
}

} // namespace

std::string Printable(const std::string& text)
{
  std::string shown;
  for (const char c : text.substr(0, MaxShownName))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

TLinkService::TLinkService(TCallerRules rules)
    : FCallers(std::move(rules)), FLeases(static_cast<std::size_t>(LinkAvailable(-1))),
      FWatchHub(static_cast<std::size_t>(LinkAvailable(-1))),
      FLeaseStreams(2 * static_cast<std::size_t>(LinkAvailable(-1)) + SpareStreams,
                    static_cast<std::size_t>(LinkAvailable(-1)) + SpareStreams)
{
  const int32_t count = LinkAvailable(-1);
  for (int32_t i = 0; i < count; ++i) {
    char name[LinkNameCapacity];
    FNames.emplace_back(LinkName(i, name));
    FTimeouts.push_back(SettingsForKind(TKorLinkSpec(FNames.back()).FKind).Timeout);
    FLinkTurns.push_back(std::make_unique<TTurn>());
  }
}

TLinkService::~TLinkService()
{
  EndLeases();
  ReleaseAll();
}

void TLinkService::ReleaseAll()
{
  std::vector<std::thread> ended;
  {
    const std::lock_guard lock(FStreamsGuard);
    ended.swap(FEndingWorkers);
  }
  for (std::thread& thread : ended)
    thread.join();
  FLeases.ReleaseAll();
}

int32_t TLinkService::IndexOf(const std::string& name) const
{
  for (std::size_t i = 0; i < FNames.size(); ++i)
    if (SameTextAscii(FNames[i], name))
      return static_cast<int32_t>(i);
  return -1;
}

v2::LinkInfo TLinkService::Info(int32_t index)
{
  v2::LinkInfo info;
  info.set_index(index);
  info.set_name(FNames[static_cast<std::size_t>(index)]);
  info.set_timeout_ms(FTimeouts[static_cast<std::size_t>(index)]);
  if (const auto holding = FLeases.Holder(index))
    info.set_holder(holding->Shown);
  return info;
}

// A mutex and a flag rather than a timed mutex, so that ThreadSanitizer
// sees every wait (it does not see pthread_mutex_clocklock).
bool TLinkService::TTurn::TakeFor(TClock::duration wait)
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

bool TLinkService::Settle(int32_t index, TClock::time_point limit)
{
  TTurn& turn = *FLinkTurns[static_cast<std::size_t>(index)];
  if (turn.Unsettled && !Quieten(index, limit))
    return false;
  turn.Unsettled = false;
  return true;
}

TLinkService::TClock::duration TLinkService::SettleTime(int32_t index) const
{
  return std::chrono::milliseconds(FTimeouts[static_cast<std::size_t>(index)]) * SettleRounds;
}

bool TLinkService::Quieten(int32_t index, TClock::time_point limit)
{
  const int32_t quietMs = FTimeouts[static_cast<std::size_t>(index)];
  limit = std::min(limit, TClock::now() + SettleTime(index));
  // What is read here is the server's doing, not the last user's.
  FWatchHub.SetActing(index, std::string());
  char scrap[256];
  for (;;) {
    if (TClock::now() >= limit)
      return false;
    if (const int32_t waiting = LinkAvailable(index); waiting > 0) {
      (void)LinkReceive(index, scrap, std::min<int32_t>(waiting, sizeof scrap), 1);
      continue;
    }
    // Waits for what is still queued to go out first, then for a byte.
    if (!LinkReceive(index, scrap, 1, quietMs))
      break;
  }
  (void)LinkFaults(index);
  return true;
}

std::string TLinkService::NotQuietWords(int32_t index) const
{
  return "the link kept talking: it did not go quiet for " +
         std::to_string(FTimeouts[static_cast<std::size_t>(index)]) + " ms";
}

grpc::Status TLinkService::NotQuiet(int32_t index) const
{
  // Not a broken link: a later call may find it quiet.
  return {grpc::StatusCode::DEADLINE_EXCEEDED, NotQuietWords(index)};
}

grpc::Status TLinkService::List(grpc::ServerContext* context, const v2::ListRequest*, v2::ListReply* reply)
{
  TCaller caller;
  if (grpc::Status refused = FCallers.Identify(*context, TCallRight::Read, caller); !refused.ok())
    return refused;
  for (std::size_t i = 0; i < FNames.size(); ++i)
    *reply->add_links() = Info(static_cast<int32_t>(i));
  return grpc::Status::OK;
}

grpc::ServerBidiReactor<v2::LeaseRequest, v2::LeaseEvent>*
TLinkService::Lease(grpc::CallbackServerContext* context)
{
  TCaller caller;
  grpc::Status refused = IdentifyHolder(*context, caller);
  auto slot = std::make_unique<TCallQuota::TSlot>(FLeaseStreams, caller.Identity);
  if (refused.ok() && !slot->Taken())
    refused = {grpc::StatusCode::RESOURCE_EXHAUSTED,
               "too many lease streams: " + std::to_string(FLeaseStreams.PerCaller()) + " for one client"};
  auto stream = std::make_shared<TLeaseStream>(*this, caller, std::move(slot));
  {
    const std::lock_guard lock(FStreamsGuard);
    if (refused.ok() && FEnding)
      refused = {grpc::StatusCode::UNAVAILABLE, "the server is shutting down"};
    FStreams.emplace(stream.get(), stream);
  }
  // gRPC calls nothing of the stream before it has it back.
  if (!refused.ok())
    stream->End(refused);
  return stream.get();
}

grpc::Status TLinkService::IdentifyHolder(const grpc::ServerContextBase& context, TCaller& caller)
{
  return FCallers.Identify(context, TCallRight::Command, caller);
}

void TLinkService::Forget(TLeaseStream* stream, std::thread worker)
{
  std::shared_ptr<TLeaseStream> done;
  std::vector<std::thread> ended;
  {
    const std::lock_guard lock(FStreamsGuard);
    if (const auto found = FStreams.find(stream); found != FStreams.end()) {
      done = std::move(found->second);
      FStreams.erase(found);
    }
    ended.swap(FEndingWorkers);
    if (worker.joinable())
      FEndingWorkers.push_back(std::move(worker));
  }
  // Each of them only returns from its last call now.
  for (std::thread& thread : ended)
    thread.join();
}

void TLinkService::EndLeases()
{
  std::vector<std::shared_ptr<TLeaseStream>> streams;
  {
    const std::lock_guard lock(FStreamsGuard);
    FEnding = true;
    for (const auto& [key, stream] : FStreams)
      streams.push_back(stream);
  }
  for (const std::shared_ptr<TLeaseStream>& stream : streams)
    stream->End({grpc::StatusCode::UNAVAILABLE, "the server is shutting down"});
}

grpc::Status TLinkService::BeginLease(int32_t index, const TCaller& caller, std::string& lease)
{
  try {
    // Refused at once while held, without waiting for the holder's turn.
    FLeases.CheckFree(index);
    const THeldTurn turn(*FLinkTurns[static_cast<std::size_t>(index)], LeaseTurnWait);
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy"};
    FLeases.CheckFree(index);
    if (!Settle(index, TClock::now() + SettleTime(index)))
      return NotQuiet(index);
    lease = FLeases.Acquire(index, caller.Identity, caller.Shown());
    // Whatever the holder leaves is settled before the link's next user.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled = true;
    FWatchHub.SetActing(index, caller.Shown());
  } catch (const EHeld& held) {
    return {grpc::StatusCode::FAILED_PRECONDITION, held.what()};
  }
  return grpc::Status::OK;
}

void TLinkService::EndLease(int32_t, const std::string& lease)
{
  FLeases.Drop(lease);
}

grpc::Status TLinkService::Query(grpc::ServerContext* context, const v2::QueryRequest* request,
                                 v2::QueryReply* reply)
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
    const TClock::time_point limit = SteadyLimit(*context);
    const THeldTurn turn(*FLinkTurns[static_cast<std::size_t>(index)], limit - TClock::now());
    if (!turn.Held())
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "the link stayed busy with other queries"};
    // A lease may have been taken while this query waited its turn.
    FLeases.CheckFree(index);
    if (!Settle(index, limit))
      return NotQuiet(index);
    // Until the exchange is known to have ended cleanly.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled = true;
    FWatchHub.SetActing(index, caller.Shown());
    LinkCommand(index, request->command().c_str(), request->layer());
    std::optional<TKorFault> silent;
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
    std::vector<TKorFault> faults = TakeLinkFaults(index);
    // A reply cut short or longer than asked, or a fault, may leave bytes
    // for the next user.
    FLinkTurns[static_cast<std::size_t>(index)]->Unsettled =
        !whole || !faults.empty() || LinkAvailable(index) > 0;
    for (const TKorFault& fault : faults)
      if (fault.Code == leBroken)
        return {grpc::StatusCode::ABORTED, FaultText(fault)};
    if (silent)
      faults.push_back(*silent);
    for (const TKorFault& fault : faults) {
      v2::Fault& told = *reply->add_faults();
      told.set_code(fault.Code);
      told.set_words(fault.Words);
    }
  } catch (const EHeld& held) {
    return {grpc::StatusCode::FAILED_PRECONDITION, held.what()};
  } catch (const EKorLink& e) {
    return {
        grpc::StatusCode::ABORTED,
        FaultText({e.Code(), e.Code() == leBroken ? "instrument hung up" : "the command was not queued"})};
  } catch (const std::length_error& e) {
    return {grpc::StatusCode::INVALID_ARGUMENT, e.what()};
  }
  return grpc::Status::OK;
}

grpc::Status TLinkService::Watch(grpc::ServerContext* context, const v2::WatchRequest* request,
                                 grpc::ServerWriter<v2::WatchRecord>* writer)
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
      v2::WatchRecord record;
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
