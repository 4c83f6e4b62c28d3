// Several threads on one simulated link at once: writers queue commands side
// by side (one of them longer than the command queue), a reader asks for
// replies, and a poller keeps asking how many reply bytes wait. Replies must
// come complete and in order, and the link must stop cleanly.
//
// An instrument answers in the order it was asked and a reply is only known
// complete by its length, so a reply has to be read before anything else is
// issued: the reader's exchanges exclude the writers (a shared lock for the
// writers, an exclusive one for the reader), while the writers queue freely
// among themselves.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/HexByte.h"
#include "unit/link_test_support.h"

namespace korlink::test {
namespace {

using namespace std::chrono_literals;

constexpr int Writers = 3;
constexpr int CommandsPerWriter = 200;
constexpr int Exchanges = 300;

// Ends the process if the test stops making progress, instead of hanging the suite.
class TWatchdog {
public:
  explicit TWatchdog(std::chrono::seconds limit)
      : FThread([this, limit] {
          std::unique_lock lock(FGuard);
          if (!FDone.wait_for(lock, limit, [this] { return FStopped; })) {
            std::fprintf(stderr, "link stress test: no progress, probably a deadlock\n");
            std::abort();
          }
        })
  {
  }
  ~TWatchdog()
  {
    {
      std::lock_guard lock(FGuard);
      FStopped = true;
    }
    FDone.notify_all();
    FThread.join();
  }

private:
  std::mutex FGuard;
  std::condition_variable FDone;
  bool FStopped = false;
  std::thread FThread;
};

// Stores `value` in register 0x20 + writer; "!" ends the chunk.
std::string StoreCommand(int writer, int value)
{
  return "[" + HexByte(static_cast<uint8_t>(0x20 + writer)) + "]@[" + HexByte(static_cast<uint8_t>(value)) +
         "]s!";
}

class TProblems {
public:
  void Add(std::string text)
  {
    std::lock_guard lock(FGuard);
    FList.push_back(std::move(text));
  }
  std::vector<std::string> List()
  {
    std::lock_guard lock(FGuard);
    return FList;
  }

private:
  std::mutex FGuard;
  std::vector<std::string> FList;
};

TEST(LinkStress, WritersReaderAndPollerShareOneSimulatedLink)
{
  TWatchdog watchdog(240s);
  auto link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  ASSERT_NE(link, nullptr);
  link->FTrace = trErrors;

  std::shared_mutex exchange;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  TProblems problems;
  std::array<int, Writers> lastSeen{};
  lastSeen.fill(-1);

  std::vector<std::string> trace;
  {
    TStdoutCapture capture;
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < CommandsPerWriter; ++i) {
          std::shared_lock lock(exchange);
          if (w == 0 && i % 100 == 50) {
            // Longer than the command queue: it is put while the link drains it.
            std::string longCommand;
            while (longCommand.size() <= TKorLink::CommandCapacity + 4000)
              longCommand += StoreCommand(w, i);
            link->Command(longCommand, 0);
          } else {
            link->Command(StoreCommand(w, i), 0);
          }
        }
      });
    std::thread poller([&] {
      while (!stop) {
        const int32_t waiting = link->Available();
        if (waiting < 0 || waiting > 300)
          problems.Add("Available gave " + std::to_string(waiting));
        ++polls;
      }
    });
    std::thread reader([&] {
      for (int n = 0; n < Exchanges; ++n) {
        std::unique_lock lock(exchange);
        if (n % 4 == 3) {
          link->Command("?", 0);
          const std::string reply = link->Receive(10, 0);
          if (reply != "\rQM001003\r")
            problems.Add("identity reply [" + reply + "]");
          continue;
        }
        const int w = n % Writers;
        link->Command("[" + HexByte(static_cast<uint8_t>(0x20 + w)) + "]@p", 0);
        const std::string reply = link->Receive(4, 0);
        if (reply.size() != 4 || reply[0] != '\r' || reply[3] != '\r') {
          problems.Add("register reply [" + reply + "]");
          continue;
        }
        const int value = std::stoi(reply.substr(1, 2), nullptr, 16);
        if (value < lastSeen[w])
          problems.Add("register of writer " + std::to_string(w) + " went back from " +
                       std::to_string(lastSeen[w]) + " to " + std::to_string(value));
        lastSeen[w] = value;
      }
    });
    for (auto& t : writers)
      t.join();
    reader.join();
    for (int w = 0; w < Writers; ++w) {
      link->Command("[" + HexByte(static_cast<uint8_t>(0x20 + w)) + "]@p", 0);
      const std::string reply = link->Receive(4, 0);
      if (reply != "\r" + HexByte(static_cast<uint8_t>(CommandsPerWriter - 1)) + "\r")
        problems.Add("final register of writer " + std::to_string(w) + " [" + reply + "]");
    }
    stop = true;
    poller.join();
    trace = capture.Finish();
  }
  EXPECT_EQ(problems.List(), std::vector<std::string>{});
  // A wake-up that finds the queue empty is reported as a ping and is
  // harmless; anything else is an error of the link thread.
  std::erase(trace, " Issue: Timeout Ping");
  EXPECT_EQ(trace, std::vector<std::string>{}) << "the link thread met an error";
  EXPECT_GT(polls, 0);

  // Destroyed with commands still queued: the thread stops and nothing leaks.
  link->FTrace = 0;
  for (int i = 0; i < 100; ++i)
    link->Command(StoreCommand(0, i), 0);
  link.reset();
}

} // namespace
} // namespace korlink::test
