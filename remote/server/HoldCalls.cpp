#include "server/HoldCalls.h"

#include <utility>
#include <vector>

namespace korlink::remote {

namespace {

grpc::Status ShuttingDown()
{
  return {grpc::StatusCode::UNAVAILABLE, "the server is shutting down"};
}

} // namespace

class THoldCalls::TCall final : public grpc::ServerWriteReactor<v1::HoldReply> {
public:
  TCall(THoldCalls& calls, std::string lease) : Calls(calls), Lease(std::move(lease)) {}

  void OnCancel() override { Calls.End(*this, {grpc::StatusCode::CANCELLED, "cancelled"}); }
  void OnDone() override { Calls.Done(*this); }

  THoldCalls& Calls;
  // The lease this call keeps; empty when it keeps none.
  const std::string Lease;
  // Sent once the call keeps the lease, so the client knows it does.
  const v1::HoldReply Kept;
  bool Ended = false; // guarded by the calls' guard
};

THoldCalls::THoldCalls(TLeaseTable& leases) : FLeases(leases) {}

THoldCalls::~THoldCalls() = default;

THoldCalls::TCall& THoldCalls::Add(std::string lease)
{
  auto call = std::make_unique<TCall>(*this, std::move(lease));
  TCall& added = *call;
  FCalls.emplace(&added, std::move(call));
  return added;
}

grpc::ServerWriteReactor<v1::HoldReply>* THoldCalls::Open(const std::string& lease, const std::string& client)
{
  grpc::Status refusal;
  TCall* call = nullptr;
  {
    const std::lock_guard lock(FGuard);
    try {
      if (FEnding)
        refusal = ShuttingDown();
      else if (!FLeases.Bind(lease, client))
        refusal = {grpc::StatusCode::ALREADY_EXISTS, "another call keeps this lease already"};
    } catch (const ENoLease& e) {
      refusal = {grpc::StatusCode::FAILED_PRECONDITION, e.what()};
    }
    call = &Add(refusal.ok() ? lease : std::string());
    // Under the guard, so that EndAll cannot finish the call before this.
    if (refusal.ok())
      call->StartWrite(&call->Kept);
  }
  if (!refusal.ok())
    End(*call, refusal);
  return call;
}

grpc::ServerWriteReactor<v1::HoldReply>* THoldCalls::Refuse(const grpc::Status& refusal)
{
  TCall* call = nullptr;
  {
    const std::lock_guard lock(FGuard);
    call = &Add(std::string());
  }
  End(*call, refusal);
  return call;
}

void THoldCalls::End(TCall& call, const grpc::Status& status)
{
  {
    const std::lock_guard lock(FGuard);
    if (std::exchange(call.Ended, true))
      return;
  }
  // gRPC lets the call go only after Finish, so it is still there.
  call.Finish(status);
}

void THoldCalls::EndAll()
{
  std::vector<TCall*> ending;
  {
    const std::lock_guard lock(FGuard);
    FEnding = true;
    for (const auto& [key, call] : FCalls)
      if (!std::exchange(call->Ended, true))
        ending.push_back(call.get());
  }
  for (TCall* call : ending)
    call->Finish(ShuttingDown());
}

void THoldCalls::Done(TCall& call)
{
  std::unique_ptr<TCall> gone;
  {
    const std::lock_guard lock(FGuard);
    const auto found = FCalls.find(&call);
    gone = std::move(found->second);
    FCalls.erase(found);
  }
  if (!gone->Lease.empty())
    FLeases.Drop(gone->Lease);
  // `gone` is the call whose OnDone runs now; it returns without touching it.
}

} // namespace korlink::remote
