#include "server/ServeOptions.h"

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
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

} // namespace

std::string DefaultSocketPath()
{
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/korlink/serve.sock";
  return "/tmp/korlink-" + std::to_string(::getuid()) + "/serve.sock";
}

std::string ListenAddress(const TServeOptions& options)
{
  if (options.Listen.empty())
    return "unix:" + DefaultSocketPath();
  if (options.Listen.front() == '/')
    return "unix:" + options.Listen;
  return options.Listen;
}

TListenKind KindOf(const std::string& address)
{
  if (address.rfind("unix:", 0) == 0)
    return TListenKind::Unix;
  const std::string host = address.substr(0, address.rfind(':'));
  if (host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0)
    return TListenKind::Loopback;
  return TListenKind::Network;
}

void CheckSecurity(const TServeOptions& options)
{
  const std::string address = ListenAddress(options);
  const bool tls = !options.TlsCert.empty() || !options.TlsKey.empty();
  if (tls && (options.TlsCert.empty() || options.TlsKey.empty()))
    throw ERefused("--tls-cert and --tls-key go together");
  if (!options.ClientCa.empty() && !tls)
    throw ERefused("--client-ca needs --tls-cert and --tls-key");
  if (!options.ReadOnly.empty() && options.Tokens.empty() && options.ClientCa.empty())
    throw ERefused("--read-only names clients by their tokens or certificates: give --tokens FILE or --client-ca FILE");
  const bool authenticated = !options.Tokens.empty() || !options.ClientCa.empty();
  switch (KindOf(address)) {
  case TListenKind::Unix: return;
  case TListenKind::Loopback:
    if (!authenticated)
      throw ERefused(address + " is loopback TCP, open to every user of this host: give --tokens FILE");
    return;
  case TListenKind::Network:
    if (!tls)
      throw ERefused(address + " is reachable from other hosts: give --tls-cert and --tls-key");
    if (!authenticated)
      throw ERefused(address + " is reachable from other hosts and clients must authenticate: give --tokens FILE "
                               "or --client-ca FILE");
    return;
  }
}

void PrepareSocketDirectory(const std::string& path)
{
  const std::string directory = path.substr(0, path.rfind('/'));
  if (!directory.empty() && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw ERefused("cannot make the socket's directory " + directory + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(directory.empty() ? "/" : directory.c_str(), &st) != 0)
    throw ERefused("cannot use the socket's directory " + directory + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw ERefused("the socket's directory " + directory + " can be entered by other users (owner uid " +
                   std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) +
                   "): use a directory only you own and can enter (mode 0700)");
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
    ::unlink(path.c_str());
}

} // namespace korlink::remote
