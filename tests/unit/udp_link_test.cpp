// UDP links against instruments played by raw sockets on loopback: the
// datagram reader's filters, the command datagrams, opening and resolving,
// a flood of datagrams the link must ignore, and a peer that never answers.
#include "KorSpec/KorLinkSpec.h"
#include "KorVirtual/KorVM.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"
#include "support/ErrorCode.h"
#include "support/UdpPeer.h"
#include "transport/KorSockUDP.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korlink {
namespace {

using test::Hex4;
using TPeer = test::TUdpPeer;

// A reply datagram: tag high, tag low, spare, sequence, payload.
std::string ReplyDatagram(unsigned tagHigh, unsigned tagLow, unsigned sequence, const std::string& payload)
{
  std::string datagram{static_cast<char>(tagHigh), static_cast<char>(tagLow), '\0',
                       static_cast<char>(sequence)};
  return datagram + payload;
}

std::string ReplyDatagram(uint16_t tag, unsigned sequence, const std::string& payload)
{
  return ReplyDatagram(tag >> 8u, tag & 0xFFu, sequence, payload);
}

// "UDP:127.0.0.1:PPPP:TTTT:-": no handshake, so opening sends nothing.
std::unique_ptr<TKorLink> OpenQuietLink(uint16_t port, uint16_t tag = 0,
                                        const std::string& host = "127.0.0.1")
{
  const TKorLinkSpec spec("UDP:" + host + ":" + Hex4(port) + ":" + (tag != 0 ? Hex4(tag) : "") + ":-");
  auto link = std::make_unique<TKorLink>(spec);
  EXPECT_TRUE(link->Open()) << spec.FullText();
  return link;
}

TKorSockUDP& Udp(TKorLink& link)
{
  return dynamic_cast<TKorSockUDP&>(*link.FSock);
}

// The port the link sends from, as the instrument learns it: from the first
// datagram (the operating system picks the port when the link first sends).
uint16_t FirstContact(TKorLink& link, const TPeer& instrument)
{
  link.FSock->Write("hello");
  uint16_t from = 0;
  EXPECT_EQ(instrument.Receive(1000, &from).substr(1), "hello");
  return from;
}

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct TSent {
  bool Stranger; // from another port of the instrument's address
  std::string Bytes;
};

TSent FromInstrument(std::string bytes)
{
  return {false, std::move(bytes)};
}

std::string Pattern(std::size_t size)
{
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7);
  return bytes;
}

