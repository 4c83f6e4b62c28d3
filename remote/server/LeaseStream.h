#pragma once
// One lease, as one stream: the client's first message names the link; once
// the server gives it the link, its commands are written to the link in
// order, and what the link receives goes back as it arrives, with the faults
// it meets. The lease lasts as long as the stream.
//
// gRPC calls the reactions below on its own threads, which never wait for a
// link: the link is used by one thread of the stream's own, started when the
// lease is asked for and joined when the stream is done.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include "LinkProto.h"
#include "server/CallQuota.h"
#include "server/CallerIdentity.h"

namespace korlink::remote {

class TLinkService;

class TLeaseStream final : public grpc::ServerBidiReactor<v2::LeaseRequest, v2::LeaseEvent> {
public:
  // What may wait on one stream before it is read or written: beyond it,
  // the client is not reading (dropped) or writing faster than the link
  // takes commands (its next message waits).
  static constexpr std::size_t OutgoingLimit = 4 << 20;
  static constexpr std::size_t IncomingLimit = 1 << 20;

  TLeaseStream(TLinkService& service, TCaller caller, std::unique_ptr<TCallQuota::TSlot> slot);
  ~TLeaseStream() override;
  TLeaseStream(const TLeaseStream&) = delete;
  TLeaseStream& operator=(const TLeaseStream&) = delete;

  // Ends the stream with `status` (the server shuts down), from any thread.
  void End(const grpc::Status& status);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

private:
  // The stream's own thread: takes the link, then writes commands and
  // forwards what arrives until the stream ends, then gives the link back.
  void Work(const std::string& link);
  void Serve(int32_t index);
  void Post(v2::LeaseEvent event);
  // Ends the stream with `status`, once: the first reason wins.
  void Stop(const grpc::Status& status);
  // Finishes the call once what was posted is written, or cannot be.
  void FinishWhenWritten();
  void StartNextWrite(std::unique_lock<std::mutex>& lock);

  TLinkService& FService;
  const TCaller FCaller;
  const std::unique_ptr<TCallQuota::TSlot> FSlot;
  v2::LeaseRequest FRead; // the read in flight: gRPC's reactions only
  bool FOpening = true;   // gRPC's reactions only: no message read yet

  std::mutex FGuard;
  std::condition_variable FWake;
  std::deque<v2::LinkCommand> FCommands; // guarded
  std::size_t FCommandBytes = 0;         // guarded
  bool FReadPaused = false;              // guarded: the next read waits for room
  std::deque<v2::LeaseEvent> FEvents;    // guarded
  std::size_t FEventBytes = 0;           // guarded
  v2::LeaseEvent FWriting;               // the write in flight; guarded by FWritingNow
  bool FWritingNow = false;              // guarded
  std::optional<grpc::Status> FEnd;      // guarded: why the stream ends
  bool FFinished = false;                // guarded: Finish was called
  // Last: started by the first message, joined when the stream is done.
  std::thread FWorker;
};

} // namespace korlink::remote
