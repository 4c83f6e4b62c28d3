// Who may use korlink serve, and how it holds up against callers that go
// away or flood it: the server runs in a process of its own, and the test is
// its client, through gRPC itself or through korlink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "ServeProcess.h"
#include "TestCertificates.h"
#include "korlink_remote/v2/link.grpc.pb.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/RunProgram.h"

namespace korlink::test {
namespace {

namespace v2 = korlink_remote::v2;

constexpr const char* NilLink = "NIL:QM001003:SIMULATE:TALVENOR";
constexpr const char* NilIdentity = "\rQM001003\r";

const std::string AliceToken = "alice-secret-5d1e", BobToken = "bob-secret-c07a";

TProgramRun Korlink(const std::vector<std::string>& args)
{
  return RunProgram(KorlinkProgram(), args);
}

// The token file as the README says to make it: each token's SHA-256.
std::string WriteTokens(const TProbeHome& home)
{
  const std::string tokens = (home.Root() / "tokens").string();
  const TProgramRun made =
      RunProgram("/bin/sh", {"-c", "printf 'alice:%s\\nbob:%s\\n' $(printf %s '" + AliceToken +
                                       "' | sha256sum | cut -c1-64) " + "$(printf %s '" + BobToken +
                                       "' | sha256sum | cut -c1-64) > '" + tokens + "'"});
  if (made.Exit != 0)
    throw std::runtime_error("cannot write the token file: " + made.Err);
  return tokens;
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::string& ca, const TClientCertificate* cert,
                                                      const std::optional<std::string>& token)
{
  grpc::SslCredentialsOptions tls;
  std::ifstream caFile(ca);
  tls.pem_root_certs.assign(std::istreambuf_iterator<char>(caFile), {});
  if (cert != nullptr) {
    std::ifstream certFile(cert->Cert), keyFile(cert->Key);
    tls.pem_cert_chain.assign(std::istreambuf_iterator<char>(certFile), {});
    tls.pem_private_key.assign(std::istreambuf_iterator<char>(keyFile), {});
  }
  std::shared_ptr<grpc::ChannelCredentials> channel = grpc::SslCredentials(tls);
  if (token)
    channel = grpc::CompositeChannelCredentials(channel, grpc::AccessTokenCredentials(*token));
  return channel;
}

std::unique_ptr<v2::LinkService::Stub> Stub(const std::string& address,
                                            const std::shared_ptr<grpc::ChannelCredentials>& credentials)
{
  return v2::LinkService::NewStub(grpc::CreateChannel(address, credentials));
}

std::unique_ptr<v2::LinkService::Stub> OwnerStub(const std::string& address)
{
  return Stub(address, grpc::experimental::LocalCredentials(UDS));
}

// A context that claims to be `label`, with a deadline as a hang guard.
std::unique_ptr<grpc::ClientContext> Context(const std::string& label, int seconds = 20)
{
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("korlink-client", label);
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return context;
}

std::string HolderOf(v2::LinkService::Stub& stub, const std::string& label)
{
  v2::ListReply list;
  if (!stub.List(Context(label).get(), v2::ListRequest(), &list).ok() || list.links().empty())
    return "(cannot list)";
  return list.links(0).holder();
}

// A lease stream on the server's link, claiming to be `label`: open once the
// server gave the link, or ended with its refusal.
class TLeaseStream {
public:
  TLeaseStream(v2::LinkService::Stub& stub, const std::string& label)
      : FContext(Context(label)), FStream(stub.Lease(FContext.get()))
  {
    v2::LeaseRequest open;
    open.mutable_open()->set_link(NilLink);
    v2::LeaseEvent opened;
    if (!FStream->Write(open) || !FStream->Read(&opened) || !opened.has_opened())
      FRefusal = End();
  }
  ~TLeaseStream() { (void)End(); }
  TLeaseStream(const TLeaseStream&) = delete;
  TLeaseStream& operator=(const TLeaseStream&) = delete;

