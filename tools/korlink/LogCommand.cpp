// korlink log: a dialogue log for people (time, link, direction, the bytes as
// text and hex side by side, reply latency), filtered, passed through as JSON,
// or turned into a packet capture.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "LogForPeople.h"
#include "LogLines.h"
#include "LogPcapng.h"
#include "platform/AsciiCase.h"

namespace korlink::cli {

namespace {

constexpr const char* LogDescription =
    R"(Reads a dialogue log (written when KORLINK_LOG=PATH is set, or after
LinkLogTo) and prints one line per record:
  TIME [LINK] NAME EVENT DIR TEXT | HEX  (and the reply's latency, an echo's
  check, a failure's words)
TEXT shows printable bytes as they are and every other byte as \xHH; HEX has
two lower-case digits per byte. A line that is no record is told on stderr
with its number ("korlink: FILE:N: ...") and passed over.

Exit status 0, 1 when a line was no record (or the capture could not be
written), 2 for a usage error or a file that cannot be read.

Examples:
  korlink log /tmp/kor.log
  korlink log /tmp/kor.log --link 0 --ev issue,reply
  korlink log /tmp/kor.log --since 2026-12-16T14:00:00Z --json
  korlink log /tmp/kor.log --follow
  korlink log /tmp/kor.log --pcapng /tmp/kor.pcapng   # then: tshark -r /tmp/kor.pcapng
)";

// The options as typed; an empty string or list means the option was not given. FilterOf turns
// them into a TFilter.
struct TLogOptions {
  std::string File;
  std::string Link;
  std::vector<std::string> Events;
  std::string Since, Until;
  bool Follow = false;
  bool Json = false;
  std::string Pcapng;
};

// A record must pass every test that is set; an unset field lets all records through. FilterOf
// sets at most one of Index and Name.
struct TFilter {
  std::optional<int32_t> Index;
  std::string Name;
  std::vector<TLogEv> Events;
  std::optional<int64_t> Since, Until;

  bool Passes(const TLogRecord& record) const
  {
    // Both sides are optional, so a record without a link differs from any index and is dropped
    // once one is chosen.
    if (Index && record.Link != Index)
      return false;
    if (!Name.empty() && !SameName(record.Name))
      return false;
    if (!Events.empty() && std::find(Events.begin(), Events.end(), record.Ev) == Events.end())
      return false;
    // Both bounds are inclusive: with the same time for --since and --until, records stamped with
    // exactly that microsecond pass.
    if (Since && record.WallUs < *Since)
      return false;
    return !Until || record.WallUs <= *Until;
  }

