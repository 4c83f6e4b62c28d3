/*
 * Keeps a lease's Hold call open on a thread that reads until the stream ends, then reports the
 * final status unless this side ended the call.
 */
#include "client/LeaseHold.h"

#include <utility>

#include "client/RemoteServer.h"

namespace korlink::remote {

TLeaseHold::TLeaseHold(TRemoteServer& server, const std::string& lease, TLost lost)
    : FContext(server.ContextWithoutDeadline()), FLost(std::move(lost)),
      FThread([this, &server, lease] { Wait(server, lease); })
{
}

TLeaseHold::~TLeaseHold()
{
  {
    const std::lock_guard lock(FGuard);
    // Cleared before the cancel, so that the cancelled call is not told as a loss; taking the lock
    // also waits out a report under way.
    FLost = nullptr;
  }
  FContext->TryCancel();
  FThread.join();
}

void TLeaseHold::Wait(TRemoteServer& server, const std::string& lease)
{
  v1::LeaseRequest request;
  request.set_lease(lease);
  const auto hold = server.Stub().Hold(FContext.get(), request);
  v1::HoldReply kept;
  while (hold->Read(&kept)) {
  }
  const grpc::Status status = hold->Finish();
  const std::lock_guard lock(FGuard);
  if (FLost && status.error_code() != grpc::StatusCode::UNIMPLEMENTED)
    FLost(status);
}

} // namespace korlink::remote
