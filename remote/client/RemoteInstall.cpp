// Makes REMOTE lines work in every program that carries this client: the
// engine gets the transport, and the scan the list of a server's links.
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorServerLines.h"
#include "KorSpec/KorLinkSpec.h"
#include "client/KorSockRemote.h"
#include "client/RemoteServer.h"
#include "client/RemoteStatus.h"
#include "engine/KorSockFactory.h"

namespace korlink::remote {

namespace {

constexpr int32_t ListCallMs = 2000;

// The server does the chunking that matters, against its instrument; here a
// chunk is only one call, so chunks are as long as the delimiters allow.
constexpr TKorLinkSettings RemoteSettings{4096, 2000, 0.0};

std::vector<std::string> ListServer(const TKorLinkSpec& spec)
{
  const std::shared_ptr<TRemoteServer> server = TRemoteServer::Of(spec.FRemoteServer);
  v1::ListReply reply;
  const auto context = server->Context(ListCallMs);
  const grpc::Status status = server->Stub().List(context.get(), v1::ListRequest(), &reply);
  if (!status.ok())
    throw std::runtime_error(StatusWords(status, spec.FRemoteServer));
  std::vector<std::string> names;
  std::string held;
  for (const v1::LinkInfo& link : reply.links()) {
    names.push_back(link.name());
    if (!link.holder().empty() && held.empty())
      held = link.name() + " by " + link.holder();
  }
  if (!names.empty() && !held.empty()) {
    bool every = true;
    for (const v1::LinkInfo& link : reply.links())
      every = every && !link.holder().empty();
    if (every)
      throw std::runtime_error("every link of the server is held (" + held + ")");
  }
  return names;
}

[[maybe_unused]] const bool Installed = [] {
  RegisterTransport(
      lkREMOTE, [](TKorLink& link) { return std::make_shared<TKorSockRemote>(link); }, RemoteSettings);
  RegisterServerLister(ListServer);
  return true;
}();

} // namespace

} // namespace korlink::remote
