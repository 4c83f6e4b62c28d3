// Every reply a caller gets is its own command's reply, or an error: on
// korvane-sim over a pty and over UDP, and on NIL, with an instrument that
// echoes late, corrupts an echo, or answers a command nobody reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "link_test_support.h"
#include "platform/Clock.h"
#include "serial_fixture.h"
#include "support/UdpPeer.h"

using namespace korlink;
using namespace std::chrono_literals;
using korlink::test::TStdoutCapture;

namespace {

const std::string Identity = "\rQM001003\r";

// A link opened without a handshake to an instrument that a test starts with
// its own simulator options, or a NIL link.
class TPeerLink {
public:
  virtual ~TPeerLink() = default;
  std::unique_ptr<TKorLink> Link;
};

class TPtyPeer : public TPeerLink {
public:
  explicit TPtyPeer(std::vector<std::string> args) : FSim(std::move(args))
  {
    Link = std::make_unique<TKorLink>(TKorLinkSpec("TTY:" + FSim.Slave()));
    Link->FSpec->FID = "-";
    EXPECT_TRUE(Link->Open());
  }

private:
  serialtest::TLockDir FLocks;
  test::TPtySim FSim;
};

class TUdpSimPeer : public TPeerLink {
public:
  explicit TUdpSimPeer(std::vector<std::string> args) : FSim(WithAddress(std::move(args)))
  {
    Link = std::make_unique<TKorLink>(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(FSim.Port()) + "::-"));
    EXPECT_TRUE(Link->Open());
  }

private:
  static std::vector<std::string> WithAddress(std::vector<std::string> args)
  {
    args.insert(args.begin(), {"--udp", "127.0.0.1:0"});
    return args;
  }
  test::TUdpSim FSim;
};

class TNilPeer : public TPeerLink {
public:
  TNilPeer()
  {
    Link = std::make_unique<TKorLink>(TKorLinkSpec("NIL:QM001003:SIMULATE:TALVENOR"));
    EXPECT_TRUE(Link->Open());
  }
};

struct TPeerKind {
  const char* Name;
  std::function<std::unique_ptr<TPeerLink>(std::vector<std::string>)> Make;
};

const TPeerKind Pty{"pty", [](std::vector<std::string> args) -> std::unique_ptr<TPeerLink> {
                      return std::make_unique<TPtyPeer>(std::move(args));
                    }};
const TPeerKind Udp{"udp", [](std::vector<std::string> args) -> std::unique_ptr<TPeerLink> {
                      return std::make_unique<TUdpSimPeer>(std::move(args));
                    }};
// NIL takes no simulator options: its instrument has no faults.
const TPeerKind Nil{"nil", [](std::vector<std::string>) -> std::unique_ptr<TPeerLink> {
                      return std::make_unique<TNilPeer>();
                    }};

class ReplyIntegrityTest : public serialtest::TSimTest {};

// Runs `call` on another thread; fails the test rather than hanging it.
template <class Call> auto Bounded(Call call)
{
  auto result = std::async(std::launch::async, call);
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << "the call hung";
  return result.get();
}

// Reads as the console does: asks what is available every `pollMs` and takes
// just that, until `want` bytes came or `giveUpMs` passed.
std::string Poll(TKorLink& link, std::size_t want, int pollMs, int64_t giveUpMs)
{
  std::string got;
  for (const int64_t end = NowMs() + giveUpMs; got.size() < want && NowMs() < end; SleepMs(pollMs))
    if (const int32_t available = link.Available(); available > 0)
      got += link.Receive(available, 0);
  return got;
}

} // namespace

// The instrument echoes the first byte, then pauses longer than the link
// waits: the rest of that echo and the answer come late, and must never be
// read as a reply.
TEST_F(ReplyIntegrityTest, ALateEchoIsNeverAReply)
{
  TPtyPeer peer({"--byte-delay-us", "150000"});
  TKorLink& link = *peer.Link;
  link.Command("x?", 0);
  EXPECT_EQ(Bounded([&] { return link.Receive(10, 0); }), "");
  EXPECT_EQ(FaultsText(link.TakeFaults()), "no echo within 100 ms (leTimeOut)");
  link.Command("?", 0);
  EXPECT_EQ(Bounded([&] { return link.Receive(10, 0); }), Identity)
      << "the next command gets its own reply, whole";
  EXPECT_EQ(FaultsText(link.TakeFaults()), "");
}

