/*
 * Wraps one IPv4 datagram socket that Bind or SetDestination creates on first need through
 * EnsureSocket, or that Adopt borrows from another object. FMutex orders setup, sending and
 * closing, while the receiving side reads the atomic handle without the lock, so a long wait for
 * input never holds up a sender. Operations report through the last error rather than by throwing,
 * and a send needs a destination set beforehand.
 */
#include "platform/UdpSocket.h"

#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/NameLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace korlink {

namespace {

constexpr std::size_t MaxDatagram = 65536;

// Decimal text in [minimum, 65535]; false otherwise.
bool ParsePort(const std::string& text, int minimum, uint16_t& port)
{
  // Five digits at most keep the sum below from overflowing: "70000" still reaches the range check
  // and is refused there, "123456" is refused here.
  if (text.empty() || text.size() > 5)
    return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  if (value < minimum || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseAddress(const std::string& text, in_addr& address)
{
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Names in the reserved top-level domain "invalid" (any letter case, with or
// without the final dot) must never resolve; they are answered without asking
// the resolver.
bool ReservedInvalid(const std::string& name)
{
  std::string lower = AsciiLowered(name);
  // Example: "Host.INVALID." becomes "host.invalid" and matches the suffix, while "notinvalid"
  // does not, because the suffix includes its dot.
  while (!lower.empty() && lower.back() == '.')
    lower.pop_back();
  constexpr std::string_view suffix = ".invalid";
  return lower == "invalid" || (lower.size() > suffix.size() &&
                                lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0);
}

} // namespace

TUdpSocket::TUdpSocket() = default;

TUdpSocket::~TUdpSocket()
{
  CloseSocket();
}

// Publishes the descriptor only once it is fully configured, so a failure leaves the object
// without a socket and a later call starts afresh.
int TUdpSocket::EnsureSocket()
{
  if (FHandle.load(std::memory_order_relaxed) >= 0)
    return 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  if (FTtl >= 0) {
    const int ttl = FTtl;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      close(fd);
      return err;
    }
  }
  FOwned = true;
  FHandle.store(fd, std::memory_order_release);
  return 0;
}

void TUdpSocket::Bind(const std::string& address, const std::string& port)
{
  std::lock_guard lock(FMutex);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  uint16_t number = 0;
  if (!address.empty() && !ParseAddress(address, local.sin_addr)) {
    SetError(EINVAL);
    return;
  }
  // Port 0 is allowed here, unlike in SetDestination, since it asks the system to choose one.
  if (!ParsePort(port, 0, number)) {
    SetError(EINVAL);
    return;
  }
  local.sin_port = htons(number);
  if (const int err = EnsureSocket(); err != 0) {
    SetError(err);
    return;
  }
  const int fd = FHandle.load(std::memory_order_relaxed);
  SetError(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno);
}

void TUdpSocket::SetMulticastTTL(int ttl)
{
  std::lock_guard lock(FMutex);
  if (ttl < 0 || ttl > 255) {
    SetError(EINVAL);
    return;
  }
  // Kept even when no socket exists yet, and across CloseSocket, so EnsureSocket applies it to
  // each socket it creates.
  FTtl = ttl;
  const int fd = FHandle.load(std::memory_order_relaxed);
  if (fd >= 0)
    SetError(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 ? 0 : errno);
}

std::string TUdpSocket::ResolveName(const std::string& name, int timeoutMs)
{
  in_addr address{};
  if (ParseAddress(name, address))
    return name;
  // Both cases answer at once, without spending any of the time limit on a lookup.
  if (name.empty() || ReservedInvalid(name))
    return "0.0.0.0";
  const std::string found = LookupIPv4(name, timeoutMs > 0 ? timeoutMs : DefaultResolveTimeoutMs);
  return found.empty() ? "0.0.0.0" : found;
}

void TUdpSocket::SetDestination(const std::string& address, const std::string& port)
{
  std::lock_guard lock(FMutex);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  uint16_t number = 0;
  if (!ParseAddress(address, destination.sin_addr) || !ParsePort(port, 1, number)) {
    SetError(EINVAL);
    return;
  }
  destination.sin_port = htons(number);
  if (const int err = EnsureSocket(); err != 0) {
    SetError(err);
    return;
  }
  // Reached only when everything before succeeded: a refused address or port leaves the earlier
  // destination in force.
  FDestination = destination;
  FHasDestination = true;
  SetError(0);
}

void TUdpSocket::SendBuffer(const void* data, int length)
{
  std::lock_guard lock(FMutex);
  const int fd = FHandle.load(std::memory_order_relaxed);
  if (fd < 0 || !FHasDestination) {
    SetError(fd < 0 ? EBADF : EDESTADDRREQ);
    return;
  }
  // A length of 0 passes, even with null data, and sends an empty datagram.
  if (length < 0 || (length > 0 && data == nullptr)) {
    SetError(EINVAL);
    return;
  }
  // Repeats only when a signal interrupted the call before anything was sent; any other failure
  // ends the attempt and becomes the last error.
  for (;;) {
    const ssize_t n = sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&FDestination), sizeof FDestination);
    if (n < 0 && errno == EINTR)
      continue;
    SetError(n < 0 ? errno : 0);
    return;
  }
}

void TUdpSocket::CloseSocket()
{
  std::lock_guard lock(FMutex);
  // The exchange takes the descriptor out in one step, so a second close finds -1 and cannot close
  // a number the system has since given to something else.
  const int fd = FHandle.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0 && FOwned)
    close(fd);
  // Back to the initial state: a socket created later belongs to this object even if the previous
  // one was adopted. The destination must be set again before sending.
  FOwned = true;
  FHasDestination = false;
}

