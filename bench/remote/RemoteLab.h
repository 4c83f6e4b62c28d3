#pragma once
// A lab host set up for other hosts as the README shows, on loopback:
// korlink serve with simulated instruments, listening on 127.0.0.1 with TLS
// and a token file; beside it the benchmarks' echo server with the same
// certificate. Both run in processes of their own. This process is the
// client: its token and the certificate authority are in its environment, as
// a REMOTE line's client takes them. Everything goes when the lab goes.
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "EchoServer.h"
#include "ServeProcess.h"
#include "TestCertificates.h"
#include "korlink_remote/v2/link.grpc.pb.h"
#include "server/TokenFile.h"
#include "support/ProbeHome.h"

namespace korlink::bench {

class TRemoteLab {
public:
  // `links` simulated instruments; `self` is this program, which serves the
  // echo when started with --serve-echo CERT KEY. Throws std::runtime_error
  // when something does not start.
  TRemoteLab(int links, const std::string& self)
      : FCertificates(test::MakeCertificates(FHome.Root())), FToken(NewToken()),
        FTokenVar("KORLINK_REMOTE_TOKEN", FToken), FCaVar("KORLINK_REMOTE_CA", FCertificates.Ca)
  {
    std::string probe;
    for (int i = 0; i < links; ++i)
      probe += "NIL: " + Identity(i) + "\n";
    test::TProbeHome::Write(FHome.XdgDir() + "/lab.prb", probe);
    const std::string tokens =
        test::TProbeHome::Write(FHome.Root() / "tokens", "bench:" + remote::Sha256Hex(FToken) + "\n");
    FServer = std::make_unique<test::TServeProcess>(
        "lab.prb", std::vector<std::string>{"--listen", "127.0.0.1:0", "--tokens", tokens, "--tls-cert",
                                            FCertificates.Cert, "--tls-key", FCertificates.Key});
    FEcho = std::make_unique<test::TServeProcess>(
        std::vector<std::string>{self, "--serve-echo", FCertificates.Cert, FCertificates.Key});
    ListLinks();
  }
  TRemoteLab(const TRemoteLab&) = delete;
  TRemoteLab& operator=(const TRemoteLab&) = delete;

  const std::string& ServerAddress() const { return FServer->Address(); }
  const std::string& EchoAddress() const { return FEcho->Address(); }
  pid_t ServerPid() const { return FServer->Pid(); }
  // The server's links, in its order.
  const std::vector<std::string>& LinkNames() const { return FLinkNames; }
  // What link `index` answers to "?" once its echo is taken.
  static std::string IdentityReply(int index) { return "\r" + Identity(index) + "\r"; }

  // A channel set up as a REMOTE line's client sets one up (TLS with the
  // lab's authority, the token, keepalive); with `ownConnection` it shares
  // its connection with no other channel, as a client in another process.
  std::shared_ptr<grpc::Channel> Channel(const std::string& address, bool ownConnection) const
  {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadWhole(FCertificates.Ca);
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    if (ownConnection)
      arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(
        address,
        grpc::CompositeChannelCredentials(grpc::SslCredentials(tls), grpc::AccessTokenCredentials(FToken)),
        arguments);
  }

  // A call's context as the REMOTE client makes it: a deadline and a name.
  static std::unique_ptr<grpc::ClientContext> Context(int32_t ms)
  {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
    context->AddMetadata("korlink-client", "bench@localhost pid 0");
    return context;
  }

private:
  static std::string Identity(int index)
  {
    char id[16];
    std::snprintf(id, sizeof id, "QM%06d", 100 + index);
    return id;
  }
  static std::string NewToken()
  {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i)
      token += std::to_string(random());
    return token;
  }
  void ListLinks()
  {
    const auto stub = korlink_remote::v2::LinkService::NewStub(Channel(ServerAddress(), false));
    korlink_remote::v2::ListReply reply;
    const grpc::Status status = stub->List(Context(10000).get(), korlink_remote::v2::ListRequest(), &reply);
    if (!status.ok())
      throw std::runtime_error("the server's List failed: " + status.error_message());
    for (const korlink_remote::v2::LinkInfo& link : reply.links())
      FLinkNames.push_back(link.name());
  }

  test::TProbeHome FHome;
  test::TCertificates FCertificates;
  std::string FToken;
  test::TEnvVar FTokenVar, FCaVar;
  std::unique_ptr<test::TServeProcess> FServer, FEcho;
  std::vector<std::string> FLinkNames;
};

} // namespace korlink::bench
