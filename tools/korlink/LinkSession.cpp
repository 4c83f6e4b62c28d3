#include "LinkSession.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Commands.h"
#include "KorCon/KorConMan.h"
#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "ScanReporter.h"
#include "TextForms.h"
#include "platform/AsciiCase.h"

namespace korlink::cli {

namespace {

// An optional "-" and up to nine digits: meant as an index.
bool IsIndex(const std::string& text)
{
  const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > digits && text.size() - digits <= 9 &&
         text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Turns the library's scan report off again when the scan ends, however.
class TScanReportHook {
public:
  explicit TScanReportHook(TScanReporter& reporter)
  {
    LinkSetScanReport([&reporter](const TScanReport& report) { reporter.Take(report); });
  }
  ~TScanReportHook() { LinkSetScanReport({}); }
  TScanReportHook(const TScanReportHook&) = delete;
  TScanReportHook& operator=(const TScanReportHook&) = delete;
};

// Waits at most `ms` for a link's event descriptor `fd` to say reply bytes
// wait (or the link broke): true when it did.
bool WaitForReplyBytes(int fd, int ms)
{
  pollfd polled{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&polled, 1, ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// The reply bytes that arrive on link `index` until it has been quiet for
// `timeoutMs`. Reading the first byte waits until the link has sent
// everything queued and checked its echo, then for up to the quiet time; so
// the quiet time counts from the command's last byte.
std::string CollectReply(int32_t index, int32_t timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  char first = 0;
  if (!LinkReceive(index, &first, 1, timeoutMs))
    return {};
  std::string reply(1, first);
  Clock::time_point last = Clock::now();
  const auto quiet = std::chrono::milliseconds(timeoutMs);
  const int fd = LinkEventFd(index);
  // A wake that found nothing: a broken link stays readable, so the next
  // look waits a little instead of at the descriptor.
  bool wokeForNothing = false;
  for (;;) {
    const int32_t waiting = LinkAvailable(index);
    const auto silent = Clock::now() - last;
    if (waiting > 0) {
      std::string part(static_cast<size_t>(waiting), '\0');
      if (!LinkReceive(index, part.data(), waiting, timeoutMs))
        return reply;
      reply += part;
      last = Clock::now();
      wokeForNothing = false;
    } else if (silent >= quiet) {
      return reply;
    } else if (wokeForNothing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      wokeForNothing = false;
    } else {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet - silent);
      wokeForNothing = WaitForReplyBytes(fd, static_cast<int>(left.count()));
    }
  }
}

// One framed reply of link `index`: a CR, the payload and a CR, read up to
// that closing CR without waiting for the line to be quiet; what came when
// the line falls silent for `timeoutMs` first.
std::string CollectFramed(int32_t index, int32_t timeoutMs)
{
  std::string reply;
  int crs = 0;
  char byte = 0;
  while (crs < 2 && LinkReceive(index, &byte, 1, timeoutMs)) {
    reply += byte;
    if (byte == '\r')
      ++crs;
  }
  return reply;
}

} // namespace

void AddExchangeOptions(CLI::App& command, TLinkOptions& options)
{
  command.add_option("--link", options.Link, "Link to use: its index, or its name or probe line")
      ->type_name("INDEX|NAME")
      ->capture_default_str()
      ->check([](const std::string& link) {
        return IsIndex(link) && link[0] == '-' ? "link index " + link + " is negative; the first link is [0]"
                                               : std::string();
      });
  command
      .add_option("--layer", options.Layer,
                  "0 sends on the direct link, 1 through the command pipe, each further unit wraps once more")
      ->type_name("N")
      ->capture_default_str();
  command.add_flag("--hex", options.Hex, "Show replies as upper-case hex pairs, each followed by \",\"");
  command.add_option("--timeout", options.TimeoutMs, "A reply is complete once the link is quiet this long")
      ->type_name("MS")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  command.add_flag(
      "--framed", options.Framed,
      "A reply is one CR, its payload and a CR: printed at its closing CR, without waiting for quiet");
}

TLinkSession::TLinkSession(const std::string& probe) : FProbe(probe)
{
  if (FProbe.Path().empty())
    std::fprintf(stderr, "korlink: no probe file %s in %s; trying the default lines\n",
                 Printable(probe).c_str(), Printable(FProbe.SearchPath()).c_str());
  LinkInit();
  try {
    LinkLoadProbe(probe.c_str());
  } catch (const std::exception& error) {
    LinkDone();
    throw ECommandFailed(UsageExit, error.what());
  }
}

TLinkSession::~TLinkSession()
{
  LinkDone();
}

int32_t TLinkSession::Scan(int32_t limit, bool why)
{
  TScanReporter reporter(FProbe.Lines(), ::isatty(STDERR_FILENO) != 0);
  int32_t count = 0;
  {
    const TScanReportHook hook(reporter);
    try {
      count = LinkScan(limit);
    } catch (...) {
      reporter.EndProgress();
      throw;
    }
  }
  reporter.EndProgress();
  if (why || count <= 0)
    reporter.TellFailures(FProbe.FromFile());
  // What a link met while it opened belongs to the open, which succeeded.
  for (int32_t i = 0; i < count; ++i)
    LinkFault(i);
  return count;
}

int32_t TLinkSession::Count() const
{
  return LinkAvailable(-1);
}

std::string TLinkSession::Name(int32_t index) const
{
  char buffer[LinkNameCapacity];
  return LinkName(index, buffer);
}

int32_t TLinkSession::Resolve(const std::string& link) const
{
  const int32_t count = Count();
  if (IsIndex(link)) {
    if (link[0] == '-')
      throw ECommandFailed(UsageExit, "link index " + link + " is negative; the first link is [0]");
    const int32_t index = std::stoi(link);
    if (index >= count)
      throw ECommandFailed(1, "no link [" + link + "]: " + std::to_string(count) + " open");
    return index;
  }
  // A probe line names the link it would open; a name is its own probe line.
  const std::string name = TKorLinkSpec(link).FullText();
  for (int32_t i = 0; i < count && !name.empty(); ++i)
    if (SameTextAscii(Name(i), name))
      return i;
  throw ECommandFailed(1, "no open link named " + Printable(link));
}

TExchange TLinkSession::Exchange(int32_t index, const std::string& command, int32_t layer, int32_t timeoutMs,
                                 bool framed)
{
  TExchange result;
  try {
    LinkCommand(index, command.c_str(), layer);
  } catch (const std::exception& refused) {
    // Nothing was queued: the link refused the command itself.
    result.Fault = refused.what();
    return result;
  }
  result.Reply = framed ? CollectFramed(index, timeoutMs) : CollectReply(index, timeoutMs);
  result.Fault = LinkFault(index);
  return result;
}

void TLinkSession::TellFault(int32_t index, const std::string& what) const
{
  std::fprintf(stderr, "korlink: [%d] %s: %s\n", index, Printable(Name(index)).c_str(), what.c_str());
}

int32_t ScanLimitFor(const std::string& link, int32_t limit)
{
  if (IsIndex(link) && link[0] != '-')
    return std::stoi(link) + 1;
  return limit;
}

} // namespace korlink::cli