  // OK while the lease stands.
  const grpc::Status& Refusal() const { return FRefusal; }
  // Closes the stream; once it has ended, the server has let go of the link.
  grpc::Status End()
  {
    if (FEnded)
      return FRefusal;
    FEnded = true;
    (void)FStream->WritesDone();
    v2::LeaseEvent event;
    while (FStream->Read(&event)) {
    }
    return FStream->Finish();
  }

private:
  std::unique_ptr<grpc::ClientContext> FContext;
  std::unique_ptr<grpc::ClientReaderWriter<v2::LeaseRequest, v2::LeaseEvent>> FStream;
  grpc::Status FRefusal;
  bool FEnded = false;
};

v2::QueryRequest IdentityQuery(int32_t size = 10, int32_t timeoutMs = 2000)
{
  v2::QueryRequest request;
  request.set_link(NilLink);
  request.set_command("?");
  request.set_size(size);
  request.set_timeout_ms(timeoutMs);
  return request;
}

// Every way a caller proves, or only claims, who it is, on servers that ask
// for tokens, client certificates or both. A row passes when the call is
// refused with the code given, or goes through and the server names its
// caller as given.
TEST(RemoteSecurity, IdentityIsOnlyWhatWasAuthenticated)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = WriteTokens(home);
  const TCertificates tls = MakeCertificates(home.Root());
  const TClientCertificate alice = MakeClientCertificate(home.Root(), "alice", "/CN=alice/O=Lab");
  const TClientCertificate bob = MakeClientCertificate(home.Root(), "bob", "/CN=bob/O=Lab");
  const TClientCertificate carol = MakeClientCertificate(home.Root(), "carol", "/CN=carol/O=Lab");
  const std::vector<std::string> serverTls = {"--listen",  "127.0.0.1:0", "--tls-cert",  tls.Cert,
                                              "--tls-key", tls.Key,       "--read-only", "bob"};
  auto with = [&serverTls](std::vector<std::string> more) {
    more.insert(more.begin(), serverTls.begin(), serverTls.end());
    return more;
  };
  TServeProcess byCertificate("serve.prb", with({"--client-ca", tls.Ca}));
  TServeProcess byBoth("serve.prb", with({"--client-ca", tls.Ca, "--tokens", tokens}));

