/*
 * Serves the instrument over UDP: a datagram carries one leading byte and then command bytes, and
 * the output returns to its sender behind a four-byte header. AddUdpMode registers the options;
 * once the mode is chosen, its callback builds the device and calls ServeUdp, which binds, prints
 * the endpoint and polls the socket together with the stop signals. Drain receives datagrams,
 * Handle drops them or feeds them to the device, and SendReply splits and numbers the output.
 * Listen must succeed before the socket is used.
 */
#include "SimUdp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace korvanesim {

namespace {

// Large enough for any datagram; a command datagram is at most 65 bytes.
constexpr std::size_t ReceiveBuffer = 65536;
// The most instrument output one reply datagram carries.
constexpr std::size_t ReplyPayload = 1024;

// Keeps references to the options and the device, so both must outlive the server. FBuffer is
// reused for each datagram, which is why Handle finishes with the data before the next receive.
class TUdpServer {
public:
  TUdpServer(const TUdpOptions& options, TSimDevice& device) : FOptions(options), FDevice(device) {}

  // Creates, binds and (with a group) joins; false with a message on failure.
  bool Listen();
  uint16_t BoundPort() const;
  int Fd() const { return FSocket.Get(); }
  // Takes every datagram waiting; false once the device is done.
  bool Drain();

private:
  void Handle(const uint8_t* data, std::size_t length, int ttl, const sockaddr_in& sender);
  void SendReply(std::string_view output, const sockaddr_in& to);
  void SendTo(const std::string& datagram, const sockaddr_in& to);
  std::string Header(uint16_t tag, uint8_t sequence) const;