  bool SameName(const std::string& name) const { return SameTextAscii(name, Name); }
};

int64_t TimeOption(const std::string& option, const std::string& text)
{
  const std::optional<int64_t> time = ParseRfc3339Us(text);
  if (!time)
    throw ECommandFailed(UsageExit, option + " " + text + ": not a UTC time such as 2026-12-16T14:00:00Z");
  return *time;
}

TFilter FilterOf(const TLogOptions& options)
{
  TFilter filter;
  if (!options.Link.empty()) {
    // At most nine digits make an index, so the largest, 999999999, fits an int and std::stoi
    // cannot overflow. Anything else, such as "-1" or a ten-digit number, is matched as a name
    // without regard to letter case.
    if (options.Link.find_first_not_of("0123456789") == std::string::npos && options.Link.size() < 10)
      filter.Index = std::stoi(options.Link);
    else
      filter.Name = options.Link;
  }
  for (const std::string& name : options.Events) {
    const std::optional<TLogEv> ev = LogEvFromName(name);
    if (!ev)
      throw ECommandFailed(UsageExit, "--ev " + name +
                                          ": not an event; the events are open, opened, "
                                          "command, issue, echo, reply, timeout, fault, "
                                          "discard, close, dropped");
    filter.Events.push_back(*ev);
  }
  if (!options.Since.empty())
    filter.Since = TimeOption("--since", options.Since);
  if (!options.Until.empty())
    filter.Until = TimeOption("--until", options.Until);
  return filter;
}

// Set by the signal handlers and polled through the function given to Read. This type is one a
// handler may write safely while the main flow reads it.
volatile std::sig_atomic_t Interrupted = 0;

void RunLog(const TLogOptions& options)
{
  // Built before the log is touched, so a bad time or event name ends the command with a usage
  // error and no output.
  const TFilter filter = FilterOf(options);
  if (options.Follow && !options.Pcapng.empty())
    throw ECommandFailed(UsageExit, "--follow and --pcapng do not go together");
  TLogLines lines(options.File);
  TLogPcapng capture;
  int64_t bad = 0;
  const auto take = [&](const TLogLine& line) {
    // Comes before the filter, so --link or --ev never hides a broken line. Reading goes on, and
    // the count decides the exit status at the end.
    if (!line.Record) {
      ++bad;
      std::cerr << "korlink: " << options.File << ':' << line.Number << ": " << line.Error << std::endl;
      return;
    }
    if (!filter.Passes(*line.Record))
      return;
    // The capture takes precedence: with --pcapng nothing is printed for the records that pass,
    // even if --json is given too.
    if (!options.Pcapng.empty())
      capture.Add(*line.Record);
    else if (options.Json)
      std::cout << line.Text << '\n';
    else
      std::cout << ForPeople(*line.Record) << '\n';
    // When stdout is a pipe or file its buffer would hold records back, so a reader following
    // along would see them late.
    if (options.Follow)
      std::cout.flush();
  };
  // Without --follow the signals keep their usual effect and end the process at once.
  if (options.Follow) {
    // Ctrl-C ends following, as the normal way out.
    std::signal(SIGINT, [](int) { Interrupted = 1; });
    std::signal(SIGTERM, [](int) { Interrupted = 1; });
  }
  lines.Read(take, options.Follow, [] { return Interrupted != 0; });
  std::cout.flush();
  // The capture is gathered in memory and its file opened only after reading ends, so a log that
  // cannot be read leaves an existing capture untouched. It is written even when some lines were
  // no record.
  if (!options.Pcapng.empty()) {
    std::ofstream out(options.Pcapng, std::ios::binary | std::ios::trunc);
    const std::string bytes = capture.Bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, because the last buffered bytes are written only then and a full disk
    // may show up only there. A file that failed to open leaves the stream failed as well, so this
    // one test covers opening, writing and closing.
    if (!out)
      throw ECommandFailed(1, "cannot write " + options.Pcapng);
  }
  // Thrown last, so one bad line costs the exit status but none of the output.
  if (bad > 0)
    throw ECommandFailed(1, std::to_string(bad) + (bad == 1 ? " line was" : " lines were") + " no record");
}

} // namespace

void AddLogCommand(CLI::App& app)
{
  // Shared with the callback, because the parser fills the fields after this function has
  // returned.
  auto options = std::make_shared<TLogOptions>();
  CLI::App* command =
      app.add_subcommand("log", "Show a dialogue log, filtered, as JSON or as a packet capture");
  command->footer(LogDescription);
  command->add_option("FILE", options->File, "The log file")->required();
  command->add_option("--link", options->Link, "Only this link: its index or its name")
      ->type_name("NAME|INDEX");
  // The delimiter splits "issue,reply" into two entries, which FilterOf looks up one by one.
  command->add_option("--ev", options->Events, "Only these events (comma-separated)")
      ->type_name("KIND")
      ->delimiter(',');
  command->add_option("--since", options->Since, "Only records at or after this UTC time")->type_name("TIME");
  command->add_option("--until", options->Until, "Only records at or before this UTC time")
      ->type_name("TIME");
  command->add_flag("--follow,-f", options->Follow, "Keep reading as the file grows, until Ctrl-C");
  command->add_flag("--json", options->Json, "Print the records that pass, unchanged");
  command->add_option("--pcapng", options->Pcapng, "Write the records that pass as a pcapng capture")
      ->type_name("OUT");
  command->callback([options] { RunLog(*options); });
}

} // namespace korlink::cli
