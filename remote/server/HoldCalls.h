#pragma once
// The open calls that keep leases: when one ends, however it ends (the
// client cancelled it, its connection closed, its process died, keepalive
// found it gone), its lease lapses. Each waits in a server thread of its
// own; there is at most one per link, as a call keeps one lease and a lease
// one link.
#include <condition_variable>
#include <mutex>
#include <string>

#include "korlink/v1/link.grpc.pb.h"
#include "server/LeaseTable.h"

namespace korlink::remote {

class THoldCalls {
public:
  explicit THoldCalls(TLeaseTable& leases) : FLeases(leases) {}

  // Keeps `lease` of `client` while the call lasts, then drops it. Says so
  // with one reply once it keeps it; FAILED_PRECONDITION when the lease is
  // no lease of `client`, ALREADY_EXISTS when another call keeps it,
  // UNAVAILABLE when the server is shutting down.
  grpc::Status Keep(grpc::ServerContext& context, const std::string& lease, const std::string& client,
                    grpc::ServerWriter<v1::HoldReply>& writer);
  // At shutdown: ends every call now, and every later one at once, so that
  // the server's shutdown need not wait for clients to let go.
  void EndAll();

private:
  TLeaseTable& FLeases;
  std::mutex FGuard;
  std::condition_variable FWake;
  bool FEnding = false; // guarded
};

} // namespace korlink::remote
