#include "server/Serve.h"

#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "server/LinkService.h"

namespace korlink::remote {

namespace {

// How long shutdown waits for calls in progress before it cancels them.
constexpr int ShutdownGraceMs = 2000;
// Keepalive finds a client that vanished without closing its connection.
constexpr int KeepaliveMs = 10000;
constexpr int KeepaliveTimeoutMs = 5000;
// Threads serving calls at once; more calls wait for one.
constexpr int MaxThreads = 64;

sigset_t StopSignals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string ReadFile(const std::string& path, const char* what)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ERefused(std::string("cannot read ") + what + " " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<grpc::ServerCredentials> Credentials(const TServeOptions& options, const std::string& address)
{
  if (!options.TlsCert.empty()) {
    grpc::SslServerCredentialsOptions ssl(options.ClientCa.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_key_cert_pairs.push_back(
        {ReadFile(options.TlsKey, "the TLS key"), ReadFile(options.TlsCert, "the TLS certificate")});
    if (!options.ClientCa.empty())
      ssl.pem_root_certs = ReadFile(options.ClientCa, "the client certificate authority");
    return grpc::SslServerCredentials(ssl);
  }
  return grpc::experimental::LocalServerCredentials(KindOf(address) == TListenKind::Unix ? UDS : LOCAL_TCP);
}

TServiceAccess Access(const TServeOptions& options, const std::string& address)
{
  TServiceAccess access;
  if (!options.Tokens.empty()) {
    try {
      access.Tokens = TTokenFile::Read(options.Tokens);
    } catch (const std::runtime_error& e) {
      throw ERefused(e.what());
    }
  }
  access.RequireToken = KindOf(address) != TListenKind::Unix && options.ClientCa.empty();
  access.ReadOnly.insert(options.ReadOnly.begin(), options.ReadOnly.end());
  return access;
}

// Waits for SIGINT or SIGTERM, a second at a time.
void AwaitStop()
{
  const sigset_t set = StopSignals();
  const timespec second{1, 0};
  while (sigtimedwait(&set, nullptr, &second) < 0) {
  }
}

} // namespace

void BlockStopSignals()
{
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Serve(const TServeOptions& options, const std::function<void(const std::string&)>& ready)
{
  CheckSecurity(options);
  const std::string address = ListenAddress(options);
  const bool unix = KindOf(address) == TListenKind::Unix;
  if (unix)
    PrepareSocketDirectory(address.substr(5));
  TLinkService service(Access(options, address));

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, Credentials(options, address), &port);
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, KeepaliveMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, KeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Clients ping as often as the server does; that is no abuse.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, KeepaliveMs / 2);
  grpc::ResourceQuota quota("korlink-serve");
  // Calls that keep leases wait in threads of their own, one per link at most.
  quota.SetMaxThreads(MaxThreads + static_cast<int>(service.LinkCount()));
  builder.SetResourceQuota(quota);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0)
    throw ERefused("cannot listen on " + address);
  if (unix)
    ::chmod(address.substr(5).c_str(), 0600);
  std::string shown = address;
  if (!unix && address.size() > 2 && address.substr(address.size() - 2) == ":0")
    shown = address.substr(0, address.size() - 1) + std::to_string(port);
  ready(shown);

  AwaitStop();
  service.EndHolds();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(ShutdownGraceMs));
  server->Wait();
  service.ReleaseAll();
}

} // namespace korlink::remote
