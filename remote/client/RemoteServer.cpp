#include "client/RemoteServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "engine/KorLink.h"

namespace korlink::remote {

namespace {

// Keepalive finds a server that vanished without closing the connection.
constexpr int KeepaliveMs = 10000;
constexpr int KeepaliveTimeoutMs = 5000;
constexpr int ReconnectBackoffMs = 100;
constexpr int MaxReconnectBackoffMs = 500;

std::string Environment(const char* name)
{
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ReadFile(const std::string& path, const char* what)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(std::string("cannot read ") + what + " " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bearer token, from KORLINK_REMOTE_TOKEN or the first line of
// KORLINK_REMOTE_TOKEN_FILE; empty when neither is set. Never logged.
std::string Token()
{
  std::string token = Environment("KORLINK_REMOTE_TOKEN");
  if (token.empty()) {
    const std::string file = Environment("KORLINK_REMOTE_TOKEN_FILE");
    if (!file.empty()) {
      token = ReadFile(file, "the token file");
      token = token.substr(0, token.find_first_of("\r\n"));
    }
  }
  return token;
}

bool IsLoopback(const std::string& address)
{
  const std::string host = address.substr(0, address.rfind(':'));
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// A Unix socket and loopback TCP need no certificate: gRPC's local
// credentials make them a channel that may carry a token. Any other address,
// or one whose certificate authority or client certificate is named, uses
// TLS; the client certificate (KORLINK_REMOTE_CERT with its key,
// KORLINK_REMOTE_KEY) is for a server that asks for one (--client-ca).
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const std::string& address)
{
  const std::string ca = Environment("KORLINK_REMOTE_CA");
  const std::string cert = Environment("KORLINK_REMOTE_CERT");
  const std::string key = Environment("KORLINK_REMOTE_KEY");
  if (cert.empty() != key.empty())
    throw std::runtime_error("KORLINK_REMOTE_CERT and KORLINK_REMOTE_KEY go together");
  std::shared_ptr<grpc::ChannelCredentials> channel;
  if (address.rfind("unix:", 0) == 0) {
    channel = grpc::experimental::LocalCredentials(UDS);
  } else if (ca.empty() && cert.empty() && IsLoopback(address)) {
    channel = grpc::experimental::LocalCredentials(LOCAL_TCP);
  } else {
    grpc::SslCredentialsOptions options;
    if (!ca.empty())
      options.pem_root_certs = ReadFile(ca, "the certificate authority");
    if (!cert.empty()) {
      options.pem_cert_chain = ReadFile(cert, "the client certificate");
      options.pem_private_key = ReadFile(key, "the client key");
    }
    channel = grpc::SslCredentials(options);
  }
  if (const std::string token = Token(); !token.empty())
    channel = grpc::CompositeChannelCredentials(channel, grpc::AccessTokenCredentials(token));
  return channel;
}

std::string ClientName()
{
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string user = Environment("USER");
  return (user.empty() ? "uid" + std::to_string(::getuid()) : user) + "@" + host + " pid " +
         std::to_string(::getpid());
}

// gRPC writes lines of its own on the program's stderr (a failed TLS
// handshake, say), which belongs to the program's user; what they would say
// reaches the caller as the link's fault. They are left to gRPC only when
// tracing asks for them (KORLINK_TRACE, or gRPC's own GRPC_TRACE); a
// GRPC_VERBOSITY set for other programs does not.
void QuietGrpcLog()
{
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Environment("GRPC_TRACE").empty() || TraceFromEnvironment() != 0)
      return;
    gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

} // namespace

TRemoteServer::TRemoteServer(const std::string& address) : FAddress(address), FClientName(ClientName())
{
  QuietGrpcLog();
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, KeepaliveMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, KeepaliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A server that comes back is found again within a second: gRPC's own
  // backoff would wait up to two minutes between tries. (Its minimum is
  // left alone: it also bounds how long one connection attempt, a TLS
  // handshake included, may take.)
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, ReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, MaxReconnectBackoffMs);
  FChannel = grpc::CreateCustomChannel(address, ChannelCredentials(address), arguments);
  FStub = v2::LinkService::NewStub(FChannel);
}

std::shared_ptr<TRemoteServer> TRemoteServer::Of(const std::string& address)
{
  // Weak, so that a server's channel closes once its last link has.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<TRemoteServer>> servers;
  const std::lock_guard lock(guard);
  std::weak_ptr<TRemoteServer>& slot = servers[address];
  std::shared_ptr<TRemoteServer> server = slot.lock();
  if (!server) {
    server = std::make_shared<TRemoteServer>(address);
    slot = server;
  }
  return server;
}

std::unique_ptr<grpc::ClientContext> TRemoteServer::Context(int64_t ms) const
{
  auto context = ContextWithoutDeadline();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
  return context;
}

std::unique_ptr<grpc::ClientContext> TRemoteServer::ContextWithoutDeadline() const
{
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("korlink-client", FClientName);
  return context;
}

} // namespace korlink::remote
