#pragma once
// A plain UDP socket on a loopback address, playing an instrument or a
// stranger to a UDP link, and the hexadecimal form UDP probe lines give ports
// and tags in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korlink::test {

// Four upper-case hexadecimal digits.
inline std::string Hex4(unsigned value)
{
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

class TUdpPeer {
public:
  // Bound to `address`:`port` (0: a port the system picks); throws when it cannot be.
  explicit TUdpPeer(const char* address = "127.0.0.1", uint16_t port = 0)
  {
    FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      const std::string reason = std::strerror(errno);
      if (FFd >= 0)
        ::close(FFd);
      throw std::runtime_error("cannot bind " + std::string(address) + ":" + std::to_string(port) + ": " +
                               reason);
    }
    socklen_t size = sizeof local;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &size);
    FPort = ntohs(local.sin_port);
  }
  ~TUdpPeer() { ::close(FFd); }
  TUdpPeer(const TUdpPeer&) = delete;
  TUdpPeer& operator=(const TUdpPeer&) = delete;

  uint16_t Port() const { return FPort; }
  // One datagram to 127.0.0.1:`port`.
  void SendTo(uint16_t port, const std::string& bytes) const
  {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram, empty after `timeoutMs` without one; `fromPort` learns the
  // port it came from.
  std::string Receive(int timeoutMs, uint16_t* fromPort = nullptr) const
  {
    pollfd entry{FFd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1)
      return {};
    char buffer[2048];
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t n = ::recvfrom(FFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (fromPort != nullptr)
      *fromPort = ntohs(sender.sin_port);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

} // namespace korlink::test
