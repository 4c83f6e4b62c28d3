#pragma once
// The open calls that keep leases: when one ends, however it ends (the
// client cancelled it, its connection closed, its process died, keepalive
// found it gone), its lease lapses at once. They are calls of gRPC's
// callback API, so a client that holds a lease and sits idle costs the
// server no thread.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "korlink/v1/link.grpc.pb.h"
#include "server/LeaseTable.h"

namespace korlink::remote {

class THoldCalls {
public:
  explicit THoldCalls(TLeaseTable& leases);
  // After the server has stopped: gRPC is done with every call.
  ~THoldCalls();
  THoldCalls(const THoldCalls&) = delete;
  THoldCalls& operator=(const THoldCalls&) = delete;

  // A call keeping `lease` of `client`; it ends at once when that names no
  // lease, a call keeps the lease already, or the server is shutting down.
  grpc::ServerWriteReactor<v1::HoldReply>* Open(const std::string& lease, const std::string& client);
  // A call that ends at once with `refusal`.
  grpc::ServerWriteReactor<v1::HoldReply>* Refuse(const grpc::Status& refusal);
  // At shutdown: ends every call now, and every later one as it opens, so
  // that the server's shutdown need not wait for clients to let go.
  void EndAll();

private:
  class TCall;
  TCall& Add(std::string lease);
  // Ends `call` with `status` unless it has ended already.
  void End(TCall& call, const grpc::Status& status);
  // gRPC is done with `call`: its lease lapses and the call goes.
  void Done(TCall& call);

  TLeaseTable& FLeases;
  std::mutex FGuard;
  std::map<const TCall*, std::unique_ptr<TCall>> FCalls; // guarded
  bool FEnding = false;                                  // guarded
};

} // namespace korlink::remote
