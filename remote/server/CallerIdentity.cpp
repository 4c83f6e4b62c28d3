#include "server/CallerIdentity.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

namespace korlink::remote {

namespace {

constexpr std::size_t MaxLabel = 64;
// Peers remembered for the refusal log before the quiet ones are forgotten.
constexpr std::size_t RememberedPeers = 256;
constexpr auto LogInterval = std::chrono::seconds(1);

// Outside text, fit for a log line and a message.
std::string Printable(std::string_view text)
{
  std::string shown;
  for (const char c : text.substr(0, MaxLabel))
    shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return shown;
}

std::string Metadata(const grpc::ServerContextBase& context, const char* key)
{
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : std::string(found->second.data(), found->second.size());
}

// Whether the call carried a token at all, and which.
std::optional<std::string> BearerToken(const grpc::ServerContextBase& context)
{
  const auto& metadata = context.client_metadata();
  if (metadata.find("authorization") == metadata.end())
    return std::nullopt;
  const std::string value = Metadata(context, "authorization");
  const std::string prefix = "Bearer ";
  return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

std::string Property(const grpc::AuthContext& auth, const char* name)
{
  const std::vector<grpc::string_ref> values = auth.FindPropertyValues(name);
  return values.empty() ? std::string() : std::string(values.front().data(), values.front().size());
}

// The peer without its port: one host's calls share a line in the log
// however many connections it opens.
std::string PeerAddress(const std::string& peer)
{
  if (peer.rfind("ipv4:", 0) == 0 || peer.rfind("ipv6:", 0) == 0) {
    const std::size_t colon = peer.rfind(':');
    if (colon != std::string::npos && colon > 5)
      return peer.substr(0, colon);
  }
  return peer;
}

} // namespace

std::string TCaller::Shown() const
{
  return Label.empty() ? Identity : Identity + " (" + Label + ")";
}

void ServerLog(const std::string& what)
{
  std::fprintf(stderr, "korlink serve: %s\n", what.c_str());
  std::fflush(stderr);
}

TCallerIdentity::TCallerIdentity(TCallerRules rules) : FRules(std::move(rules)) {}

TCallerIdentity::~TCallerIdentity()
{
  for (const auto& [key, refusals] : FRefusals)
    if (refusals.Unlogged > 0)
      ServerLog("refused " + std::to_string(refusals.Unlogged) + " more calls of " + key);
}

bool TCallerIdentity::IsReadOnly(const std::string& tokenName, const std::string& subject,
                                 const std::string& commonName) const
{
  for (const std::string* name : {&tokenName, &subject, &commonName})
    if (!name->empty() && FRules.ReadOnly.count(*name) != 0)
      return true;
  return false;
}

grpc::Status TCallerIdentity::Identify(const grpc::ServerContextBase& context, TCallRight right,
                                       TCaller& caller)
{
  caller = TCaller{};
  caller.Label = Printable(Metadata(context, "korlink-client"));
  const std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  const std::string transport = auth ? Property(*auth, GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME) : "";
  const bool owner = transport == "local" && context.peer().rfind("unix:", 0) == 0;
  const std::string label = caller.Label.empty() ? "unnamed client" : caller.Label;

  // A server without tokens has none to check a token against: it decides
  // nothing there, as a client may send its token to every server it uses.
  const std::optional<std::string> token = FRules.Tokens.Empty() ? std::nullopt : BearerToken(context);
  std::string tokenName;
  if (token) {
    const std::optional<std::string> name = FRules.Tokens.NameOf(*token);
    if (!name)
      return Refuse(context, label, "unknown token", {grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"});
    tokenName = *name;
  } else if (FRules.RequireToken && !owner) {
    return Refuse(context, label, "no token", {grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"});
  }

  // Present only when the server's TLS verified the certificate against
  // --client-ca; a server without it does not ask for one.
  std::string subject, commonName;
  if (FRules.RequireCertificate && !owner && transport == "ssl" && auth && auth->IsPeerAuthenticated()) {
    subject = Property(*auth, GRPC_X509_SUBJECT_PROPERTY_NAME);
    commonName = Property(*auth, GRPC_X509_CN_PROPERTY_NAME);
  }
  if (FRules.RequireCertificate && !owner && subject.empty())
    return Refuse(context, label, "no client certificate",
                  {grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"});

  if (!tokenName.empty() && !subject.empty())
    caller.Identity = tokenName + " + " + subject;
  else if (!subject.empty())
    caller.Identity = subject;
  else if (!tokenName.empty())
    caller.Identity = tokenName;
  else if (owner)
    caller.Identity = OwnerIdentity;
  else
    // Not reached while the server starts only with the security its
    // addresses need; refused rather than trusted if it ever is.
    return Refuse(context, label, "not authenticated",
                  {grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"});
  caller.ReadOnly = IsReadOnly(tokenName, subject, commonName);
  if (right == TCallRight::Command && caller.ReadOnly)
    return Refuse(context, caller.Shown(), "read-only",
                  {grpc::StatusCode::PERMISSION_DENIED, "permission denied"});
  return grpc::Status::OK;
}

grpc::Status TCallerIdentity::Refuse(const grpc::ServerContextBase& context, const std::string& who,
                                     const std::string& why, grpc::Status status)
{
  const std::string peer = PeerAddress(context.peer());
  // One line a second for each peer and reason, so that one reason's flood
  // hides no other.
  const std::string key = peer + ": " + why;
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(FGuard);
    const TClock::time_point now = TClock::now();
    if (FRefusals.size() >= RememberedPeers) {
      for (auto it = FRefusals.begin(); it != FRefusals.end();) {
        if (now - it->second.Logged < LogInterval) {
          ++it;
          continue;
        }
        if (it->second.Unlogged > 0)
          lines.push_back("refused " + std::to_string(it->second.Unlogged) + " more calls of " + it->first);
        it = FRefusals.erase(it);
      }
    }
    const auto [found, added] = FRefusals.try_emplace(key);
    TRefusals& refusals = found->second;
    if (!added && now - refusals.Logged < LogInterval) {
      ++refusals.Unlogged;
    } else {
      std::string line = "refused " + peer + " (" + who + "): " + why;
      if (refusals.Unlogged > 0)
        line += " (and " + std::to_string(refusals.Unlogged) + " more since the last such line)";
      lines.push_back(std::move(line));
      refusals.Logged = now;
      refusals.Unlogged = 0;
    }
  }
  for (const std::string& line : lines)
    ServerLog(line);
  return status;
}

} // namespace korlink::remote
