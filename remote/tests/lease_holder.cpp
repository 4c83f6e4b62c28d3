// A client of korlink serve for tests of what the server does when a client
// dies: it opens a lease stream on a link, says "held" once the server gives
// it the link, and stays until it is killed or the server ends the stream.
//
//   remote_lease_holder unix:PATH LINK
#include <cstdio>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "korlink_remote/v2/link.grpc.pb.h"

namespace v2 = korlink_remote::v2;

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: remote_lease_holder unix:PATH LINK\n");
    return 2;
  }
  const auto stub =
      v2::LinkService::NewStub(grpc::CreateChannel(argv[1], grpc::experimental::LocalCredentials(UDS)));
  // No deadline: the stream is to last until this process dies.
  grpc::ClientContext context;
  const auto lease = stub->Lease(&context);
  v2::LeaseRequest open;
  open.mutable_open()->set_link(argv[2]);
  v2::LeaseEvent event;
  if (!lease->Write(open) || !lease->Read(&event) || !event.has_opened()) {
    std::fprintf(stderr, "remote_lease_holder: %s\n", lease->Finish().error_message().c_str());
    return 1;
  }
  std::printf("held %s\n", event.opened().link().holder().c_str());
  std::fflush(stdout);
  while (lease->Read(&event)) {
  }
  return lease->Finish().ok() ? 0 : 1;
}