  enum class TAct {
    Lease,          // take a lease, see who the server says holds it, give it back
    QueryHeldLink,  // query a link that alice's certificate holds, claiming to be its holder
    SendThroughTool // korlink send, with the library's client certificate
  };
  struct TRow {
    const char* What;
    const TServeProcess& Server;
    const TClientCertificate* Cert;
    std::optional<std::string> Token;
    TAct Act;
    grpc::StatusCode Code;
    std::string Holder; // for a lease that is given, the identity the server shows
  };
  // As the server's TLS gives it (RFC 2253: the last part first).
  const std::string aliceSubject = "O=Lab,CN=alice";
  const std::vector<TRow> rows = {
      {"a certificate names its holder by its subject", byCertificate, &alice, std::nullopt, TAct::Lease,
       grpc::StatusCode::OK, aliceSubject},
      {"a token for another server decides nothing on one without tokens", byCertificate, &alice, BobToken,
       TAct::Lease, grpc::StatusCode::OK, aliceSubject},
      {"with both asked for, the token's name and the certificate's subject", byBoth, &alice, AliceToken,
       TAct::Lease, grpc::StatusCode::OK, "alice + " + aliceSubject},
      {"with both asked for, a certificate without a token", byBoth, &alice, std::nullopt, TAct::Lease,
       grpc::StatusCode::UNAUTHENTICATED, ""},
      {"with both asked for, a certificate with a wrong token", byBoth, &alice, "not-a-token", TAct::Lease,
       grpc::StatusCode::UNAUTHENTICATED, ""},
      {"a read-only certificate (by its common name)", byCertificate, &bob, std::nullopt, TAct::Lease,
       grpc::StatusCode::PERMISSION_DENIED, ""},
      {"a read-only certificate with a token that may command", byBoth, &bob, AliceToken, TAct::Lease,
       grpc::StatusCode::PERMISSION_DENIED, ""},
      {"another certificate claiming the holder's name", byCertificate, &carol, std::nullopt,
       TAct::QueryHeldLink, grpc::StatusCode::FAILED_PRECONDITION, ""},
      {"the library presents KORLINK_REMOTE_CERT", byCertificate, &alice, std::nullopt, TAct::SendThroughTool,
       grpc::StatusCode::OK, ""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    const std::string address = row.Server.Address();
    const auto stub = Stub(address, Credentials(tls.Ca, row.Cert, row.Token));
    switch (row.Act) {
    case TAct::Lease: {
      TLeaseStream lease(*stub, "lab pc");
      EXPECT_EQ(lease.Refusal().error_code(), row.Code) << lease.Refusal().error_message();
      if (lease.Refusal().ok()) {
        EXPECT_EQ(HolderOf(*stub, "lab pc"), row.Holder + " (lab pc)");
        EXPECT_TRUE(lease.End().ok());
        EXPECT_EQ(HolderOf(*stub, "lab pc"), "");
      }
      break;
    }
    case TAct::QueryHeldLink: {
      const auto holder = Stub(address, Credentials(tls.Ca, &alice, std::nullopt));
      TLeaseStream lease(*holder, "lab pc");
      ASSERT_TRUE(lease.Refusal().ok()) << lease.Refusal().error_message();
      const std::string shown = HolderOf(*holder, "lab pc");
      for (const std::string& claim : {std::string("lab pc"), shown}) {
        v2::QueryReply reply;
        const grpc::Status status = stub->Query(Context(claim).get(), IdentityQuery(), &reply);
        EXPECT_EQ(status.error_code(), row.Code) << claim << ": " << status.error_message();
        EXPECT_TRUE(reply.data().empty());
      }
      EXPECT_EQ(HolderOf(*stub, shown), shown);
      // Another client's stream that claims the holder's name gets no lease either.
      TLeaseStream claimed(*stub, shown);
      EXPECT_EQ(claimed.Refusal().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_TRUE(lease.End().ok());
      break;
    }
    case TAct::SendThroughTool: {
      const TEnvVar ca("KORLINK_REMOTE_CA", tls.Ca);
      const TEnvVar cert("KORLINK_REMOTE_CERT", row.Cert->Cert);
      const TEnvVar key("KORLINK_REMOTE_KEY", row.Cert->Key);
      const TEnvVar token("KORLINK_REMOTE_TOKEN", row.Token);
      TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + address + "\n");
      const TProgramRun run = Korlink({"--probe", "client.prb", "send", "?"});
      EXPECT_EQ(run.Exit, 0) << run.Err;
      EXPECT_EQ(run.Out, ".QM001003.\n");
      break;
    }
    }
  }
}

// korlink token prints a new token and the line for the tokens file; the
// server accepts the one with the other, and each run makes a new token.
TEST(RemoteSecurity, TokenCommandMakesATokenAndItsLine)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const TProgramRun first = Korlink({"token", "alice"}), second = Korlink({"token", "alice"});
  ASSERT_EQ(first.Exit, 0) << first.Err;
  ASSERT_EQ(second.Exit, 0) << second.Err;
  const std::string token = first.Out.substr(0, first.Out.find('\n'));
  const std::string line = first.Out.substr(token.size() + 1);
  EXPECT_EQ(line.rfind("alice:", 0), 0u) << line;
  EXPECT_NE(second.Out.substr(0, second.Out.find('\n')), token);
  EXPECT_NE(Korlink({"token", "bad:name"}).Exit, 0);
  const std::string tokens = (home.Root() / "tokens").string();
  std::ofstream(tokens) << line;
  TServeProcess server("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", tokens});
  TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + server.Address() + "\n");
  for (const std::string& presented : {token, token + "x"}) {
    const TEnvVar given("KORLINK_REMOTE_TOKEN", presented);
    const TProgramRun run = Korlink({"--probe", "client.prb", "send", "?"});
    EXPECT_EQ(run.Exit == 0, presented == token) << run.Err;
  }
}

