#pragma once
// One attachment of a remote link to its server: the lease's stream, on
// gRPC's callback threads. Commands go out in order, one write at a time;
// every event the server sends, and the stream's end, go to the sink.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "LinkProto.h"

namespace korlink::remote {

class TRemoteServer;

class TLeaseSession final : public grpc::ClientBidiReactor<v2::LeaseRequest, v2::LeaseEvent> {
public:
  // Called on gRPC's threads, never under a lock of the session: each event
  // in order, then the end once.
  struct TSink {
    std::function<void(TLeaseSession&, const v2::LeaseEvent&)> Event;
    std::function<void(TLeaseSession&, const grpc::Status&)> Ended;
  };

  TLeaseSession(TRemoteServer& server, TSink sink);
  // Opens the stream and asks for `link`.
  void Start(const std::string& link);
  // Cancels the stream and waits for gRPC to be done with it, which is
  // local and quick.
  ~TLeaseSession() override;
  TLeaseSession(const TLeaseSession&) = delete;
  TLeaseSession& operator=(const TLeaseSession&) = delete;

  void Send(v2::LinkCommand command);
  void Cancel() { FContext->TryCancel(); }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

private:
  void StartNextWrite(std::unique_lock<std::mutex>& lock);

  const TSink FSink;
  std::unique_ptr<grpc::ClientContext> FContext;
  v2::LeaseEvent FRead; // the read in flight: gRPC's reactions only

  std::mutex FGuard;
  std::condition_variable FDoneWake;
  std::deque<v2::LeaseRequest> FOutgoing; // guarded
  v2::LeaseRequest FWriting;              // the write in flight; guarded by FWritingNow
  bool FWritingNow = false;               // guarded
  bool FDone = false;                     // guarded
};

} // namespace korlink::remote
