// Host name lookups bounded in time. A name server that never answers would
// hold a plain lookup for its whole retry schedule (a minute with the settings
// below); a bounded one returns "0.0.0.0" when its time is up, and the lookup
// it left behind is joined and freed once the resolver is done with it.
//
// The name server lives in a private network and mount namespace, with its own
// resolv.conf and nsswitch.conf bind-mounted over the system's, so nothing
// leaves the machine and no real name server is asked. Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/NameLookup.h"
#include "platform/UdpSocket.h"

namespace korlink {
namespace {

// Exit codes of the child that runs the lookup.
enum : int {
  exitOk = 0,
  exitSetup = 2,
  exitResolved = 3,
  exitLate = 4,
  exitNotLimited = 5,
  exitNeverFinished = 6,
  exitNotResumed = 7,
};

constexpr int LimitMs = 200;
constexpr int64_t GenerousMs = 5000;

bool WriteText(const std::string& path, const std::string& text)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0)
    close(fd);
  return ok;
}

// `text` bind-mounted over `target`; the file behind it is unlinked at once,
// the mount keeps it.
bool CoverFile(const std::string& dir, const char* target, const std::string& text)
{
  const std::string source = dir + "/cover";
  const bool ok = WriteText(source, text) && mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  unlink(source.c_str());
  return ok;
}

bool LoopbackUp()
{
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0)
    close(fd);
  return ok;
}

// The steps of the private set-up, each of which may be impossible here.
enum TSetUp : int { suDone, suNamespaces, suPrivateMounts, suScratch, suResolver, suNameCache, suLoopback };

const char* SetUpWords(int step)
{
  switch (step) {
  case suDone: return "";
  case suNamespaces: return "cannot make network and mount namespaces (needs root)";
  case suPrivateMounts: return "cannot make the mounts private: / is not a mount point (a chroot?)";
  case suScratch: return "cannot make a directory in /tmp";
  case suResolver: return "cannot cover /etc/resolv.conf or /etc/nsswitch.conf";
  case suNameCache: return "cannot cover the name service cache's socket";
  case suLoopback: return "cannot bring up the loopback interface";
  default: return "the set-up child ended abnormally";
  }
}

// This process in namespaces of its own: loopback only, and a resolver
// configuration naming 127.0.0.1 as the one name server, asked patiently.
// Lookups bypass any name service cache daemon of the system. suDone, or the
// step that failed.
TSetUp PrivateResolver()
{
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || access("/etc/resolv.conf", F_OK) != 0)
    return suNamespaces;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return suPrivateMounts;
  char dir[] = "/tmp/korlink-resolve-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return suScratch;
  bool ok = CoverFile(dir, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
  if (access("/etc/nsswitch.conf", F_OK) == 0)
    ok = ok && CoverFile(dir, "/etc/nsswitch.conf", "hosts: files dns\n");
  rmdir(dir);
  if (!ok)
    return suResolver;
  for (const char* cache : {"/run/nscd", "/var/run/nscd"})
    if (access(cache, F_OK) == 0 && mount("none", cache, "tmpfs", 0, nullptr) != 0)
      return suNameCache;
  return LoopbackUp() ? suDone : suLoopback;
}

// Why the private set-up cannot be made here, "" when it can. Tried in a
// child, whose namespaces end with it.
std::string PrivateResolverImpossible()
{
  if (geteuid() != 0)
    return SetUpWords(suNamespaces);
  const pid_t child = fork();
  if (child == 0)
    _exit(PrivateResolver());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return SetUpWords(-1);
  return SetUpWords(WEXITSTATUS(status));
}

// A name server on 127.0.0.1:53 that answers nothing until told to.
class TNameServer {
public:
  TNameServer()
  {
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FBound = FFd >= 0 && bind(FFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~TNameServer()
  {
    if (FFd >= 0)
      close(FFd);
  }
  TNameServer(const TNameServer&) = delete;
  TNameServer& operator=(const TNameServer&) = delete;

  bool Bound() const { return FBound; }

  // Answers the queries that arrive within `waitMs` with "no such name".
  void AnswerNoSuchName(int waitMs) const
  {
    pollfd entry{FFd, POLLIN, 0};
    while (poll(&entry, 1, waitMs) == 1) {
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = recvfrom(FFd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 12)
        continue;
      // The header with the response bit, recursion available and rcode 3,
      // the question echoed, no records.
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && query[end] != 0)
        end += query[end] + 1u;
      end = std::min(end + 5, static_cast<std::size_t>(n));
      query[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));
      query[3] = 0x83;
      for (int i = 6; i < 12; ++i)
        query[i] = 0;
      sendto(FFd, query, end, 0, reinterpret_cast<const sockaddr*>(&from), size);
      waitMs = 0;
    }
  }

private:
  int FFd = -1;
  bool FBound = false;
};

int LookUpAtASilentNameServer()
{
  if (PrivateResolver() != suDone)
    return exitSetup;
  const TNameServer server;
  if (!server.Bound())
    return exitSetup;
  const int64_t start = NowMs();
  const std::string address = TUdpSocket::ResolveName("unit7.korlink.test", LimitMs);
  if (address != "0.0.0.0")
    return exitResolved;
  if (NowMs() - start > GenerousMs)
    return exitLate;
  // The lookups given up on keep running, up to a limit; beyond it a lookup
  // fails without starting.
  for (int tries = 0; tries < 2 * MaxUnfinishedLookups && UnfinishedLookups() < MaxUnfinishedLookups; ++tries)
    if (TUdpSocket::ResolveName("unit7.korlink.test", 1) != "0.0.0.0")
      return exitResolved;
  if (TUdpSocket::ResolveName("localhost", GenerousMs) != "0.0.0.0" ||
      UnfinishedLookups() != MaxUnfinishedLookups)
    return exitNotLimited;
  // Once the resolver has its answers, every lookup left behind is joined and
  // freed (the sanitizers check that nothing is freed early or leaked).
  for (const int64_t until = NowMs() + 4 * GenerousMs; UnfinishedLookups() > 0;) {
    if (NowMs() > until)
      return exitNeverFinished;
    server.AnswerNoSuchName(50);
  }
  return TUdpSocket::ResolveName("localhost", GenerousMs) == "127.0.0.1" ? exitOk : exitNotResumed;
}

TEST(UdpResolveDeathTest, ASilentNameServerCostsNoMoreThanTheLimit)
{
  if (const std::string why = PrivateResolverImpossible(); !why.empty())
    GTEST_SKIP() << "needs a private resolver: " << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LookUpAtASilentNameServer()), ::testing::ExitedWithCode(exitOk), "");
}

} // namespace
} // namespace korlink