TEST(UdpReader, TakesOnlyNewTaggedDatagramsFromTheInstrument)
{
  const uint16_t tag = 0x1234;
  const struct {
    const char* name;
    uint16_t tag;
    std::vector<TSent> sent;
    std::string taken;
    std::vector<std::string> trace;
  } cases[] = {
      {"without a tag a 5-byte datagram gives its last byte",
       0,
       {FromInstrument(ReplyDatagram(0xAB, 0xCD, 7, "x"))},
       "x",
       {}},
      {"a 4-byte datagram is silence, not a sequence",
       0,
       {FromInstrument(std::string("\0\0\0\x09", 4)), FromInstrument(ReplyDatagram(0, 9, "y"))},
       "y",
       {}},
      {"a repeated sequence is dropped",
       0,
       {FromInstrument(ReplyDatagram(0, 3, "a")), FromInstrument(ReplyDatagram(0, 3, "b"))},
       "a",
       {"Duplicate: 3"}},
      {"copies apart are both taken",
       0,
       {FromInstrument(ReplyDatagram(0, 3, "a")), FromInstrument(ReplyDatagram(0, 4, "b")),
        FromInstrument(ReplyDatagram(0, 3, "a"))},
       "aba",
       {}},
      {"the first datagram is taken whatever its sequence",
       0,
       {FromInstrument(ReplyDatagram(0, 255, "z")), FromInstrument(ReplyDatagram(0, 255, "z"))},
       "z",
       {"Duplicate: 255"}},
      {"only the link's tag is taken",
       tag,
       {FromInstrument(ReplyDatagram(0x12, 0x34, 1, "ok")),
        FromInstrument(ReplyDatagram(0x12, 0x35, 2, "no")),
        FromInstrument(ReplyDatagram(0x13, 0x34, 3, "no"))},
       "ok",
       {"Mismatch: Cmd \x12/\x12 Data 5/4", "Mismatch: Cmd \x13/\x12 Data 4/4"}},
      {"a foreign tag leaves the duplicate check alone",
       tag,
       {FromInstrument(ReplyDatagram(tag, 5, "a")), FromInstrument(ReplyDatagram('A', 'B', 6, "z")),
        FromInstrument(ReplyDatagram(tag, 5, "a"))},
       "a",
       {"Mismatch: Cmd A/\x12 Data B/4", "Duplicate: 5"}},
      {"the instrument may answer from another of its ports; tag and sequence still apply",
       tag,
       {{true, ReplyDatagram(tag, 1, "a")},
        FromInstrument(ReplyDatagram(tag, 1, "a")),
        FromInstrument(ReplyDatagram(tag, 2, "b")),
        {true, ReplyDatagram(0x4321, 3, "no")}},
       "ab",
       {"Duplicate: 1", "Mismatch: Cmd C/\x12 Data !/4"}},
      {"a long payload of any bytes is taken whole",
       0,
       {FromInstrument(ReplyDatagram(0, 1, Pattern(1400)))},
       Pattern(1400),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPeer instrument;
    const TPeer stranger;
    auto link = OpenQuietLink(instrument.Port(), c.tag);
    const uint16_t linkPort = FirstContact(*link, instrument);
    link->FSock->Read(0, 0); // starts the reader
    link->FTrace = trErrors;
    testing::internal::CaptureStdout();
    for (const TSent& sent : c.sent)
      (sent.Stranger ? stranger : instrument).SendTo(linkPort, sent.Bytes);
    // A last datagram shows that everything before it has been looked at.
    instrument.SendTo(linkPort, ReplyDatagram(c.tag, 200, "#"));
    std::string taken;
    try {
      taken = link->FSock->Read(static_cast<int32_t>(c.taken.size() + 1), 1000);
    } catch (const EKorLink& e) {
      ADD_FAILURE() << "read failed: " << e.what();
    }
    link->FTrace = 0;
    EXPECT_EQ(Lines(testing::internal::GetCapturedStdout()), c.trace);
    EXPECT_EQ(taken, c.taken + "#");
  }
}

// Until the link's socket holds no datagram (FIONREAD gives the size of the
// next one, and none of the datagrams sent here is empty), or a generous bound
// passes.
void WaitDrained(int fd)
{
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    int next = 0;
    if (ioctl(fd, FIONREAD, &next) != 0 || next == 0)
      return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ADD_FAILURE() << "the link's socket did not drain";
}

// A reply as long as the reply capacity is read whole; one byte more, and the
// read fails and the link's faults say how much was lost, rather than a reply
// with a hole being handed out.
TEST(UdpReader, AReplyTheQueueHoldsIsReadWholeAndOneItDoesNotIsAFault)
{
  constexpr int32_t capacity = TKorLink::DefaultReplyCapacity;
  const struct {
    int32_t sent;
    std::string faults;
  } cases[] = {
      {capacity, ""},
      {capacity + 1, "1 reply bytes lost: more came than the reply queue holds (131072 bytes) (leIllegal)"},
      {150000, "18928 reply bytes lost: more came than the reply queue holds (131072 bytes) (leIllegal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const TPeer instrument;
    auto link = OpenQuietLink(instrument.Port());
    const uint16_t linkPort = FirstContact(*link, instrument);
    link->FSock->Read(0, 0); // starts the reader
    const int fd = Udp(*link).Handle();
    std::string reply;
    for (int32_t i = 0; static_cast<int32_t>(reply.size()) < c.sent; ++i)
      reply += static_cast<char>('A' + i % 26 + (i / 1000) % 3);
    for (unsigned at = 0, sequence = 0; at < reply.size(); at += 1000, ++sequence) {
      instrument.SendTo(linkPort, ReplyDatagram(0, sequence & 0xFF, reply.substr(at, 1000)));
      if (sequence % 16 == 15)
        WaitDrained(fd);
    }
    WaitDrained(fd);
    instrument.SendTo(linkPort, std::string(4, '\0')); // one more pass, so the last put is done
    WaitDrained(fd);
    EXPECT_EQ(link->Available(), capacity);
    if (c.faults.empty()) {
      EXPECT_EQ(link->Reply(capacity, 100), reply);
    } else {
      EXPECT_EQ(test::CodeOf([&] { link->Reply(capacity, 100); }), leIllegal);
      EXPECT_EQ(link->Available(), 0) << "what had a hole is gone";
    }
    EXPECT_EQ(FaultsText(link->TakeFaults()), c.faults);
  }
}

TEST(UdpReader, DatagramsItDropsDoNotHoldOffATimeOut)
{
  const TPeer instrument;
  const TPeer stranger;
  auto link = OpenQuietLink(instrument.Port(), 0x1234);
  const uint16_t linkPort = FirstContact(*link, instrument);
  // A backlog of datagrams to drop, then a reply, all waiting before the
  // reader starts: it must notice the passed deadline among the dropped ones
  // instead of running on to the reply.
  const int fd = Udp(*link).Handle();
  const int room = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  for (int i = 0; i < 4000; ++i) {
    instrument.SendTo(linkPort, ReplyDatagram(0x4321, 2, "foreign"));
    stranger.SendTo(linkPort, std::string("\x12\x34\0\3", 4)); // too short to carry a byte
  }
  instrument.SendTo(linkPort, ReplyDatagram(0x1234, 1, "x"));
  try {
    link->FSock->Read(1, 1);
    ADD_FAILURE() << "the reply came before the deadline was looked at";
  } catch (const EKorLink& e) {
    EXPECT_EQ(e.Code(), leTimeOut);
  }
}

struct TCommandDatagram {
  unsigned Sequence;
  std::string Payload;
};

std::vector<TCommandDatagram> ReceiveCommand(const TPeer& instrument, std::size_t bytes)
{
  std::vector<TCommandDatagram> datagrams;
  for (std::size_t got = 0; got < bytes;) {
    const std::string datagram = instrument.Receive(1000);
    if (datagram.empty())
      break;
    datagrams.push_back({static_cast<uint8_t>(datagram[0]), datagram.substr(1)});
    got += datagram.size() - 1;
  }
  return datagrams;
}

TEST(UdpTransport, CutsWritesIntoSequencedDatagramsOfAtMost64Bytes)
{
  const TPeer instrument;
  auto link = OpenQuietLink(instrument.Port());
  const struct {
    std::size_t size;
    std::vector<std::size_t> datagrams; // lengths, sequence byte included
  } cases[] = {{1, {2}}, {64, {65}}, {65, {65, 2}}, {129, {65, 65, 2}}, {0, {}}};
  unsigned sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Pattern(c.size);
    link->FSock->Write(data);
    std::string joined;
    std::vector<std::size_t> lengths;
    for (const TCommandDatagram& d : ReceiveCommand(instrument, c.size)) {
      EXPECT_EQ(d.Sequence, sequence++ & 255u);
      lengths.push_back(d.Payload.size() + 1);
      joined += d.Payload;
    }
    EXPECT_EQ(lengths, c.datagrams);
    EXPECT_EQ(joined, data);
  }
  EXPECT_EQ(instrument.Receive(50), ""); // an empty write sent nothing
}

TEST(UdpTransport, SequenceWrapsAndRunsOnAcrossCloseAndOpen)
{
  const TPeer instrument;
  auto link = OpenQuietLink(instrument.Port());
  for (unsigned i = 0; i < 300; ++i) {
    if (i == 200) {
      link->Close();
      ASSERT_TRUE(link->Open());
    }
    link->FSock->Write("x");
    const std::string datagram = instrument.Receive(1000);
    ASSERT_EQ(datagram.size(), 2u) << i;
    EXPECT_EQ(static_cast<uint8_t>(datagram[0]), i & 255u) << i;
  }
}

TEST(UdpTransport, HostNameIsResolvedAtTheFirstOpenOnly)
{
  const TPeer first("127.0.0.1");
  auto link = OpenQuietLink(first.Port(), 0, "localhost");
  EXPECT_EQ(link->FSpec->FAddress, "127.0.0.1");
  EXPECT_EQ(link->Name(), "UDP:localhost:" + Hex4(first.Port()) + "::-");
  link->FSock->Write("a");
  EXPECT_EQ(first.Receive(1000).substr(1), "a");

  // An address already known is used as it is: nothing looks the name up again.
  const TPeer second("127.0.0.2", first.Port());
  link->FSpec->SetAddress("127.0.0.2");
  link->Close();
  ASSERT_TRUE(link->Open());
  EXPECT_EQ(link->FSpec->FAddress, "127.0.0.2");
  link->FSock->Write("b");
  EXPECT_EQ(second.Receive(1000).substr(1), "b");
}

TEST(UdpTransport, OpeningNeedsNoAnswerFromTheNetwork)
{
  // Opening only prepares the socket; none of these links sends a byte here.
  const struct {
    const char* line;
    const char* address;
    int ttl; // -1: not examined
  } cases[] = {
      {"UDP:unit7.invalid:::-", "0.0.0.0", -1},
      {"UDP:MULTICAST:::-", "230.10.10.10", 1},
      {"UDP:MULTICAST:4002::-", "230.10.10.10", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TKorLink link{TKorLinkSpec(c.line)};
    ASSERT_TRUE(link.Open());
    EXPECT_EQ(link.FSpec->FAddress, c.address);
    EXPECT_GE(Udp(link).Handle(), 0);
    if (c.ttl >= 0) {
      EXPECT_NE(Udp(link).LocalPort(), 0);
      int ttl = -1;
      socklen_t size = sizeof ttl;
      getsockopt(Udp(link).Handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size);
      EXPECT_EQ(ttl, c.ttl);
    }
  }
}

TEST(UdpTransport, AnUnusableDestinationDoesNotOpen)
{
  TKorLink link{TKorLinkSpec("UDP:127.0.0.1:0000::-")};
  EXPECT_FALSE(link.Open());
}

// An instrument that answers every command datagram with one tagged reply and
// then floods the link with datagrams it must ignore: repeats of that reply,
// the reply under another tag, and 4-byte datagrams. Each burst is let drain before the next, so the
// operating system drops none of them and every one reaches the reader.
class TFloodingInstrument {
public:
  TFloodingInstrument(uint16_t tag, int junkPerReply)
      : FTag(tag), FJunkPerReply(junkPerReply), FDevice(TKorVM::CreateDevice("QM001003"))
  {
  }
  ~TFloodingInstrument()
  {
    FStop = true;
    if (FThread.joinable())
      FThread.join();
  }
  uint16_t Port() const { return FSocket.Port(); }
  void Start(int linkFd)
  {
    FThread = std::thread([this, linkFd] { Serve(linkFd); });
  }
  int64_t JunkSent() const { return FJunkSent; }
  bool Idle() const { return FIdle; }

private:
  void Serve(int linkFd)
  {
    unsigned sequence = 0;
    while (!FStop) {
      uint16_t linkPort = 0;
      const std::string command = FSocket.Receive(20, &linkPort);
      if (command.size() < 2) {
        FIdle = true;
        continue;
      }
      FIdle = false;
      FDevice->Process(std::string_view(command).substr(1));
      const std::string reply = ReplyDatagram(FTag, sequence, FDevice->ReadOutput(0));
      FSocket.SendTo(linkPort, reply);
      const std::string junk[] = {
          reply,
          ReplyDatagram(FTag ^ 0xFFFFu, sequence + 1, "FOREIGN"),
          std::string("\x12\x34\x00\x77", 4),
      };
      ++sequence;
      for (int sent = 0; sent < FJunkPerReply && !FStop;) {
        for (int i = 0; i < 64 && sent < FJunkPerReply; ++i, ++sent, ++FJunkSent)
          FSocket.SendTo(linkPort, junk[i % 3]);
        WaitDrained(linkFd);
      }
    }
  }
  const uint16_t FTag;
  const int FJunkPerReply;
  std::unique_ptr<TKorVM> FDevice;
  const TPeer FSocket;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FIdle{false};
  std::atomic<int64_t> FJunkSent{0};
  std::thread FThread;
};

TEST(UdpLink, AFloodOfDatagramsToIgnoreLeavesACommandUndisturbed)
{
  const uint16_t tag = 0x1234;
  // Eleven command datagrams (ten of 64 bytes, then "?"), each followed by
  // its share of 100 000 datagrams to ignore.
  TFloodingInstrument instrument(tag, 100000 / 11 + 1);
  auto link = OpenQuietLink(instrument.Port(), tag);
  instrument.Start(Udp(*link).Handle());

  link->Command(std::string(640, '0') + "?", 0);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
  for (int64_t end = NowMs() + 60000; !instrument.Idle() && NowMs() < end;)
    SleepMs(10);
  EXPECT_GE(instrument.JunkSent(), 100000);
  EXPECT_EQ(link->Available(), 0);
  // The link still talks afterwards.
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
}

// An instrument reached at one address that answers from another, as one with
// several interfaces does: the link takes its replies by tag and sequence,
// whoever sends them.
TEST(UdpLink, AnInstrumentAnsweringFromAnotherAddressOpensAndAnswers)
{
  const TPeer listening("127.0.0.2");
  const TPeer answering("127.0.0.1");
  std::atomic<bool> stop{false};
  std::thread instrument([&] {
    auto device = TKorVM::CreateDevice("QM001003");
    for (unsigned sequence = 0; !stop;) {
      uint16_t linkPort = 0;
      const std::string command = listening.Receive(20, &linkPort);
      if (command.size() < 2)
        continue;
      device->Process(std::string_view(command).substr(1));
      answering.SendTo(linkPort, ReplyDatagram(0, sequence++, device->ReadOutput(0)));
    }
  });
  auto link = TKorLink::Connect(TKorLinkSpec("UDP:127.0.0.2:" + Hex4(listening.Port())));
  ASSERT_NE(link, nullptr);
  link->Command("?", 0);
  EXPECT_EQ(link->Receive(10, 0), "\rQM001003\r");
  link.reset();
  stop = true;
  instrument.join();
}

TEST(UdpLink, ASilentPeerFailsTheOpeningAfterItsTimeOuts)
{
  const TPeer silent;
  const TKorLinkSpec spec("UDP:127.0.0.1:" + Hex4(silent.Port()));
  const int64_t start = NowMs();
  EXPECT_EQ(TKorLink::Connect(spec), nullptr);
  const int64_t took = NowMs() - start;
  // Two echo time-outs of 2 s ("!" and "?"), a 2.1 s identity read and two
  // 0.2 s drains.
  EXPECT_GE(took, 6000);
  EXPECT_LT(took, 30000);
  EXPECT_NE(silent.Receive(0), ""); // the handshake was tried
}

TEST(UdpLink, DestroyingALinkThatWaitsForAnEchoDoesNotWaitForTheEchoTimeOut)
{
  const TPeer silent;
  auto link = OpenQuietLink(silent.Port());
  link->Command("x", 0);
  EXPECT_EQ(silent.Receive(1000).substr(1), "x"); // the link thread now waits for the echo
  const int64_t start = NowMs();
  link.reset();
  // The echo time-out is 2000 ms; ending the wait at once is the point.
  EXPECT_LT(NowMs() - start, 1500);
}

} // namespace
} // namespace korlink
