#include "client/LeaseHold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "client/RemoteServer.h"

namespace korlink::remote {

namespace {

// Cancelling is local, so gRPC lets the call go at once; this is a bound.
constexpr auto CancelWait = std::chrono::seconds(5);

} // namespace

class TLeaseHold::TCall final : public grpc::ClientReadReactor<v1::HoldReply> {
public:
  TCall(TRemoteServer& server, const std::string& lease, TLost lost)
      : FContext(server.ContextWithoutDeadline()), FLost(std::move(lost))
  {
    FRequest.set_lease(lease);
    server.Stub().async()->Hold(FContext.get(), &FRequest, this);
    StartCall();
  }

  // Ends the call from this side; true once gRPC is done with it.
  bool Cancel()
  {
    std::unique_lock lock(FGuard);
    FLost = nullptr;
    lock.unlock();
    FContext->TryCancel();
    lock.lock();
    return FEnded.wait_for(lock, CancelWait, [this] { return FDone; });
  }

  void OnDone(const grpc::Status& status) override
  {
    TLost lost;
    {
      const std::lock_guard lock(FGuard);
      lost = std::move(FLost);
    }
    if (lost && status.error_code() != grpc::StatusCode::UNIMPLEMENTED)
      lost(status);
    // Notified under the guard: the owner frees this once it sees FDone, so
    // nothing here may touch it after the guard is let go.
    const std::lock_guard lock(FGuard);
    FDone = true;
    FEnded.notify_all();
  }

private:
  // Freed by the owner, never here: the context may hold the channel's last
  // reference, and a channel must not be destroyed on gRPC's own thread.
  std::unique_ptr<grpc::ClientContext> FContext;
  v1::LeaseRequest FRequest;
  std::mutex FGuard;
  std::condition_variable FEnded;
  TLost FLost;        // guarded; cleared when this side ends the call
  bool FDone = false; // guarded
};

TLeaseHold::TLeaseHold(TRemoteServer& server, const std::string& lease, TLost lost)
    : FCall(std::make_unique<TCall>(server, lease, std::move(lost)))
{
}

TLeaseHold::~TLeaseHold()
{
  if (FCall->Cancel())
    return;
  // gRPC still uses a call it should have let go: it is kept for the rest of
  // the process rather than freed under gRPC's feet.
  static std::mutex guard;
  static std::vector<std::unique_ptr<TCall>> stuck;
  const std::lock_guard lock(guard);
  stuck.push_back(std::move(FCall));
}

} // namespace korlink::remote
