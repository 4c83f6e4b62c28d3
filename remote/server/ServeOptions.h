#pragma once
// What korlink serve is asked to do, and whether it may: a listen address
// others can reach must come with the security it needs, and a start that
// lacks it is refused with what is missing.
#include <stdexcept>
#include <string>
#include <vector>

namespace korlink::remote {

struct TServeOptions {
  // Each "unix:/PATH", "/PATH" or HOST:PORT; none for DefaultSocketPath().
  std::vector<std::string> Listen;
  std::string Tokens;
  std::string TlsCert, TlsKey, ClientCa;
  std::vector<std::string> ReadOnly;
  // Tell the network about the TCP addresses with DNS-SD.
  bool Announce = true;
};

enum class TListenKind { Unix, Loopback, Network };

// A start refused: its message says what is missing.
class ERefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// $XDG_RUNTIME_DIR/korlink/serve.sock, or /tmp/korlink-UID/serve.sock when
// XDG_RUNTIME_DIR is not set.
std::string DefaultSocketPath();

// The addresses in the form gRPC takes ("unix:/PATH" or HOST:PORT). Throws
// ERefused for one that is neither, or a Unix socket's relative path.
std::vector<std::string> ListenAddresses(const TServeOptions& options);
// What binding `address` would open, judged by what its host resolves to:
// a name with any address off loopback is off loopback. Throws ERefused for
// a name that does not resolve.
TListenKind KindOf(const std::string& address);

// Throws ERefused when the options leave the server open to clients it
// cannot tell apart, or when they do not fit together.
void CheckSecurity(const TServeOptions& options);

// For a Unix socket: makes its directory (0700) when missing, refuses one
// that another user could enter, and removes a socket left by an earlier
// server. Throws ERefused.
void PrepareSocketDirectory(const std::string& path);

} // namespace korlink::remote
