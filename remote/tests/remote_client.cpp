// A client of korlink serve in a process of its own, through the library's
// entry points, for tests of what one client leaves to the next. It runs the
// steps it is given in order on the first link of its probe file, and says
// on stdout what each found:
//
//   remote_client PROBE_FILE STEP...
//
//   open        opens the link, trying for up to 20 s while it is held:
//               "opened" or "not opened REASONS" (and exit status 1)
//   send=TEXT   queues TEXT and reads nothing
//   await       waits (up to 10 s) until reply bytes wait: "waiting N"
//   ask=TEXT    TEXT and its reply, as many bytes as are known to come for
//               it: "reply ESCAPED" or "no reply"
//   hold        "holding", then waits to be killed
//   rounds=N    N rounds of open, known questions, a question left unread,
//               close: "round I" after each, then
//               "rounds good=G wrong=W failed=F unopened=U"
//   asks=N      N known questions on the link opened, kept open whatever
//               its server does: "asks good=G wrong=W failed=F"
//
// The known questions: "?" (the simulated instrument's identity) and
// "00@XXp" (the accumulator's value XX, printed back).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "KorCon/KorLinkApi.h"

namespace {

using namespace korlink;
using Clock = std::chrono::steady_clock;

constexpr const char* Identity = "\rQM001003\r";
constexpr int32_t ReplyTimeoutMs = 2000;

void Say(const std::string& line)
{
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Escaped(const std::string& bytes)
{
  std::string shown;
  for (const unsigned char c : bytes) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// The reply `command` is known to get, or "" when none is known.
std::string Expected(const std::string& command)
{
  if (command == "?")
    return Identity;
  if (command.size() == 6 && command.compare(0, 3, "00@") == 0 && command.back() == 'p')
    return "\r" + command.substr(3, 2) + "\r";
  return {};
}

// The reply, or "" when it does not come whole.
std::string Ask(const std::string& command, std::size_t size)
{
  LinkCommand(0, command.c_str(), 0);
  std::string reply(size, '\0');
  return LinkReceive(0, reply.data(), static_cast<int32_t>(size), ReplyTimeoutMs) ? reply : std::string();
}

std::string Reasons;

bool Open(int waitMs)
{
  const Clock::time_point start = Clock::now();
  for (;;) {
    Reasons.clear();
    LinkCloseAll();
    if (LinkScan(1) == 1)
      return true;
    if (Clock::now() - start > std::chrono::milliseconds(waitMs))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct TRounds {
  int Good = 0, Wrong = 0, Failed = 0, Unopened = 0;
};

void Round(int round, TRounds& counts)
{
  if (!Open(5000)) {
    ++counts.Unopened;
    return;
  }
  char value[8];
  std::snprintf(value, sizeof value, "%02x", (round * 37 + static_cast<int>(::getpid())) & 0xFF);
  for (const std::string& command : {std::string("?"), "00@" + std::string(value) + "p"}) {
    const std::string expected = Expected(command);
    const std::string reply = Ask(command, expected.size());
    if (reply.empty())
      ++counts.Failed;
    else if (reply == expected)
      ++counts.Good;
    else
      ++counts.Wrong;
  }
  // Left for the next holder, which must never read it as its own.
  std::snprintf(value, sizeof value, "%02x", (round * 11 + 0x80) & 0xFF);
  LinkCommand(0, ("00@" + std::string(value) + "p").c_str(), 0);
  const Clock::time_point sent = Clock::now();
  if (round % 2 == 0)
    while (LinkAvailable(0) == 0 && Clock::now() - sent < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LinkCloseAll();
}

int Run(int argc, char** argv)
{
  LinkSetScanReport([](const korlink::TScanReport& report) { Reasons += report.Reason + " "; });
  LinkInit();
  if (!LinkLoadProbe(argv[1])) {
    Say("no probe file " + std::string(argv[1]));
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string argument = step.substr(step.find('=') + 1);
    if (step == "open") {
      if (!Open(20000)) {
        Say("not opened " + Reasons);
        return 1;
      }
      Say("opened");
    } else if (step.rfind("send=", 0) == 0) {
      LinkCommand(0, argument.c_str(), 0);
    } else if (step == "await") {
      const Clock::time_point start = Clock::now();
      while (LinkAvailable(0) == 0 && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Say("waiting " + std::to_string(LinkAvailable(0)));
    } else if (step.rfind("ask=", 0) == 0) {
      const std::string expected = Expected(argument);
      const std::string reply = Ask(argument, expected.empty() ? 1 : expected.size());
      Say(reply.empty() ? "no reply" : "reply " + Escaped(reply));
    } else if (step == "hold") {
      Say("holding");
      for (;;)
        ::pause();
    } else if (step.rfind("asks=", 0) == 0) {
      TRounds counts;
      for (int n = 0; n < std::stoi(argument); ++n) {
        char value[8];
        std::snprintf(value, sizeof value, "%02x", (n * 13 + static_cast<int>(::getpid())) & 0xFF);
        const std::string command = n % 2 == 0 ? std::string("?") : "00@" + std::string(value) + "p";
        const std::string expected = Expected(command);
        std::string reply;
        try {
          reply = Ask(command, expected.size());
        } catch (const std::exception&) {
          // A link its server broke refuses commands: no reply.
        }
        if (reply.empty())
          ++counts.Failed;
        else if (reply == expected)
          ++counts.Good;
        else
          ++counts.Wrong;
        (void)LinkFault(0);
      }
      Say("asks good=" + std::to_string(counts.Good) + " wrong=" + std::to_string(counts.Wrong) +
          " failed=" + std::to_string(counts.Failed));
    } else if (step.rfind("rounds=", 0) == 0) {
      TRounds counts;
      for (int round = 0; round < std::stoi(argument); ++round) {
        Round(round, counts);
        Say("round " + std::to_string(round));
      }
      Say("rounds good=" + std::to_string(counts.Good) + " wrong=" + std::to_string(counts.Wrong) +
          " failed=" + std::to_string(counts.Failed) + " unopened=" + std::to_string(counts.Unopened));
    } else {
      Say("unknown step " + step);
      return 2;
    }
  }
  LinkDone();
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: remote_client PROBE_FILE STEP...\n");
    return 2;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Say(std::string("failed: ") + e.what());
    return 1;
  }
}
