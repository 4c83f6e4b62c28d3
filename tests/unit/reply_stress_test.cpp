// Threads sharing links to faulty instruments at once: a sound one on a pty
// and over UDP, slow lines whose bytes come near the silence limit, corrupted
// echoes, and an instrument that hangs up. Reads may fail; a read that
// succeeds must return exactly its own command's reply, never a byte of
// another exchange. Every reply is known in advance: "?" answers with the
// identity, and a register store-and-print with the digits just stored.
//
// Runs for a few seconds; KORLINK_STRESS_SECONDS makes it run longer, and it
// prints its counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "platform/Clock.h"
#include "platform/HexByte.h"
#include "serial_fixture.h"
#include "support/UdpPeer.h"

using namespace korlink;

namespace {

constexpr int ThreadsPerLink = 2;

int64_t RunMs()
{
  const char* text = std::getenv("KORLINK_STRESS_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return seconds > 0 ? seconds * 1000 : 4000;
}

struct TCounts {
  std::atomic<int64_t> Exchanges{0}, Good{0}, Failed{0}, Wrong{0};
};

// One instrument and the link to it, shared by several threads; an exchange
// (a command and the read of its reply) holds the link for itself, since an
// instrument answers in the order it was asked.
struct TSharedLink {
  std::string Name;
  std::unique_ptr<test::TPtySim> Pty;
  std::unique_ptr<test::TUdpSim> Udp;
  std::unique_ptr<TKorLink> Link;
  std::mutex Exchange;
  TCounts Counts;
  std::map<std::string, int64_t> Faults; // the link's words for its failures; under Exchange
};

std::unique_ptr<TSharedLink> PtyLink(const std::string& name, std::vector<std::string> args)
{
  auto shared = std::make_unique<TSharedLink>();
  shared->Name = name;
  shared->Pty = std::make_unique<test::TPtySim>(std::move(args));
  shared->Link = std::make_unique<TKorLink>(TKorLinkSpec("TTY:" + shared->Pty->Slave()));
  shared->Link->FSpec->FID = "-";
  EXPECT_TRUE(shared->Link->Open()) << name;
  return shared;
}

std::unique_ptr<TSharedLink> UdpLink(const std::string& name, std::vector<std::string> args)
{
  auto shared = std::make_unique<TSharedLink>();
  shared->Name = name;
  args.insert(args.begin(), {"--udp", "127.0.0.1:0"});
  shared->Udp = std::make_unique<test::TUdpSim>(std::move(args));
  shared->Link =
      std::make_unique<TKorLink>(TKorLinkSpec("UDP:127.0.0.1:" + test::Hex4(shared->Udp->Port()) + "::-"));
  EXPECT_TRUE(shared->Link->Open()) << name;
  return shared;
}

// One exchange with a reply known in advance, counted; `wrong` describes it
// when a read returned anything but that reply.
void Exchange(TSharedLink& shared, int thread, int n, std::string& wrong)
{
  std::string command = "?";
  std::string expected = "\rQM001003\r";
  if (n % 3 != 0) {
    // Each thread its own register; the value changes with every exchange.
    const std::string value = HexByte(static_cast<uint8_t>(n * 7 + thread * 101));
    command = HexByte(static_cast<uint8_t>(0x30 + thread)) + "@" + value + "sp";
    expected = "\r" + value + "\r";
  }
  std::lock_guard lock(shared.Exchange);
  ++shared.Counts.Exchanges;
  try {
    shared.Link->Command(command, 0);
  } catch (const EKorLink&) {
    ++shared.Counts.Failed; // refused by a link whose thread stopped
    return;
  }
  const std::string reply = shared.Link->Receive(static_cast<int32_t>(expected.size()), 1000);
  if (reply.empty()) {
    ++shared.Counts.Failed;
    // Taken as a caller would, so the words do not pile up.
    ++shared.Faults[FaultsText(shared.Link->TakeFaults())];
  } else if (reply == expected) {
    ++shared.Counts.Good;
  } else {
    ++shared.Counts.Wrong;
    wrong = command + " got [" + reply + "]";
  }
}

} // namespace

class ReplyStressTest : public serialtest::TSimTest {};

TEST_F(ReplyStressTest, NoSuccessfulReadEverReturnsAnotherExchangesBytes)
{
  serialtest::TLockDir locks;
  std::vector<std::unique_ptr<TSharedLink>> links;
  links.push_back(PtyLink("pty", {}));
  links.push_back(UdpLink("udp", {}));
  links.push_back(PtyLink("pty, 80 ms a byte", {"--byte-delay-us", "80000"}));
  links.push_back(PtyLink("pty, 120 ms a byte", {"--byte-delay-us", "120000"}));
  links.push_back(PtyLink("pty, corrupted echo", {"--corrupt-echo", "40"}));
  links.push_back(UdpLink("udp, corrupted echo", {"--corrupt-echo", "40"}));
  links.push_back(PtyLink("pty, hangs up", {"--exit-after", "300"}));

  const int64_t end = NowMs() + RunMs();
  std::mutex wrongGuard;
  std::vector<std::string> wrongs;
  std::vector<std::thread> threads;
  for (auto& shared : links)
    for (int t = 0; t < ThreadsPerLink; ++t)
      threads.emplace_back([&, t, link = shared.get()] {
        for (int n = 0; NowMs() < end && n < 1000000; ++n) {
          std::string wrong;
          Exchange(*link, t, n, wrong);
          if (!wrong.empty()) {
            std::lock_guard guard(wrongGuard);
            wrongs.push_back(link->Name + ": " + wrong);
          }
        }
      });
  for (std::thread& thread : threads)
    thread.join();

  for (const auto& shared : links) {
    const TCounts& c = shared->Counts;
    std::printf("%-22s exchanges %6lld  good %6lld  failed %6lld  wrong %lld\n", shared->Name.c_str(),
                static_cast<long long>(c.Exchanges.load()), static_cast<long long>(c.Good.load()),
                static_cast<long long>(c.Failed.load()), static_cast<long long>(c.Wrong.load()));
    for (const auto& [words, count] : shared->Faults)
      std::printf("    %6lld x %s\n", static_cast<long long>(count),
                  words.empty() ? "(no fault: the read timed out)" : words.c_str());
  }
  EXPECT_EQ(wrongs, std::vector<std::string>{});
  EXPECT_GT(links[0]->Counts.Good.load(), 0);
  EXPECT_GT(links[1]->Counts.Good.load(), 0);
}