TEST_F(ReplyIntegrityTest, OpeningASlowInstrumentNeverTakesALateEchoForItsIdentity)
{
  serialtest::TLockDir locks;
  test::TPtySim sim({"--byte-delay-us", "250000"});
  for (const std::string pattern : {":115200:QM001003", ""}) {
    SCOPED_TRACE("TTY:<pty>" + pattern);
    std::string why;
    const auto link = TKorLink::Connect(TKorLinkSpec("TTY:" + sim.Slave() + pattern), &why);
    if (link) {
      EXPECT_EQ(link->FIdentity, "QM001003");
    } else {
      EXPECT_EQ(why.find("identity"), std::string::npos) << why;
    }
  }
}

// After a corrupted echo, a caller that polls as the console does and one
// that blocks in a read both get every reply to a later command.
TEST_F(ReplyIntegrityTest, AfterACorruptedEchoEveryLaterReplyArrives)
{
  for (const TPeerKind& kind : {Pty, Udp}) {
    for (const bool polling : {true, false}) {
      SCOPED_TRACE(std::string(kind.Name) + (polling ? ", polling" : ", blocking"));
      const auto peer = kind.Make({"--corrupt-echo", "1"}); // the echo of "Z"
      TKorLink& link = *peer->Link;
      link.Command("Z?", 0);
      if (polling) {
        EXPECT_EQ(Poll(link, 1, 100, 300), "") << "nothing of the failed command is a reply";
        link.Command("?", 0);
        EXPECT_EQ(Poll(link, Identity.size(), 100, 5000), Identity);
      } else {
        EXPECT_EQ(Bounded([&] { return link.Receive(10, 0); }), "");
        link.Command("?", 0);
        EXPECT_EQ(Bounded([&] { return link.Receive(10, 0); }), Identity);
      }
      EXPECT_EQ(FaultsText(link.TakeFaults()), "echo did not match (leProtocol)");
      link.Command("?", 0);
      EXPECT_EQ(Bounded([&] { return link.Receive(10, 0); }), Identity);
    }
  }
}

// A reply nobody read stays readable ahead of the next one, as any stream
// keeps unread input, and the next command is not failed for it.
TEST_F(ReplyIntegrityTest, AnUnreadReplyStaysReadableAndTheNextCommandGoesThrough)
{
  for (const TPeerKind& kind : {Nil, Pty, Udp}) {
    SCOPED_TRACE(kind.Name);
    const auto peer = kind.Make({});
    TKorLink& link = *peer->Link;
    // Each command waits until the one before has gone out: queued together
    // they would make one chunk, whose echo the identity's reply would split.
    link.Command("?", 0);
    EXPECT_EQ(Bounded([&] { return link.Receive(0, 0); }), "");
    link.Command("3c@5asp", 0); // stores 5a in register 3c and prints it
    EXPECT_EQ(Bounded([&] { return link.Receive(14, 0); }), Identity + "\r5a\r");
    EXPECT_EQ(FaultsText(link.TakeFaults()), "");

    // An over-long read fails; the next command still goes through, and
    // what is available can be read.
    link.Command("?", 0);
    EXPECT_EQ(Bounded([&] { return link.Receive(11, 0); }), "");
    link.Command("3c@6bsp", 0);
    EXPECT_EQ(Bounded([&] { return link.Receive(0, 0); }), "");
    std::string rest;
    for (const int64_t end = NowMs() + 5000; rest.size() < 4 && NowMs() < end; SleepMs(5))
      if (const int32_t available = link.Available(); available > static_cast<int32_t>(rest.size()))
        rest = Bounded([&] { return link.Receive(available, 0); });
    ASSERT_GE(rest.size(), 4u);
    EXPECT_EQ(rest.substr(rest.size() - 4), "\r6b\r");
    EXPECT_EQ(FaultsText(link.TakeFaults()), "");
  }
}

