// The datagram socket facility on loopback: creation, binding, time-to-live,
// name resolution, destinations, timed receives and the adopting receiver.
#include "platform/Clock.h"
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

namespace korlink {
namespace {

// Asks the kernel rather than the TUdpSocket, so the tests see what the descriptor really carries.
// If getsockopt fails, ttl keeps -1, which matches no expected value.
int MulticastTTL(int fd)
{
  int ttl = -1;
  socklen_t size = sizeof ttl;
  getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size);
  return ttl;
}

TEST(UdpSocket, CreatedOnDemandWithCloseOnExec)
{
  TUdpSocket socket;
  EXPECT_EQ(socket.Handle(), -1);
  socket.SetDestination("127.0.0.1", "16385");
  ASSERT_EQ(socket.LastError(), 0);
  ASSERT_GE(socket.Handle(), 0);
  // Relies on the ASSERT_GE above: for an invalid descriptor fcntl returns -1, which has the
  // FD_CLOEXEC bit set, and this check would pass.
  EXPECT_NE(fcntl(socket.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  socket.CloseSocket();
  EXPECT_EQ(socket.Handle(), -1);
}

TEST(UdpSocket, BindToAnyLeavesThePortToTheSystemAndTimeToLiveHoldsEitherWay)
{
  TUdpSocket early;
  early.SetMulticastTTL(1); // before the socket exists
  early.Bind("0.0.0.0", "0");
  ASSERT_EQ(early.LastError(), 0);
  EXPECT_NE(early.LocalPort(), 0);
  EXPECT_EQ(MulticastTTL(early.Handle()), 1);

  TUdpSocket late;
  late.Bind("127.0.0.1", "0");
  late.SetMulticastTTL(3); // on the existing socket
  EXPECT_EQ(late.LastError(), 0);
  EXPECT_EQ(MulticastTTL(late.Handle()), 3);
  // Remembered for the socket a later destination creates.
  late.CloseSocket();
  // Closing discarded the option along with the descriptor, and a fresh socket starts at the
  // system default of 1, so reading 3 shows that the object applied its stored value again.
  late.SetDestination("127.0.0.1", "9");
  EXPECT_EQ(MulticastTTL(late.Handle()), 3);
}

TEST(UdpSocket, ResolvesToTheFirstIPv4AddressOrToAny)
{
  // Only names answered on this machine: nothing is asked of a name server.
  const struct {
    const char* name;
    const char* address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"unit7.invalid", "0.0.0.0"},
      {"UNIT7.INVALID.", "0.0.0.0"},
      {"", "0.0.0.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TUdpSocket::ResolveName(c.name), c.address) << c.name;
}

// The port must be a whole decimal number from 1 to 65535, so "0", "65536" and "4001x" give
// EINVAL. The address needs all four parts and is not looked up, so "10.0.0" and even "localhost"
// are refused.
TEST(UdpSocket, DestinationMustBeADottedAddressAndAPort)
{
  const struct {
    const char* address;
    const char* port;
    int error;
  } cases[] = {
      {"127.0.0.1", "16385", 0},      {"0.0.0.0", "1", 0},
      {"127.0.0.1", "65535", 0},      {"127.0.0.1", "0", EINVAL},
      {"127.0.0.1", "65536", EINVAL}, {"127.0.0.1", "4001x", EINVAL},
      {"localhost", "16385", EINVAL}, {"10.0.0", "16385", EINVAL},
      {"", "16385", EINVAL},
  };
  for (const auto& c : cases) {
    // A new socket for each row keeps one row's error from showing up in the next.
    TUdpSocket socket;
    socket.SetDestination(c.address, c.port);
    EXPECT_EQ(socket.LastError(), c.error) << c.address << ":" << c.port;
  }
}

TEST(UdpSocket, SendsToTheDestinationAndReportsTheSender)
{
  TUdpSocket receiver;
  receiver.Bind("127.0.0.1", "0");
  TUdpSocket sender;
  sender.Bind("127.0.0.1", "0");
  sender.SetDestination("127.0.0.1", std::to_string(receiver.LocalPort()));
  // The explicit length of 10 (two raw bytes plus the eight of " payload") keeps the leading zero
  // byte, which would otherwise end the string at once.
  const std::string payload("\x00\xff payload", 10);
  sender.SendBuffer(payload.data(), static_cast<int>(payload.size()));
  ASSERT_EQ(sender.LastError(), 0);

  sockaddr_in from{};
  EXPECT_EQ(receiver.RecvPacket(1000, &from), payload);
  EXPECT_EQ(ntohs(from.sin_port), sender.LocalPort());
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(UdpSocket, SendingWithoutADestinationFails)
{
  TUdpSocket socket;
  socket.SendBuffer("x", 1);
  EXPECT_NE(socket.LastError(), 0);
  // Bind creates the socket but names no peer, so from here the error is specifically
  // EDESTADDRREQ; before it, any non-zero error will do.
  socket.Bind("127.0.0.1", "0");
  socket.SendBuffer("x", 1);
  EXPECT_EQ(socket.LastError(), EDESTADDRREQ);
}

TEST(UdpSocket, AdoptedReceiverSharesTheSocketAndNeverClosesIt)
{
  TUdpSocket owner;
  owner.Bind("127.0.0.1", "0");
  TUdpSocket peer;
  peer.SetDestination("127.0.0.1", std::to_string(owner.LocalPort()));
  {
    auto receiver = TUdpSocket::Adopt(owner.Handle());
    EXPECT_EQ(receiver->Handle(), owner.Handle());
    peer.SendBuffer("hello", 5);
    EXPECT_EQ(receiver->RecvPacket(1000), "hello");
    receiver->CloseSocket(); // only lets go
  }
  // F_GETFD gives -1 on a closed descriptor. By now the receiver has been both closed and
  // destroyed, so neither step may have closed the owner's socket.
  ASSERT_NE(fcntl(owner.Handle(), F_GETFD), -1);
  peer.SendBuffer("again", 5);
  EXPECT_EQ(owner.RecvPacket(1000), "again");
}

TEST(UdpSocket, ReceiveWaitsItsTimeOutWithOrWithoutASocket)
{
  TUdpSocket bound;
  bound.Bind("127.0.0.1", "0");
  TUdpSocket none;
  for (TUdpSocket* socket : {&bound, &none}) {
    const int64_t start = NowMs();
    EXPECT_EQ(socket->RecvPacket(30), "");
    const int64_t waited = NowMs() - start;
    EXPECT_GE(waited, 29); // a reader looping on it must not spin
    EXPECT_LT(waited, 1000);
    // An empty result could also be an empty datagram; the non-zero error is what marks the
    // time-out.
    EXPECT_NE(socket->LastError(), 0);
  }
}

} // namespace
} // namespace korlink
