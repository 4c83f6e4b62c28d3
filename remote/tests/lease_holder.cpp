// A client of korlink serve for tests of what the server does when a client
// dies: it takes a lease of the length it is given, keeps it with a Hold
// call, says "held" once the server keeps it, and stays until it is killed
// or the server ends the call.
//
//   remote_lease_holder unix:PATH LINK LEASE_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "korlink/v1/link.grpc.pb.h"

int main(int argc, char** argv)
{
  if (argc != 4) {
    std::fprintf(stderr, "usage: remote_lease_holder unix:PATH LINK LEASE_MS\n");
    return 2;
  }
  const auto stub = korlink::v1::LinkService::NewStub(
      grpc::CreateChannel(argv[1], grpc::experimental::LocalCredentials(UDS)));
  korlink::v1::AcquireRequest acquire;
  acquire.set_link(argv[2]);
  acquire.set_lease_ms(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  korlink::v1::Lease lease;
  grpc::ClientContext acquiring;
  acquiring.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (const grpc::Status status = stub->Acquire(&acquiring, acquire, &lease); !status.ok()) {
    std::fprintf(stderr, "remote_lease_holder: Acquire: %s\n", status.error_message().c_str());
    return 1;
  }
  korlink::v1::LeaseRequest request;
  request.set_lease(lease.id());
  // No deadline: the call is to last until this process dies.
  grpc::ClientContext holding;
  const auto hold = stub->Hold(&holding, request);
  korlink::v1::HoldReply kept;
  if (!hold->Read(&kept)) {
    std::fprintf(stderr, "remote_lease_holder: Hold: %s\n", hold->Finish().error_message().c_str());
    return 1;
  }
  std::printf("held %u ms\n", lease.lease_ms());
  std::fflush(stdout);
  while (hold->Read(&kept)) {
  }
  return hold->Finish().ok() ? 0 : 1;
}