// Closing a link traces the abort of its teardown once, idle or with a chunk
// in flight, on every kind of link.
TEST_F(ReplyIntegrityTest, ClosingALinkTracesItsAbortOnce)
{
  const struct {
    const TPeerKind& Kind;
    std::vector<std::string> Args;
    const char* InFlight; // sent just before the close; null for an idle link
  } cases[] = {
      {Nil, {}, nullptr},
      {Pty, {}, nullptr},
      {Udp, {}, nullptr},
      {Pty, {"--byte-delay-us", "50000"}, "0123456789"},
      {Udp, {"--drop-first", "1"}, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Kind.Name) + (c.InFlight ? ", a chunk in flight" : ", idle"));
    auto peer = c.Kind.Make(c.Args);
    peer->Link->FTrace = trErrors;
    std::vector<std::string> lines;
    {
      TStdoutCapture capture;
      if (c.InFlight != nullptr)
        peer->Link->Command(c.InFlight, 0);
      Bounded([&] { peer->Link.reset(); });
      lines = capture.Finish();
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Raised: leAbort"), 1)
        << ::testing::PrintToString(lines);
  }
}

namespace {

// A transport that takes only the first byte of a chunk at once; the link
// thread's write of the rest blocks until the test lets it go. Records what
// went out, and when a write began while another was going.
class TSlowTailSock : public TKorSock {
public:
  using TKorSock::TKorSock;
  bool Open() override { return true; }
  void Write(std::string_view data) override
  {
    Began(data);
    std::unique_lock lock(FGuard);
    FTailWaiting = true;
    FChanged.notify_all();
    FChanged.wait_for(lock, 10s, [&] { return FTailLetGo; });
    FTailWaiting = false;
    FWriting = false;
  }
  std::size_t WriteNow(std::string_view data) override
  {
    Began(data.substr(0, 1));
    std::lock_guard guard(FGuard);
    FChunk = data;
    FWriting = false;
    return 1;
  }
  int32_t Available() override { return 0; }
  std::string Read(int32_t, int32_t) override { throw EKorLink(leTimeOut); }
  void Flush() override {}
  void Close() override {}

  // Waits until the link thread is writing the tail of the chunk in flight.
  bool WaitForTail()
  {
    std::unique_lock lock(FGuard);
    return FChanged.wait_for(lock, 10s, [&] { return FTailWaiting; });
  }
  // The echo of the chunk in flight comes, perhaps while its tail is going.
  void EchoNow()
  {
    std::string echo;
    {
      std::lock_guard guard(FGuard);
      echo = FChunk;
    }
    FLink.Echo().Receive(echo, [](std::string_view) {});
  }
  void LetTailGo()
  {
    std::lock_guard guard(FGuard);
    FTailLetGo = true;
    FChanged.notify_all();
  }
  std::vector<std::string> Written()
  {
    std::lock_guard guard(FGuard);
    return FWritten;
  }
  bool Overlapped()
  {
    std::lock_guard guard(FGuard);
    return FOverlapped;
  }

private:
  void Began(std::string_view data)
  {
    std::lock_guard guard(FGuard);
    FOverlapped = FOverlapped || FWriting;
    FWriting = true;
    FWritten.emplace_back(data);
  }

  std::mutex FGuard;
  std::condition_variable FChanged;
  std::string FChunk;
  std::vector<std::string> FWritten;
  bool FWriting = false, FOverlapped = false, FTailWaiting = false, FTailLetGo = false;
};

} // namespace

// A chunk whose echo settles while the link thread still writes its tail (on
// stale bytes, say) stays in flight until the tail is out: the next chunk's
// bytes never go out between.
TEST(ReplyIntegrity, TheNextChunkWaitsForTheTailOfTheOneBefore)
{
  TSlowTailSock* made = nullptr;
  TKorLink link(TKorLinkSpec("NIL:"), [&made](TKorLink& owner) {
    auto sock = std::make_shared<TSlowTailSock>(owner);
    made = sock.get();
    return sock;
  });
  TSlowTailSock& sock = *made;
  link.Command("AB", 0);
  ASSERT_TRUE(sock.WaitForTail());
  sock.EchoNow();
  link.Command("C", 0);
  EXPECT_EQ(sock.Written(), (std::vector<std::string>{"A", "B"})) << "the next chunk waits for the tail";
  sock.LetTailGo();
  for (const int64_t end = NowMs() + 10000; sock.Written().size() < 3 && NowMs() < end;)
    SleepMs(1);
  EXPECT_EQ(sock.Written(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(sock.Overlapped());
  sock.EchoNow(); // settles "C", so the link closes idle
}
