#pragma once
// What korlink serve is asked to do, and whether it may: a listen address
// others can reach must come with the security it needs, and a start that
// lacks it is refused with what is missing.
#include <stdexcept>
#include <string>
#include <vector>

namespace korlink::remote {

struct TServeOptions {
  // "unix:PATH", an absolute path, or HOST:PORT; empty for DefaultSocketPath().
  std::string Listen;
  std::string Tokens;
  std::string TlsCert, TlsKey, ClientCa;
  std::vector<std::string> ReadOnly;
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

// The address in the form gRPC takes ("unix:PATH" or HOST:PORT).
std::string ListenAddress(const TServeOptions& options);
TListenKind KindOf(const std::string& address);

// Throws ERefused when the options leave the server open to clients it
// cannot tell apart, or when they do not fit together.
void CheckSecurity(const TServeOptions& options);

// For a Unix socket: makes its directory (0700) when missing, refuses one
// that another user could enter, and removes a socket left by an earlier
// server. Throws ERefused.
void PrepareSocketDirectory(const std::string& path);

} // namespace korlink::remote