// A query whose caller stopped waiting frees the link at once: the next
// caller gets its own reply long before the first query's time-out.
TEST(RemoteQuery, EndsWhenItsCallerStopsWaiting)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  TServeProcess server("serve.prb", {"--listen", (home.Root() / "run" / "serve.sock").string()});
  struct TRow {
    const char* What;
    bool Cancel; // else the deadline passes
    grpc::StatusCode Code;
  };
  for (const TRow& row : {TRow{"deadline", false, grpc::StatusCode::DEADLINE_EXCEEDED},
                          TRow{"cancelled", true, grpc::StatusCode::CANCELLED}}) {
    SCOPED_TRACE(row.What);
    const auto stub = OwnerStub(server.Address());
    // The first query's command goes out once it has the link.
    const std::unique_ptr<grpc::ClientContext> watching = Context("watching", 60);
    v2::WatchRequest watch;
    watch.add_links(NilLink);
    const auto records = stub->Watch(watching.get(), watch);
    // Waits a minute for 100 bytes; the instrument sends 10. The deadline
    // leaves a busy machine time to issue the command before it passes.
    const std::unique_ptr<grpc::ClientContext> first = Context("first", row.Cancel ? 600 : 10);
    grpc::Status firstStatus;
    std::thread waiting([&] {
      v2::QueryReply reply;
      firstStatus = stub->Query(first.get(), IdentityQuery(100, 60000), &reply);
    });
    v2::WatchRecord record;
    bool sent = false;
    while (!sent && records->Read(&record))
      sent = record.client().find("first") != std::string::npos &&
             record.record().find(R"("ev":"command")") != std::string::npos;
    if (row.Cancel || !sent)
      first->TryCancel();
    v2::QueryReply reply;
    const grpc::Status second = stub->Query(Context("second", 30).get(), IdentityQuery(), &reply);
    waiting.join();
    watching->TryCancel();
    ASSERT_TRUE(sent);
    EXPECT_EQ(firstStatus.error_code(), row.Code);
    EXPECT_TRUE(second.ok()) << second.error_message();
    EXPECT_EQ(reply.data(), NilIdentity);
  }
}

// The owner keeps the Unix socket, which needs no token, while others come
// over TCP with one.
TEST(RemoteServe, ListensOnEveryAddressGiven)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = WriteTokens(home);
  const std::string socket = (home.Root() / "run" / "serve.sock").string();
  TServeProcess server("serve.prb", {"--listen", socket, "--listen", "127.0.0.1:0", "--tokens", tokens});
  // "serving 1 link on unix:/PATH 127.0.0.1:PORT"; the last is the address.
  const std::string tcp = server.Address();
  ASSERT_EQ(tcp.rfind("127.0.0.1:", 0), 0u) << tcp;
  struct TRow {
    const char* What;
    std::string Address;
    std::optional<std::string> Token;
    std::string Refusal; // empty: the reply comes
  };
  for (const TRow& row : {TRow{"Unix socket, no token", "unix:" + socket, std::nullopt, ""},
                          TRow{"TCP, no token", tcp, std::nullopt, "unauthenticated"},
                          TRow{"TCP, token", tcp, AliceToken, ""}}) {
    SCOPED_TRACE(row.What);
    const TEnvVar token("KORLINK_REMOTE_TOKEN", row.Token);
    TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + row.Address + "\n");
    const TProgramRun run = Korlink({"--probe", "client.prb", "send", "?"});
    if (row.Refusal.empty()) {
      EXPECT_EQ(run.Exit, 0) << run.Err;
      EXPECT_EQ(run.Out, ".QM001003.\n");
    } else {
      EXPECT_NE(run.Err.find(row.Refusal), std::string::npos) << run.Err;
    }
  }
}

// A name is judged by what it resolves to: here "localhost" resolves off
// loopback, in a mount namespace of the test's own with its own hosts file.
TEST(RemoteServe, NameResolvingOffLoopbackIsOffLoopback)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = WriteTokens(home);
  const std::string hosts = (home.Root() / "hosts").string();
  std::ofstream(hosts) << "10.77.0.5 localhost\n";
  const std::string korlink = KorlinkProgram();
  const TProgramRun run = RunProgram(
      "/usr/bin/unshare", {"-m", "/bin/sh", "-c",
                           "mount --bind '" + hosts + "' /etc/hosts && exec '" + korlink +
                               "' --probe serve.prb serve --listen localhost:0 --tokens '" + tokens + "'"});
  EXPECT_EQ(run.Exit, 2) << run.Err;
  EXPECT_NE(run.Err.find("localhost:0 is reachable from other hosts: give --tls-cert and --tls-key"),
            std::string::npos)
      << run.Err;
}

