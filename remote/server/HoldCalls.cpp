#include "server/HoldCalls.h"

#include <chrono>

namespace korlink::remote {

namespace {

// How often a call looks whether its client is gone: gRPC tells a
// synchronous call of that only when asked.
constexpr auto CancelPoll = std::chrono::milliseconds(100);

grpc::Status ShuttingDown()
{
  return {grpc::StatusCode::UNAVAILABLE, "the server is shutting down"};
}

} // namespace

grpc::Status THoldCalls::Keep(grpc::ServerContext& context, const std::string& lease, const std::string& client,
                              grpc::ServerWriter<v1::HoldReply>& writer)
{
  {
    const std::lock_guard lock(FGuard);
    if (FEnding)
      return ShuttingDown();
  }
  try {
    if (!FLeases.Bind(lease, client))
      return {grpc::StatusCode::ALREADY_EXISTS, "another call keeps this lease already"};
  } catch (const ENoLease& e) {
    return {grpc::StatusCode::FAILED_PRECONDITION, e.what()};
  }
  // A client gone before this is told is seen below, as any other.
  (void)writer.Write(v1::HoldReply());
  std::unique_lock lock(FGuard);
  while (!FEnding && !context.IsCancelled())
    FWake.wait_for(lock, CancelPoll);
  const bool ending = FEnding;
  lock.unlock();
  FLeases.Drop(lease);
  return ending ? ShuttingDown() : grpc::Status(grpc::StatusCode::CANCELLED, "the client ended the call");
}

void THoldCalls::EndAll()
{
  {
    const std::lock_guard lock(FGuard);
    FEnding = true;
  }
  FWake.notify_all();
}

} // namespace korlink::remote
