#include "server/Serve.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "korlink.h"
#include "server/Announce.h"
#include "server/ConnectionBound.h"
#include "server/LinkService.h"
#include "server/ServiceNotice.h"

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
  if (!options.TlsCert.empty() && KindOf(address) != TListenKind::Unix) {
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

// Over TCP, a caller needs every credential the options name; on the Unix
// socket, only the server's user can connect at all.
TCallerRules Rules(const TServeOptions& options)
{
  TCallerRules rules;
  if (!options.Tokens.empty()) {
    try {
      rules.Tokens = TTokenFile::Read(options.Tokens);
    } catch (const std::runtime_error& e) {
      throw ERefused(e.what());
    }
  }
  rules.RequireToken = !options.Tokens.empty();
  rules.RequireCertificate = !options.ClientCa.empty();
  rules.ReadOnly.insert(options.ReadOnly.begin(), options.ReadOnly.end());
  return rules;
}

// Many clients need many descriptors: the soft limit goes as high as the
// hard one allows. Returns the soft limit now in force.
int RaiseDescriptorLimit()
{
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      limit.rlim_cur = before;
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(limit.rlim_cur);
}

// Whether the server still answers a call on its own Unix socket, as its
// owner: it accepts, and its threads are not wedged.
bool StillServes(v1::LinkService::Stub& self, std::chrono::milliseconds within)
{
  grpc::ClientContext context;
  context.AddMetadata("korlink-client", "korlink serve's watchdog");
  context.set_deadline(std::chrono::system_clock::now() + within);
  v1::ListReply reply;
  return self.List(&context, v1::ListRequest(), &reply).ok();
}

// Waits for SIGINT or SIGTERM. Meanwhile, when a watchdog asks for it, tells
// it the server is alive each time a call on `socket` (a Unix address it
// serves) comes back, so that a server that no longer serves is restarted.
void AwaitStop(const TServiceNotice& notice, const std::string& socket)
{
  const std::chrono::milliseconds interval = notice.AliveInterval();
  const std::chrono::milliseconds wait = interval.count() > 0
                                             ? std::min(interval, std::chrono::milliseconds(1000))
                                             : std::chrono::milliseconds(1000);
  const timespec each{static_cast<time_t>(wait.count() / 1000),
                      static_cast<long>(wait.count() % 1000) * 1000000};
  std::unique_ptr<v1::LinkService::Stub> self;
  if (interval.count() > 0)
    self = v1::LinkService::NewStub(grpc::CreateChannel(socket, grpc::experimental::LocalCredentials(UDS)));
  const sigset_t set = StopSignals();
  while (sigtimedwait(&set, nullptr, &each) < 0) {
    if (self && StillServes(*self, wait))
      notice.Alive();
  }
}

TAnnouncement Announcement(const TServeOptions& options, std::vector<std::string> addresses,
                           std::size_t links)
{
  TAnnouncement announcement;
  announcement.Addresses = std::move(addresses);
  announcement.Version = LinkVersion();
  announcement.Links = links;
  announcement.Tls = !options.TlsCert.empty();
  announcement.Tokens = !options.Tokens.empty();
  announcement.ClientCertificates = !options.ClientCa.empty();
  if (announcement.Tls)
    announcement.Fingerprint = CertificateFingerprint(ReadFile(options.TlsCert, "the TLS certificate"));
  return announcement;
}

} // namespace

void BlockStopSignals()
{
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The addresses to serve. A watchdog learns that the server still serves
// from a call on its Unix socket, as its owner: a server asked to listen on
// TCP alone listens on the default socket too.
std::vector<std::string> ServedAddresses(const TServeOptions& options, const TServiceNotice& notice)
{
  std::vector<std::string> addresses = ListenAddresses(options);
  const bool hasUnix = std::any_of(addresses.begin(), addresses.end(), [](const std::string& address) {
    return KindOf(address) == TListenKind::Unix;
  });
  if (notice.AliveInterval().count() > 0 && !hasUnix)
    addresses.push_back("unix:" + DefaultSocketPath());
  return addresses;
}

void Serve(const TServeOptions& options, const std::function<void(const std::string&)>& ready)
{
  CheckSecurity(options);
  const TServiceNotice notice;
  const std::vector<std::string> addresses = ServedAddresses(options, notice);
  const int descriptors = RaiseDescriptorLimit();
  for (const std::string& address : addresses)
    if (KindOf(address) == TListenKind::Unix)
      PrepareSocketDirectory(address.substr(5));
  TLinkService service(Rules(options));

  grpc::ServerBuilder builder;
  // gRPC fills in each port once it listens.
  std::vector<int> ports(addresses.size(), 0);
  for (std::size_t i = 0; i < addresses.size(); ++i)
    builder.AddListeningPort(addresses[i], Credentials(options, addresses[i]), &ports[i]);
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
  const TConnectionBound bound(descriptors);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (!server || ports[i] == 0)
      throw ERefused("cannot listen on " + addresses[i]);
  std::string shown;
  std::vector<std::string> reachable;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    if (KindOf(address) == TListenKind::Unix)
      ::chmod(address.substr(5).c_str(), 0600);
    const std::string bound = KindOf(address) != TListenKind::Unix && address.size() > 2 &&
                                      address.substr(address.size() - 2) == ":0"
                                  ? address.substr(0, address.size() - 1) + std::to_string(ports[i])
                                  : address;
    shown += (shown.empty() ? "" : " ") + bound;
    if (KindOf(address) == TListenKind::Network)
      reachable.push_back(bound);
  }
  ready(shown);
  notice.Ready("serving on " + shown);
  // Only what other hosts can reach is worth telling them about.
  std::unique_ptr<TAnnouncer> announcer;
  if (options.Announce && !reachable.empty())
    announcer = std::make_unique<TAnnouncer>(
        Announcement(options, reachable, service.LinkCount()),
        [](const std::string& what) { std::fprintf(stderr, "korlink serve: %s\n", what.c_str()); });

  const auto unixAddress = std::find_if(addresses.begin(), addresses.end(), [](const std::string& address) {
    return KindOf(address) == TListenKind::Unix;
  });
  AwaitStop(notice, unixAddress == addresses.end() ? std::string() : *unixAddress);
  notice.Stopping();
  announcer.reset();
  service.EndHolds();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(ShutdownGraceMs));
  server->Wait();
  service.ReleaseAll();
}

} // namespace korlink::remote