// Under a service manager (Type=notify): READY=1 once clients can connect,
// WATCHDOG=1 while the server answers calls, STOPPING=1 on SIGTERM. The
// test plays the manager on a datagram socket of its own.
TEST(RemoteServe, TellsItsServiceManagerHowItIs)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string path = (home.Root() / "notify.sock").string();
  const TFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(manager.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The next notice, or "" when none comes within 30 s.
  auto next = [&manager] {
    pollfd ready{manager.Get(), POLLIN, 0};
    char text[4096];
    if (::poll(&ready, 1, 30000) <= 0)
      return std::string();
    const ssize_t n = ::recv(manager.Get(), text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  };
  const TEnvVar socket("NOTIFY_SOCKET", path);
  // Every 0.2 s: the server tells the watchdog every 0.1 s.
  const TEnvVar watchdog("WATCHDOG_USEC", "200000");
  TServeProcess server("serve.prb", {"--listen", (home.Root() / "run" / "serve.sock").string()});
  std::string notice = next();
  EXPECT_EQ(notice.rfind("READY=1\nSTATUS=serving on unix:", 0), 0u) << notice;
  int alive = 0;
  while (alive < 3 && (notice = next()) == "WATCHDOG=1")
    ++alive;
  EXPECT_EQ(alive, 3) << notice;
  server.Signal(SIGTERM);
  while (!notice.empty() && notice != "STOPPING=1")
    notice = next();
  EXPECT_EQ(notice, "STOPPING=1");
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

// A flood of refused calls writes a line a second at most, and every
// refusal is counted in one.
TEST(RemoteSecurity, RefusalsAreLoggedOnceASecondWithACount)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  TServeProcess server("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", WriteTokens(home)});
  constexpr int Calls = 300;
  const auto start = std::chrono::steady_clock::now();
  const auto stub = Stub(server.Address(), grpc::experimental::LocalCredentials(LOCAL_TCP));
  for (int i = 0; i < Calls; ++i) {
    v2::ListReply list;
    ASSERT_EQ(stub->List(Context("flood").get(), v2::ListRequest(), &list).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  // The last count is written as the server ends.
  EXPECT_EQ(server.Stop(), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string log = server.Errors();
  const std::string first = "refused ipv4:127.0.0.1 (flood): no token", more = " (and ";
  const std::string closing = " more calls of ipv4:127.0.0.1: no token";
  int lines = 0, counted = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (const std::size_t at = line.find(first); at != std::string::npos) {
      ++lines;
      const std::size_t and_ = line.find(more, at + first.size());
      counted += 1 + (and_ == std::string::npos ? 0 : std::stoi(line.substr(and_ + more.size())));
    } else if (line.find(closing) != std::string::npos && line.rfind("korlink serve: refused ", 0) == 0) {
      ++lines;
      counted += std::stoi(line.substr(std::string("korlink serve: refused ").size()));
    }
  }
  EXPECT_EQ(counted, Calls) << log;
  // One a second, and the closing count.
  EXPECT_LE(lines, seconds.count() + 2) << log;
}

// Over loopback TCP, with a token: gRPC's local credentials carry it.
std::unique_ptr<v2::LinkService::Stub> LocalStub(const std::string& address, const std::string& token)
{
  return Stub(address, grpc::CompositeChannelCredentials(grpc::experimental::LocalCredentials(LOCAL_TCP),
                                                         grpc::AccessTokenCredentials(token)));
}

// A lease stream's "?" round trip: the identity, or "" when any step fails.
std::string AskOnALease(v2::LinkService::Stub& stub)
{
  const auto context = Context("alice's bench");
  const auto stream = stub.Lease(context.get());
  v2::LeaseRequest open;
  open.mutable_open()->set_link(NilLink);
  v2::LeaseRequest ask;
  ask.mutable_command()->set_sequence(1);
  ask.mutable_command()->set_text("?");
  v2::LeaseEvent event;
  if (!stream->Write(open) || !stream->Read(&event) || !event.has_opened() || !stream->Write(ask))
    return {};
  std::string reply;
  while (reply.size() < 10 && stream->Read(&event))
    reply += event.reply().data();
  (void)stream->WritesDone();
  while (stream->Read(&event)) {
  }
  return stream->Finish().ok() ? reply : std::string();
}

// Lease streams and watches that one read-only client opens and leaves idle
// take nothing another client's calls need: its streams are refused at
// once, all but a few of its watches too, and the others' queries and
// leases go on.
TEST(RemoteServe, IdleStreamsOfOneClientLeaveOthersServed)
{
  constexpr int Each = 200;
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = WriteTokens(home);
  TServeProcess server("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", tokens, "--read-only", "bob"});
  const auto flooding = LocalStub(server.Address(), BobToken);
  grpc::CompletionQueue queue;
  struct TCall {
    grpc::ClientContext Context;
    grpc::Status Status;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<v2::LeaseRequest, v2::LeaseEvent>> Lease;
    std::unique_ptr<grpc::ClientAsyncReader<v2::WatchRecord>> Watch;
  };
  std::vector<std::unique_ptr<TCall>> calls;
  for (int i = 0; i < 2 * Each; ++i) {
    auto call = std::make_unique<TCall>();
    call->Context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    // Tagged with its index; the starts' completions have none.
    void* tag = reinterpret_cast<void*>(static_cast<intptr_t>(i + 1));
    if (i < Each) {
      call->Lease = flooding->AsyncLease(&call->Context, &queue, nullptr);
      call->Lease->Finish(&call->Status, tag);
    } else {
      call->Watch = flooding->AsyncWatch(&call->Context, v2::WatchRequest(), &queue, nullptr);
      call->Watch->Finish(&call->Status, tag);
    }
    calls.push_back(std::move(call));
  }
  // Those refused end at once; the wait is a hang guard, and ends once every
  // refused one has.
  constexpr int WatchesKept = 4;
  int leasesRefused = 0, watchesRefused = 0, other = 0;
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(60);
  for (void* tag = nullptr; leasesRefused + watchesRefused + other < 2 * Each - WatchesKept;) {
    bool ok = false;
    if (queue.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT)
      break;
    if (tag == nullptr)
      continue;
    const auto index = static_cast<std::size_t>(reinterpret_cast<intptr_t>(tag) - 1);
    const grpc::StatusCode code = calls[index]->Status.error_code();
    if (index < Each && code == grpc::StatusCode::PERMISSION_DENIED)
      ++leasesRefused;
    else if (index >= Each && code == grpc::StatusCode::RESOURCE_EXHAUSTED)
      ++watchesRefused;
    else
      ++other;
  }
  EXPECT_EQ(leasesRefused, Each);
  EXPECT_EQ(watchesRefused, Each - WatchesKept);
  EXPECT_EQ(other, 0);

  const auto served = LocalStub(server.Address(), AliceToken);
  for (int i = 0; i < 20; ++i) {
    v2::QueryReply reply;
    const grpc::Status status = served->Query(Context("alice's bench").get(), IdentityQuery(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.data(), NilIdentity);
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(AskOnALease(*served), NilIdentity);

  for (const auto& call : calls)
    call->Context.TryCancel();
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

// Connections beyond what the descriptors allow are closed at once, and the
// server accepts again once they are gone.
TEST(RemoteServe, AcceptsAgainAfterAConnectionFlood)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = WriteTokens(home);
  TServeProcess server({"/usr/bin/prlimit", "--nofile=200:300", KorlinkProgram(), "--probe", "serve.prb",
                        "serve", "--listen", "127.0.0.1:0", "--tokens", tokens});
  // The soft limit was raised to the hard one.
  std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);)
    if (line.rfind("Max open files", 0) == 0)
      std::istringstream(line.substr(14)) >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "300 300");

  const std::string address = server.Address();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::unique_ptr<TFd>> flood;
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    flood.push_back(std::make_unique<TFd>(fd));
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  // Waits for the server to refuse some, then ends the flood.
  for (int i = 0; i < 600 && server.Errors().find("connections: too many connections") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(server.Errors().find("connections: too many connections"), std::string::npos) << server.Errors();
  flood.clear();

  // The server sees the flood's connections close in its own time.
  const TEnvVar token("KORLINK_REMOTE_TOKEN", AliceToken);
  TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + address + "\n");
  TProgramRun run = Korlink({"--probe", "client.prb", "send", "?"});
  for (int i = 0; i < 300 && run.Exit != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run = Korlink({"--probe", "client.prb", "send", "?"});
  }
  EXPECT_EQ(run.Exit, 0) << run.Err << server.Errors();
  EXPECT_EQ(run.Out, ".QM001003.\n");
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

} // namespace
} // namespace korlink::test
