#pragma once
// An IPv4 datagram socket: bind, multicast time-to-live, name resolution
// within a time limit, destination, send, timed receive, and a second object
// that receives on the same operating-system socket without owning it.
//
// Names are resolved only by ResolveName; SetDestination and Bind take dotted
// addresses, so no lookup ever happens behind the caller's back. Names under
// the reserved domain "invalid" never resolve and are not looked up.
//
// Error codes are errno values; 0 is success.
//
// Threads: sending, setting the destination and closing may come from
// different threads (they share a lock). A receive must not overlap a close of
// the same object; a receiving object made by Adopt never closes the socket,
// so its owner closes it only after the receiver has stopped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace korlink {

class TUdpSocket {
public:
  // How long a name lookup may take when the caller names no limit.
  static constexpr int DefaultResolveTimeoutMs = 5000;

  TUdpSocket();
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;
  // Closes the socket when this object owns it.
  ~TUdpSocket();

  // Creates the socket when there is none and binds it; "0.0.0.0" (or "") and
  // "0" leave address and port to the system. Sets the last error.
  void Bind(const std::string& address, const std::string& port);
  // IP_MULTICAST_TTL; remembered and applied whenever the socket exists.
  void SetMulticastTTL(int ttl);
  // The first IPv4 address of `name` as dotted text; "0.0.0.0" when it does
  // not resolve within timeoutMs (0 or less: DefaultResolveTimeoutMs). A
  // dotted address is returned as it is.
  static std::string ResolveName(const std::string& name, int timeoutMs = DefaultResolveTimeoutMs);
  // Where later datagrams go; creates the socket when there is none. Nothing
  // is sent, no peer filter is set. Sets the last error (EINVAL for an address
  // that is not dotted IPv4 text or a port outside 1 to 65535).
  void SetDestination(const std::string& address, const std::string& port);
  // One datagram to the destination. Sets the last error.
  void SendBuffer(const void* data, int length);
  int LastError() const { return FLastError.load(std::memory_order_relaxed); }
  // Closes an owned socket; an adopted one is only let go. Harmless when none.
  void CloseSocket();
  // The operating-system socket, -1 when none.
  int Handle() const { return FHandle.load(std::memory_order_acquire); }

  // A receiving object on `handle` that never closes it.
  static std::unique_ptr<TUdpSocket> Adopt(int handle);
  // One whole datagram (up to 64 KiB), empty when none arrived within
  // timeoutMs (which is also waited without a socket); `sender`, when given, gets the address it came from.
  // Sets the last error (ETIMEDOUT when none arrived).
  std::string RecvPacket(int timeoutMs, sockaddr_in* sender = nullptr);
  // Whether a datagram waits to be received, asked from any thread without
  // waiting; does not touch the last error.
  bool InputWaiting() const;
  // The destination last set; false when there is none.
  bool Destination(sockaddr_in& destination) const;
  // The locally bound port, 0 when none.
  uint16_t LocalPort() const;

private:
  int EnsureSocket(); // with FMutex held; returns 0 or an errno value
  void SetError(int code) { FLastError.store(code, std::memory_order_relaxed); }

  mutable std::mutex FMutex;
  std::atomic<int> FHandle{-1};
  bool FOwned = true;
  int FTtl = -1; // -1: leave the system's default
  bool FHasDestination = false;
  sockaddr_in FDestination{};
  std::atomic<int> FLastError{0};
  // Receive buffer, used by the receiving thread only; not zero-filled, so
  // only the pages datagrams reach become resident.
  std::unique_ptr<char[]> FBuffer;
};

} // namespace korlink