std::unique_ptr<TUdpSocket> TUdpSocket::Adopt(int handle)
{
  auto socket = std::make_unique<TUdpSocket>();
  if (handle >= 0) {
    // Ownership is cleared before the handle is stored, so the destructor leaves the descriptor
    // open for its owner.
    socket->FOwned = false;
    socket->FHandle.store(handle, std::memory_order_release);
  }
  return socket;
}

bool TUdpSocket::Destination(sockaddr_in& destination) const
{
  std::lock_guard lock(FMutex);
  if (FHasDestination)
    destination = FDestination;
  return FHasDestination;
}

// Tries to receive first and polls only when nothing is there, repeating until a datagram, an
// error or the deadline. An empty result is ambiguous by itself, since an empty datagram also
// gives one; the last error tells them apart, 0 against ETIMEDOUT.
std::string TUdpSocket::RecvPacket(int timeoutMs, sockaddr_in* sender)
{
  const int fd = Handle();
  if (fd < 0) {
    // Still a wait: a reader polling a socket that is gone must not spin.
    SleepMs(timeoutMs);
    SetError(EBADF);
    return {};
  }
  if (!FBuffer)
    FBuffer = std::make_unique_for_overwrite<char[]>(MaxDatagram);
  // Fixed once, so interruptions do not extend the wait: with 200 ms allowed and a signal after
  // 50, the next poll gets about 150. A negative timeout counts as 0, which still makes one
  // attempt.
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    // A datagram already waiting is taken at once; the wait comes only when
    // there is none, so a backlog costs one system call per datagram.
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        recvfrom(fd, FBuffer.get(), MaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n >= 0) {
      if (sender != nullptr)
        *sender = from;
      SetError(0);
      return std::string(FBuffer.get(), static_cast<std::size_t>(n));
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetError(errno);
      return {};
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      SetError(ETIMEDOUT);
      return {};
    }
    pollfd entry{fd, POLLIN, 0};
    // Neither readiness nor a signal ends the loop here; recvfrom decides again, as poll may
    // report a datagram that can no longer be read.
    if (poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      SetError(errno);
      return {};
    }
  }
}

bool TUdpSocket::InputWaiting() const
{
  pollfd input{Handle(), POLLIN, 0};
  return input.fd >= 0 && poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

uint16_t TUdpSocket::LocalPort() const
{
  const int fd = Handle();
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // A socket not yet bound reports port 0 by itself, the same answer as no socket.
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET)
    return 0;
  return ntohs(local.sin_port);
}

} // namespace korlink
