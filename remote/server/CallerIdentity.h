#pragma once
// Who a call comes from, and what it may do, from what its connection and
// its token proved alone. A name the client claims for itself is kept as a
// label to show beside its identity; it never decides who holds a lease or
// who may command.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <grpcpp/server_context.h>

#include "server/TokenFile.h"

namespace korlink::remote {

// What the server asks of callers that do not come through its Unix socket.
struct TCallerRules {
  // Known tokens; a call presenting a token must present one of these
  // (when there are any).
  TTokenFile Tokens;
  // Every caller over TCP must present a known token (--tokens was given).
  bool RequireToken = false;
  // Every caller over TCP must present a client certificate the server's
  // TLS verified (--client-ca was given).
  bool RequireCertificate = false;
  // Token names, certificate subjects or their common names that may list
  // and watch but not command.
  std::set<std::string> ReadOnly;
};

enum class TCallRight {
  Read,   // list, watch, keep or end what one holds already
  Command // acquire a link, command it, query it
};

struct TCaller {
  // What was authenticated: "alice" (a token's name), "CN=alice,O=Lab" (a
  // certificate's subject), both joined by " + " when both are asked for,
  // or OwnerIdentity for the server's own Unix socket. Leases belong to it.
  std::string Identity;
  // The name the client claims (its "korlink-client" metadata); decides
  // nothing.
  std::string Label;
  bool ReadOnly = false;
  // "IDENTITY (LABEL)", for lists and log lines.
  std::string Shown() const;
};

// The identity of a caller on the server's own Unix socket: only the
// server's user can reach it (mode 0600 in a directory of mode 0700).
inline constexpr const char* OwnerIdentity = "owner";

class TCallerIdentity {
public:
  explicit TCallerIdentity(TCallerRules rules);
  // Logs the refusals counted but not yet logged.
  ~TCallerIdentity();
  TCallerIdentity(const TCallerIdentity&) = delete;
  TCallerIdentity& operator=(const TCallerIdentity&) = delete;

  // The one check of every call: fills `caller` and returns OK when the
  // caller is authenticated and has `right`; otherwise returns the refusal
  // (UNAUTHENTICATED "unauthenticated", PERMISSION_DENIED "permission
  // denied") and logs it, at most one line a second per peer address and
  // reason, with the count of refusals since the last. Never logs a token.
  grpc::Status Identify(const grpc::ServerContextBase& context, TCallRight right, TCaller& caller);

private:
  grpc::Status Refuse(const grpc::ServerContextBase& context, const std::string& who, const std::string& why,
                      grpc::Status status);
  bool IsReadOnly(const std::string& tokenName, const std::string& subject,
                  const std::string& commonName) const;

  const TCallerRules FRules;

  using TClock = std::chrono::steady_clock;
  struct TRefusals {
    TClock::time_point Logged;
    uint64_t Unlogged = 0;
  };
  std::mutex FGuard;
  std::map<std::string, TRefusals> FRefusals; // by "PEER: REASON", the peer without its port; guarded
};

// Writes "korlink serve: WHAT" on stderr, one line at a time.
void ServerLog(const std::string& what);

} // namespace korlink::remote
