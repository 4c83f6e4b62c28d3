#pragma once
// The call that keeps a lease on its server for as long as it is open: when
// this process closes its connection or dies, the server drops the lease at
// once rather than after the lease's time. gRPC's callback API carries it,
// so holding costs no thread here.
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

namespace korlink::remote {

class TRemoteServer;

class TLeaseHold {
public:
  // Told, on one of gRPC's threads, why the call ended when this side did
  // not end it: the server has dropped the lease or is gone.
  using TLost = std::function<void(const grpc::Status&)>;

  // Opens the call for `lease`. A server without the call (UNIMPLEMENTED)
  // is no loss: there the lease lapses after its time alone.
  TLeaseHold(TRemoteServer& server, const std::string& lease, TLost lost);
  // Ends the call, and waits a bounded time for gRPC to let it go.
  ~TLeaseHold();
  TLeaseHold(const TLeaseHold&) = delete;
  TLeaseHold& operator=(const TLeaseHold&) = delete;

private:
  class TCall;
  std::unique_ptr<TCall> FCall;
};

} // namespace korlink::remote
