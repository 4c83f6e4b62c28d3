// Makes REMOTE lines work in every program that carries this client: the
// connection manager gets the maker of remote links, and the scan the list
// of a server's links.
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorLinkMakers.h"
#include "KorCon/KorServerLines.h"
#include "KorSpec/KorLinkSpec.h"
#include "client/RemoteLink.h"
#include "client/RemoteServer.h"
#include "client/RemoteStatus.h"

namespace korlink::remote {

namespace {

constexpr int32_t ListCallMs = 2000;

std::vector<std::string> ListServer(const TKorLinkSpec& spec)
{
  const std::shared_ptr<TRemoteServer> server = TRemoteServer::Of(spec.FRemoteServer);
  v2::ListReply reply;
  const auto context = server->Context(ListCallMs);
  const grpc::Status status = server->Stub().List(context.get(), v2::ListRequest(), &reply);
  if (!status.ok())
    throw std::runtime_error(StatusWords(status, spec.FRemoteServer));
  std::vector<std::string> names;
  std::string held;
  for (const v2::LinkInfo& link : reply.links()) {
    names.push_back(link.name());
    if (!link.holder().empty() && held.empty())
      held = link.name() + " by " + link.holder();
  }
  if (!names.empty() && !held.empty()) {
    bool every = true;
    for (const v2::LinkInfo& link : reply.links())
      every = every && !link.holder().empty();
    if (every)
      throw std::runtime_error("every link of the server is held (" + held + ")");
  }
  return names;
}

[[maybe_unused]] const bool Installed = [] {
  RegisterLinkMaker(lkREMOTE,
                    [](const TKorLinkSpec& spec, std::string& failure) -> std::unique_ptr<IKorLink> {
                      return TRemoteLink::Connect(spec, failure);
                    });
  RegisterServerLister(ListServer);
  return true;
}();

} // namespace

} // namespace korlink::remote
