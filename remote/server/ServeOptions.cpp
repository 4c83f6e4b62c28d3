/*
 * Decides where the server listens and whether its options allow that. CheckSecurity brings each
 * listen address to one form through ListenAddresses, classes it with KindOf by what its host
 * resolves to, and asks for TLS and client authentication accordingly. PrepareSocketDirectory is
 * the counterpart for Unix sockets, whose protection is the directory they lie in. Every refusal
 * is an ERefused, and the first one found ends the check.
 */
#include "server/ServeOptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korlink::remote {

namespace {

std::string Octal(mode_t mode)
{
  // The mask leaves at most four octal digits, which fit the buffer with their terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool IsLoopbackAddress(const sockaddr* address)
{
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip))
      return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
  }
  return false;
}

// The host of HOST:PORT, without an IPv6 address's brackets.
std::string HostOf(const std::string& address)
{
  // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:50051" gives
  // "[::1]" here and "::1" below.
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::string Normalised(const std::string& listen)
{
  if (listen.empty())
    throw ERefused("--listen needs an address: unix:/PATH, /PATH or HOST:PORT");
  if (listen.front() == '/')
    return "unix:" + listen;
  if (listen.rfind("unix:", 0) == 0) {
    if (listen.size() <= 5 || listen[5] != '/')
      throw ERefused("--listen " + listen + ": a Unix socket's path must be absolute (unix:/PATH)");
    return listen;
  }
  const std::size_t colon = listen.rfind(':');
  // An empty port is refused but an empty host is not: ":50051" passes, and KindOf classes it as
  // Network.
  if (colon == std::string::npos || colon + 1 == listen.size() ||
      listen.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    throw ERefused("--listen " + listen + ": want unix:/PATH, /PATH or HOST:PORT");
  return listen;
}

} // namespace

std::string DefaultSocketPath()
{
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would start at "/korlink" in the root
  // directory.
  if (runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/korlink/serve.sock";
  return "/tmp/korlink-" + std::to_string(::getuid()) + "/serve.sock";
}

std::vector<std::string> ListenAddresses(const TServeOptions& options)
{
  if (options.Listen.empty())
    return {"unix:" + DefaultSocketPath()};
  std::vector<std::string> addresses;
  for (const std::string& listen : options.Listen)
    addresses.push_back(Normalised(listen));
  return addresses;
}

TListenKind KindOf(const std::string& address)
{
  if (address.rfind("unix:", 0) == 0)
    return TListenKind::Unix;
  const std::string host = HostOf(address);
  // No host binds every interface.
  if (host.empty())
    return TListenKind::Network;
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0)
    throw ERefused("--listen " + address + ": cannot resolve " + host + ": " + ::gai_strerror(error));
  bool loopback = true;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next)
    loopback = loopback && IsLoopbackAddress(each->ai_addr);
  ::freeaddrinfo(found);
  return loopback ? TListenKind::Loopback : TListenKind::Network;
}

void CheckSecurity(const TServeOptions& options)
{
  const bool tls = !options.TlsCert.empty() || !options.TlsKey.empty();
  // Past this check, tls means that both files are named; the tests below rely on it.
  if (tls && (options.TlsCert.empty() || options.TlsKey.empty()))
    throw ERefused("--tls-cert and --tls-key go together");
  if (!options.ClientCa.empty() && !tls)
    throw ERefused("--client-ca needs --tls-cert and --tls-key");
  if (!options.ReadOnly.empty() && options.Tokens.empty() && options.ClientCa.empty())
    throw ERefused(
        "--read-only names clients by their tokens or certificates: give --tokens FILE or --client-ca FILE");
  // A client CA without TLS was refused above, so on loopback without TLS only tokens can make
  // this true.
  const bool authenticated = !options.Tokens.empty() || !options.ClientCa.empty();
  for (const std::string& address : ListenAddresses(options)) {
    switch (KindOf(address)) {
    // Who may connect here is settled by the directory's owner and mode, which
    // PrepareSocketDirectory checks.
    case TListenKind::Unix: break;
    case TListenKind::Loopback:
      if (!authenticated)
        throw ERefused(address + " is loopback TCP, open to every user of this host: give --tokens FILE");
      break;
    case TListenKind::Network:
      if (!tls)
        throw ERefused(address + " is reachable from other hosts: give --tls-cert and --tls-key");
      if (!authenticated)
        throw ERefused(address +
                       " is reachable from other hosts and clients must authenticate: give --tokens FILE "
                       "or --client-ca FILE");
      break;
    }
  }
}

// Takes the bare path, without "unix:". For "/serve.sock" the directory part is empty and stands
// for the root.
void PrepareSocketDirectory(const std::string& path)
{
  const std::string directory = path.substr(0, path.rfind('/'));
  // mkdir makes the last component only, so a missing parent is refused. A directory that already
  // exists goes on to the same owner and mode check as a new one.
  if (!directory.empty() && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw ERefused("cannot make the socket's directory " + directory + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(directory.empty() ? "/" : directory.c_str(), &st) != 0)
    throw ERefused("cannot use the socket's directory " + directory + ": " + std::strerror(errno));
  // Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and is refused, whoever is in the group.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw ERefused("the socket's directory " + directory + " can be entered by other users (owner uid " +
                   std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) +
                   "): use a directory only you own and can enter (mode 0700)");
  struct stat old {};
  // lstat does not follow a symbolic link, so a link or a regular file at the path is left in
  // place.
  if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
    ::unlink(path.c_str());
}

} // namespace korlink::remote
