#include "client/LeaseHold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "client/RemoteServer.h"

namespace korlink::remote {

namespace {

// Cancelling is local, so gRPC lets the call go at once; this is a bound.
constexpr auto CancelWait = std::chrono::seconds(5);

} // namespace

class TLeaseHold::TCall final : public grpc::ClientReadReactor<v1::HoldReply> {
public:
  explicit TCall(TLost lost) : FLost(std::move(lost)) {}

  // gRPC uses the call until OnDone; it keeps itself until then, should its
  // owner stop waiting first.
  void Start(std::shared_ptr<TCall> self, TRemoteServer& server, const std::string& lease)
  {
    FSelf = std::move(self);
    FContext = server.ContextWithoutDeadline();
    FRequest.set_lease(lease);
    server.Stub().async()->Hold(FContext.get(), &FRequest, this);
    StartCall();
  }

  void Cancel()
  {
    std::unique_lock lock(FGuard);
    FLost = nullptr;
    lock.unlock();
    FContext->TryCancel();
    lock.lock();
    FEnded.wait_for(lock, CancelWait, [this] { return FDone; });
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
    std::shared_ptr<TCall> self;
    {
      const std::lock_guard lock(FGuard);
      FDone = true;
      self = std::move(FSelf);
      // Notified under the guard: the owner may free this once it sees FDone.
      FEnded.notify_all();
    }
  }

private:
  std::unique_ptr<grpc::ClientContext> FContext;
  v1::LeaseRequest FRequest;
  std::mutex FGuard;
  std::condition_variable FEnded;
  TLost FLost;                  // guarded; cleared when this side ends the call
  bool FDone = false;           // guarded
  std::shared_ptr<TCall> FSelf; // guarded
};

TLeaseHold::TLeaseHold(TRemoteServer& server, const std::string& lease, TLost lost)
    : FCall(std::make_shared<TCall>(std::move(lost)))
{
  FCall->Start(FCall, server, lease);
}

TLeaseHold::~TLeaseHold()
{
  FCall->Cancel();
}

} // namespace korlink::remote
