#include "server/ConnectionBound.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "server/CallerIdentity.h"

namespace korlink::remote {

namespace {

// The lowest descriptor number a connection may not have: 0 while no bound
// lives. Descriptors are handed out lowest first, so a connection's number
// is at least the count of descriptors in use below it.
std::atomic<int> FirstRefused{0};
std::atomic<uint64_t> Refused{0};
std::atomic<int64_t> LastLogMs{0};

int64_t NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// At most one line a second, with the count since the last one.
void NoteRefused(const char* why)
{
  Refused.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowMs();
  int64_t last = LastLogMs.load(std::memory_order_relaxed);
  if (now - last < 1000 || !LastLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  ServerLog("refused " + std::to_string(Refused.exchange(0, std::memory_order_relaxed)) +
            " connections: " + why);
}

using TAccept4 = int (*)(int, sockaddr*, socklen_t*, int);

TAccept4 SystemAccept4()
{
  static const auto next = reinterpret_cast<TAccept4>(::dlsym(RTLD_NEXT, "accept4"));
  return next;
}

} // namespace

TConnectionBound::TConnectionBound(int descriptorLimit)
{
  (void)SystemAccept4();
  FirstRefused.store(descriptorLimit > 2 * Reserve ? descriptorLimit - Reserve : descriptorLimit / 2,
                     std::memory_order_relaxed);
}

TConnectionBound::~TConnectionBound()
{
  FirstRefused.store(0, std::memory_order_relaxed);
  if (const uint64_t unlogged = Refused.exchange(0, std::memory_order_relaxed); unlogged > 0)
    ServerLog("refused " + std::to_string(unlogged) + " more connections");
}

} // namespace korlink::remote

// Takes the place of the C library's accept4 for gRPC's listeners; every
// other caller sees no difference while no bound lives.
extern "C" __attribute__((visibility("default"))) int accept4(int fd, sockaddr* __restrict address,
                                                              socklen_t* __restrict length, int flags)
{
  using namespace korlink::remote;
  const TAccept4 system = SystemAccept4();
  if (system == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  for (;;) {
    const int connection = system(fd, address, length, flags);
    const int bound = FirstRefused.load(std::memory_order_relaxed);
    if (bound == 0)
      return connection;
    if (connection < 0) {
      if (errno != EMFILE && errno != ENFILE)
        return connection;
      // The queued connections wait for the next one to arrive.
      NoteRefused("out of descriptors");
      errno = EAGAIN;
      return -1;
    }
    if (connection < bound)
      return connection;
    // Closed before gRPC sees it; the client may try again later. The
    // listener goes on with the next one queued.
    ::close(connection);
    NoteRefused("too many connections");
  }
}
