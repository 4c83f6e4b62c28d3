#include "LinkSession.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Commands.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"

namespace korlink::cli {

namespace {

// A progress line must not wrap, or "\r" no longer clears it.
constexpr size_t ProgressWidth = 60;

// Shows the probe line being tried among those that describe a link at all;
// comments and blank lines pass too quickly to matter.
class TProgress {
public:
  explicit TProgress(const std::vector<std::string>& lines)
  {
    TKorLinkSpec spec;
    for (const std::string& line : lines) {
      spec.Parse(line);
      FOrdinal.push_back(spec.FValid ? ++FTotal : 0);
    }
  }

  void Show(size_t index, const std::string& line) const
  {
    const size_t ordinal = index < FOrdinal.size() ? FOrdinal[index] : 0;
    if (ordinal == 0)
      return;
    std::string shown = Printable(line);
    if (shown.size() > ProgressWidth)
      shown = shown.substr(0, ProgressWidth - 3) + "...";
    std::fprintf(stderr, "\r\033[KTrying %zu/%zu: %s (%zu left)", ordinal, FTotal, shown.c_str(),
                 FTotal - ordinal);
    std::fflush(stderr);
  }

private:
  std::vector<size_t> FOrdinal; // per line: its place among the link lines, 0 for others
  size_t FTotal = 0;
};

void ClearProgress()
{
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

bool IsIndex(const std::string& text)
{
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

void AddProbeOption(CLI::App& command, TLinkOptions& options)
{
  command
      .add_option("--probe", options.Probe,
                  "Probe file name, searched as the library does: $XDG_CONFIG_HOME/korvane (or "
                  "~/.config/korvane), ~/.korvane/config, /etc/korvane; never the working directory")
      ->type_name("NAME")
      ->capture_default_str();
}

void AddExchangeOptions(CLI::App& command, TLinkOptions& options)
{
  command.add_option("--link", options.Link, "Link to use: its index, or its name or probe line")
      ->type_name("INDEX|NAME")
      ->capture_default_str();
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
}

TLinkSession::TLinkSession(const std::string& probe)
{
  if (probe.empty())
    throw ECommandFailed(UsageExit, "the probe file name is empty");
  try {
    FFromFile = FManager.Load(probe);
  } catch (const EKorProbeFile& error) {
    throw ECommandFailed(UsageExit, error.what());
  }
  if (FManager.FFileName.empty())
    std::fprintf(stderr, "korlink: no probe file %s in %s; trying the default lines\n",
                 Printable(probe).c_str(), Printable(FManager.FSearchPath).c_str());
}

std::string TLinkSession::Source() const
{
  if (FFromFile)
    return FManager.FFileName;
  if (!FManager.FFileName.empty())
    return FManager.FFileName + " (empty: default lines)";
  return "default lines";
}

int32_t TLinkSession::Scan(int32_t limit)
{
  if (::isatty(STDERR_FILENO)) {
    auto progress = std::make_shared<TProgress>(FManager.FLines);
    FManager.FOnScanLine = [progress](size_t index, size_t, const std::string& line) {
      progress->Show(index, line);
    };
  }
  int32_t count = 0;
  try {
    count = FManager.Scan(limit);
  } catch (...) {
    if (FManager.FOnScanLine)
      ClearProgress();
    throw;
  }
  if (FManager.FOnScanLine)
    ClearProgress();
  FManager.FOnScanLine = nullptr;
  return count;
}

int32_t TLinkSession::Resolve(const std::string& link)
{
  const int32_t count = FManager.Count();
  if (IsIndex(link)) {
    const int32_t index = std::stoi(link);
    if (index >= count)
      throw ECommandFailed(1, "no link [" + link + "]: " + std::to_string(count) + " open");
    return index;
  }
  const int32_t index = FManager.IndexOfLine(link);
  if (index < 0)
    throw ECommandFailed(1, "no open link named " + Printable(link));
  return index;
}

std::string TLinkSession::Exchange(int32_t index, const std::string& command, int32_t layer,
                                   int32_t timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  TKorLink& link = FManager.GetLink(index);
  link.Command(command, layer);
  // Once the link thread has issued the command and taken its echo, what
  // waits is reply.
  link.FIdle->WaitFor();
  std::string reply;
  Clock::time_point last = Clock::now();
  const auto quiet = std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int32_t waiting = link.Available();
    if (waiting > 0) {
      const std::string part = link.Receive(waiting, timeoutMs);
      if (part.empty())
        break;
      reply += part;
      last = Clock::now();
      continue;
    }
    if (Clock::now() - last >= quiet)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return reply;
}

int32_t ScanLimitFor(const std::string& link, int32_t limit)
{
  if (IsIndex(link))
    return std::stoi(link) + 1;
  return limit;
}

std::string TextForm(const std::string& bytes)
{
  std::string text = bytes;
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x30)
      c = '.';
  return text;
}

std::string HexForm(const std::string& bytes)
{
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += Digits[b >> 4];
    text += Digits[b & 0x0F];
    text += ',';
  }
  return text;
}

std::string Printable(const std::string& text)
{
  static const char Digits[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      shown += "\\x";
      shown += Digits[b >> 4];
      shown += Digits[b & 0x0F];
    } else {
      shown += c;
    }
  }
  return shown;
}

} // namespace korlink::cli