  const TUdpOptions& FOptions;
  TSimDevice& FDevice;
  TUniqueFd FSocket;
  // Runs on across all senders and wraps from 255 to 0.
  uint8_t FSequence = 0;
  uint64_t FDropped = 0;
  std::string FBuffer = std::string(ReceiveBuffer, '\0');
};

bool TUdpServer::Listen()
{
  in_addr local{};
  if (inet_pton(AF_INET, FOptions.Address.c_str(), &local) != 1) {
    Error("not an IPv4 address: %s", FOptions.Address.c_str());
    return false;
  }
  in_addr group{};
  if (!FOptions.Group.empty() &&
      (inet_pton(AF_INET, FOptions.Group.c_str(), &group) != 1 || !IN_MULTICAST(ntohl(group.s_addr)))) {
    Error("not a multicast group: %s", FOptions.Group.c_str());
    return false;
  }
  FSocket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!FSocket.Valid()) {
    Error("socket: %s", std::strerror(errno));
    return false;
  }
  const int on = 1;
  // Several listeners on one group port (and a quick restart) must be possible.
  ::setsockopt(FSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(FSocket.Get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(FOptions.Port);
  // A group member listens on every address, so that datagrams to the group arrive.
  address.sin_addr.s_addr = FOptions.Group.empty() ? local.s_addr : htonl(INADDR_ANY);
  if (::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error("bind %s:%u: %s", FOptions.Address.c_str(), FOptions.Port, std::strerror(errno));
    return false;
  }
  if (!FOptions.Group.empty()) {
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    // The bind to any address no longer names an interface, so the --udp address selects the one
    // to join on.
    membership.imr_interface = local;
    if (::setsockopt(FSocket.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      Error("join %s on %s: %s", FOptions.Group.c_str(), FOptions.Address.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Asks the kernel rather than the options, because with port 0 the kernel picks the port during
// bind. Returns 0 when the query fails.
uint16_t TUdpServer::BoundPort() const
{
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return 0;
  return ntohs(local.sin_port);
}

bool TUdpServer::Drain()
{
  for (;;) {
    // Set up anew for each datagram, because recvmsg overwrites the name and control lengths with
    // what it actually filled in.
    sockaddr_in sender{};
    iovec buffer{FBuffer.data(), FBuffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(FSocket.Get(), &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // An empty queue is the normal end. Other errors are reported, but still return true, so the
      // server goes back to polling.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        Error("receive: %s", std::strerror(errno));
      return true;
    }
    // Stays -1 when the datagram brings no TTL entry.
    int ttl = -1;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_TTL)
        std::memcpy(&ttl, CMSG_DATA(entry), sizeof ttl);
    }
    Handle(reinterpret_cast<const uint8_t*>(FBuffer.data()), static_cast<std::size_t>(n), ttl, sender);
    // Tested after Handle, so the output for the last bytes has been sent; datagrams still queued
    // are left unread.
    if (FDevice.Done())
      return false;
  }
}

void TUdpServer::Handle(const uint8_t* data, std::size_t length, int ttl, const sockaddr_in& sender)
{
  // Two bytes are the least that hold a command byte after the leading one. Shorter datagrams do
  // not use up the DropFirst count.
  if (length < 2) {
    Verbose("datagram of %zu bytes ignored", length);
    return;
  }
  Verbose("datagram %u %zu ttl %d", data[0], length, ttl);
  // Dropped datagrams never reach the device, so they neither change the instrument nor count
  // toward its exit-after limit.
  if (FDropped < FOptions.DropFirst) {
    ++FDropped;
    Verbose("dropped");
    return;
  }
  const std::string output =
      FDevice.Feed(std::string_view(reinterpret_cast<const char*>(data) + 1, length - 1));
  SendReply(output, sender);
}

// The tag goes out high byte first and the third byte stays zero: tag 0x12AB with sequence 5 gives
// 12 AB 00 05.
std::string TUdpServer::Header(uint16_t tag, uint8_t sequence) const
{
  std::string header(4, '\0');
  header[0] = static_cast<char>(tag >> 8);
  header[1] = static_cast<char>(tag & 0xFF);
  header[3] = static_cast<char>(sequence);
  return header;
}

// Output of 2500 bytes leaves as pieces of 1024, 1024 and 452, each with its own sequence number.
// Empty output sends nothing.
void TUdpServer::SendReply(std::string_view output, const sockaddr_in& to)
{
  while (!output.empty()) {
    const std::string_view piece = output.substr(0, ReplyPayload);
    output.remove_prefix(piece.size());
    if (FOptions.Noise) {
      // The noise goes ahead of the real reply and does not advance FSequence. Inverting every tag
      // bit always gives a different tag, such as 0xEDCB for 0x1234, and adding 128 puts the
      // sequence half its range away.
      SendTo(std::string(4, '\0'), to);
      // Without a tag the link would take a datagram of any tag as a reply.
      if (FOptions.Tag != 0)
        SendTo(Header(static_cast<uint16_t>(FOptions.Tag ^ 0xFFFF), static_cast<uint8_t>(FSequence + 128)) +
                   "NOISE",
               to);
    }
    // Built once, so a repeated reply is an exact copy with the same sequence number.
    const std::string datagram = Header(FOptions.Tag, FSequence++) + std::string(piece);
    SendTo(datagram, to);
    if (FOptions.RepeatReplies)
      SendTo(datagram, to);
  }
}

// Retries only when a signal interrupted the call; on other errors the datagram is given up and
// serving continues.
void TUdpServer::SendTo(const std::string& datagram, const sockaddr_in& to)
{
  while (::sendto(FSocket.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) < 0) {
    if (errno != EINTR) {
      Verbose("send: %s", std::strerror(errno));
      return;
    }
  }
}

} // namespace

bool ParseUdpEndpoint(const std::string& text, std::string& address, uint16_t& port)
{
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5)
    return false;
  in_addr parsed{};
  const std::string host = text.substr(0, colon);
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
    return false;
  unsigned value = 0;
  for (const char c : std::string_view(text).substr(colon + 1)) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535)
    return false;
  address = host;
  port = static_cast<uint16_t>(value);
  return true;
}

int ServeUdp(const TUdpOptions& options, TSimDevice& device, TStopSignals& stop)
{
  TUdpServer server(options, device);
  if (!server.Listen())
    return 1;
  std::printf("udp %s:%u\n", options.Address.c_str(), server.BoundPort());
  std::fflush(stdout);
  if (!options.Group.empty())
    Verbose("joined %s on %s", options.Group.c_str(), options.Address.c_str());

  for (;;) {
    pollfd waits[2] = {{server.Fd(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      Error("poll: %s", std::strerror(errno));
      return 1;
    }
    // Checked before the socket, so a stop signal wins over datagrams that are waiting too.
    if (waits[1].revents != 0 && stop.Raised())
      return 0;
    if (waits[0].revents != 0 && !server.Drain())
      return 0;
  }
}

void AddUdpMode(TSimModes& modes)
{
  // The options write into these objects during parsing, after this function has returned. The
  // callback stored in modes shares ownership and keeps them alive.
  auto options = std::make_shared<TUdpOptions>();
  auto endpoint = std::make_shared<std::string>();
  auto tag = std::make_shared<std::string>();
  CLI::App& app = modes.App();
  CLI::Option* udp =
      app.add_option("--udp", *endpoint,
                     "serve over UDP on ADDRESS:PORT (port 0: any); \"udp ADDRESS:PORT\" is printed first")
          ->check([](const std::string& text) {
            std::string address;
            uint16_t port = 0;
            return ParseUdpEndpoint(text, address, port) ? std::string()
                                                         : "expected a dotted IPv4 ADDRESS:PORT with PORT "
                                                           "from 0 to 65535, e.g. 127.0.0.1:16385";
          });
  app.add_option("--tag", *tag, "reply tag, four hexadecimal digits (default 0000)")
      ->needs(udp)
      ->check([](const std::string& text) {
        return text.size() == 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                   ? std::string()
                   : "expected four hexadecimal digits";
      });
  app.add_option("--group", options->Group, "join this multicast group on the --udp address's interface")
      ->needs(udp);
  app.add_flag("--repeat-replies", options->RepeatReplies, "send every reply datagram twice")->needs(udp);
  app.add_flag("--noise", options->Noise,
               "before each reply datagram send a 4-byte datagram and, with a tag, one with another tag")
      ->needs(udp);
  app.add_option("--drop-first", options->DropFirst, "ignore the first N command datagrams")->needs(udp);
  modes.Add(udp, [options, endpoint, tag](const TSimSettings& settings, TStopSignals& stop) {
    // The check on --udp already accepted this text, so the result is not tested.
    ParseUdpEndpoint(*endpoint, options->Address, options->Port);
    // Four hexadecimal digits cannot exceed 0xFFFF, so the cast loses nothing.
    options->Tag = tag->empty() ? 0 : static_cast<uint16_t>(std::stoul(*tag, nullptr, 16));
    // Built before the socket is opened, so an unusable log or flash file throws before an
    // endpoint is printed.
    TSimDevice device(MakeInstrument(settings), settings.Faults);
    return ServeUdp(*options, device, stop);
  });
}

} // namespace korvanesim
