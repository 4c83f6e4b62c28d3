#pragma once
// The echo service in a process of its own, set up as korlink serve sets up
// a TLS port (the same credentials and keepalive, and its thread limit for
// calls), so that a call to it costs what a call to the link server costs
// without the link.
// Says "serving 127.0.0.1:PORT" once clients can connect; runs until SIGINT
// or SIGTERM.
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "echo.grpc.pb.h"

namespace korlink::bench {

class TEchoService final : public Echo::Service {
public:
  grpc::Status Echo(grpc::ServerContext*, const EchoMessage* request, EchoMessage* reply) override
  {
    reply->set_data(request->data());
    return grpc::Status::OK;
  }
};

inline std::string ReadWhole(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the process's exit status.
inline int ServeEcho(const std::string& cert, const std::string& key)
{
  // Blocked before gRPC starts a thread, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back({ReadWhole(key), ReadWhole(cert)});
  TEchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  grpc::ResourceQuota quota("echo");
  quota.SetMaxThreads(64);
  builder.SetResourceQuota(quota);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "echo server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "serving 127.0.0.1:" << port << std::endl;

  const timespec second{1, 0};
  while (sigtimedwait(&stop, nullptr, &second) < 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  return 0;
}

} // namespace korlink::bench
