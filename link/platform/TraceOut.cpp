#include "platform/TraceOut.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace korlink {

namespace {

// Keeps SIGPIPE blocked for the calling thread while it lives. A write that
// fails with EPIPE leaves a SIGPIPE pending for this thread; it is taken back
// before the mask is restored, unless one was pending already (that one
// belongs to somebody else and must still be delivered).
class TSigPipeBlocked {
public:
  TSigPipeBlocked()
  {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
    sigset_t pending;
    sigemptyset(&pending);
    FWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~TSigPipeBlocked()
  {
    if (FRaised && !FWasPending) {
      const timespec none{};
      while (sigtimedwait(&FPipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TSigPipeBlocked(const TSigPipeBlocked&) = delete;
  TSigPipeBlocked& operator=(const TSigPipeBlocked&) = delete;

  void NoteRaised() { FRaised = true; }

private:
  sigset_t FPipe;
  sigset_t FOld;
  bool FWasPending = false;
  bool FRaised = false;
};

} // namespace

void WriteTraceLine(std::string_view text)
{
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  TSigPipeBlocked blocked;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EPIPE)
      blocked.NoteRaised();
    if (n <= 0)
      return; // tracing must never disturb the link
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace korlink
