#pragma once
// One server of remote links as a client sees it: its channel, made with the
// credentials the environment names, shared by every link of that server in
// this process.
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "LinkProto.h"

namespace korlink::remote {

class TRemoteServer {
public:
  // `address` is "HOST:PORT" or "unix:PATH", as the probe line wrote it.
  explicit TRemoteServer(const std::string& address);

  // The server of `address`, shared while anyone holds it. Throws
  // std::runtime_error when the credentials the environment names cannot be
  // read.
  static std::shared_ptr<TRemoteServer> Of(const std::string& address);

  const std::string& Address() const { return FAddress; }
  v2::LinkService::Stub& Stub() { return *FStub; }
  // A call context with a deadline `ms` from now and the client's name;
  // wide, so that a time-out of ForeverMs and an allowance do not overflow.
  std::unique_ptr<grpc::ClientContext> Context(int64_t ms) const;
  // For the one call that lasts as long as a lease: keepalive, not a
  // deadline, bounds it.
  std::unique_ptr<grpc::ClientContext> ContextWithoutDeadline() const;

private:
  std::string FAddress;
  std::string FClientName;
  std::shared_ptr<grpc::Channel> FChannel;
  std::unique_ptr<v2::LinkService::Stub> FStub;
};

} // namespace korlink::remote
