#pragma once
// The call that keeps a lease on its server for as long as it is open: when
// this process closes its connection or dies, the server drops the lease at
// once rather than after the lease's time. A thread of its own waits for the
// call's end.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace korlink::remote {

class TRemoteServer;

class TLeaseHold {
public:
  // Told, on the hold's thread, why the call ended when this side did not
  // end it: the server has dropped the lease or is gone.
  using TLost = std::function<void(const grpc::Status&)>;

  // Opens the call for `lease`. A server without the call (UNIMPLEMENTED)
  // is no loss: there the lease lapses after its time alone.
  TLeaseHold(TRemoteServer& server, const std::string& lease, TLost lost);
  // Ends the call and joins the thread; cancelling is local, so at once.
  ~TLeaseHold();
  TLeaseHold(const TLeaseHold&) = delete;
  TLeaseHold& operator=(const TLeaseHold&) = delete;

private:
  void Wait(TRemoteServer& server, const std::string& lease);

  std::unique_ptr<grpc::ClientContext> FContext;
  std::mutex FGuard;
  TLost FLost; // guarded; cleared when this side ends the call
  // Last: started by the constructor, joined by the destructor.
  std::thread FThread;
};

} // namespace korlink::remote
