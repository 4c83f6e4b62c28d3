// korlink parse: shows how probe lines are read, so a user can see why a line
// opens nothing. Nothing is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "KorCon/KorConManFile.h"
#include "KorSpec/KorLinkSpec.h"
#include "KorSpec/KorLinkSpecExplain.h"

namespace korlink::cli {

namespace {

// Shown as the footer of the command's help. The column list must stay in step with the field
// order in TabLine and with the key names in JsonLine.
constexpr const char* ParseDescription = R"(Parse probe lines and print one output line per probe line.

Tab-separated output, 16 columns:
  number   position of the line (argument or file line, from 1)
  status   "valid", "comment", "blank" (nothing but blanks) or "invalid"
  full     FullText, the link's name ("" when invalid)
  short    ShortText ("" when invalid)
  kind     TTY, USB, UDP, MCAST, NIL or REMOTE ("" when invalid)
  portname serial port name or device prefix; "/dev/null" for NIL; for
           REMOTE the server's link name ("" for all its links)
  port     serial port number or UDP port, decimal; -1 for none
  baud     serial line speed
  address  UDP peer or multicast address
  host     UDP host name as written, or the demo endpoint's host; for
           REMOTE the server, HOST:PORT or unix:PATH
  tag      UDP reply tag, four upper-case hex digits, "" for none
  id       identity pattern (serial, UDP) or reported identity (NIL)
  serial   NIL serial-number text
  vendor   NIL vendor text
  input    the probe line as given
  reason   for an invalid line, the part that does not fit, e.g.
           "speed 99999999999 is above 2147483647"; "" otherwise
A column a link kind does not use is empty. In every column a backslash,
tab, CR, LF and any byte below 0x20 or above 0x7e are written as \\, \t,
\r, \n and \xHH, so an output line never splits.

With --json each output line is one JSON object with the same names
(number, port and baud as numbers) and "valid" (true/false); bytes above
0x7e are written as \u00HH.

--file reads only a regular file, as the library does: a directory, a FIFO
or a device is refused.

Exit status 0 whatever the lines hold; 2 for a usage error or a file that
cannot be read.
)";

// Filled by the command-line parser. The two sources exclude each other, and the callback insists
// on one of them before RunParse sees this.
struct TParseOptions {
  std::vector<std::string> Lines;
  std::string File;
  bool Json = false;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point to a
// kind added later. A value outside the cases ends at "?".
const char* KindName(TKorLinkKind kind)
{
  switch (kind) {
  case lkTTY: return "TTY";
  case lkUSB: return "USB";
  case lkUDP: return "UDP";
  case lkMCAST: return "MCAST";
  case lkNIL: return "NIL";
  case lkREMOTE: return "REMOTE";
  }
  return "?";
}

std::string HexByteText(unsigned char c, const char* prefix)
{
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%s%02x", prefix, c);
  return buffer;
}

// Works byte by byte and doubles the backslash, so an escape written here can be told from the
// same characters in the input. A real tab becomes \t, while a backslash followed by t becomes
// \\t.
std::string EscapeTab(const std::string& text)
{
  std::string out;
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as a sign-extended
    // number; as unsigned char it gives \xe9.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default:
      if (c < 0x20 || c > 0x7e)
        out += HexByteText(c, "\\x");
      else
        out += ch;
    }
  }
  return out;
}

std::string JsonString(const std::string& text)
{
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default:
      if (c < 0x20 || c > 0x7e)
        out += HexByteText(c, "\\u00");
      else
        out += ch;
    }
  }
  return out + "\"";
}

// The fields of one parsed line; those the link kind does not use stay empty.
struct TRow {
  bool Valid = false;
  std::string Status, Reason;
  // Numbers are held as text too, so that an empty string can mean "not used", which is different
  // from a port of -1.
  std::string Full, Short, Kind, PortName, Port, Baud, Address, Host, Tag, ID, Serial, Vendor;
};

const char* StatusName(TProbeLineKind kind)
{
  switch (kind) {
  case plValid: return "valid";
  case plBlank: return "blank";
  case plComment: return "comment";
  case plInvalid: return "invalid";
  }
  return "?";
}

// Combines the two results of judging one line: the verdict supplies status and reason, the spec
// supplies the link's fields. Both must come from the same JudgeProbeLine call.
TRow Describe(const TKorLinkSpec& spec, const TProbeLineVerdict& verdict)
{
  TRow row;
  row.Valid = spec.FValid;
  row.Status = StatusName(verdict.Kind);
  if (verdict.Kind == plInvalid)
    row.Reason = verdict.Reason;
  // Without a valid spec the link fields stay empty, so nothing left in the spec can show up in
  // the row.
  if (!spec.FValid)
    return row;
  row.Full = spec.FullText();
  row.Short = spec.ShortText();
  row.Kind = KindName(spec.FKind);
  switch (spec.Method()) {
  case lpTTY:
  case lpUSB:
    row.PortName = spec.FPortName;
    row.Port = std::to_string(spec.FPort);
    row.Baud = std::to_string(spec.FBaud);
    row.ID = spec.FID;
    break;
  case lpUDP: {
    row.Port = std::to_string(spec.FPort);
    row.Address = spec.FAddress;
    row.Host = spec.FHost;
    // Tag 0 means no tag and leaves the column empty; other values are padded to four digits, so
    // 0x2A prints as 002A.
    if (spec.FTag != 0) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "%04X", static_cast<unsigned>(spec.FTag));
      row.Tag = tag;
    }
    row.ID = spec.FID;
    break;
  }
  case lpNIL:
    row.PortName = spec.FPortName;
    row.Port = std::to_string(spec.FPort);
    row.ID = spec.FID;
    row.Serial = spec.FSerialNo;
    row.Vendor = spec.FVendor;
    break;
  case lpREMOTE:
    // A remote link has no columns of its own: the server goes into host and the link name into
    // portname.
    row.Host = spec.FRemoteServer;
    row.PortName = spec.FRemoteName;
    break;
  }
  return row;
}

// Lays the row out in the documented column order. Scripts pick columns by position, so a new
// field belongs in the help text as well.
std::string TabLine(size_t number, const TRow& row, const std::string& input)
{
  const std::string fields[] = {std::to_string(number),
                                row.Status,
                                row.Full,
                                row.Short,
                                row.Kind,
                                row.PortName,
                                row.Port,
                                row.Baud,
                                row.Address,
                                row.Host,
                                row.Tag,
                                row.ID,
                                row.Serial,
                                row.Vendor,
                                input,
                                row.Reason};
  std::string line;
  for (const std::string& field : fields) {
    // An empty line stands for "first field". This works because the number comes first and is
    // never empty; an empty first field would lose its separator.
    if (!line.empty())
      line += '\t';
    line += EscapeTab(field);
  }
  return line;
}

// Builds the object by hand in a fixed key order. Strings pass through JsonString, while number,
// port and baud are inserted bare.
std::string JsonLine(size_t number, const TRow& row, const std::string& input)
{
  // Describe fills these texts with std::to_string, so they are valid JSON numbers as they stand,
  // -1 included. A column the link does not use becomes null, where a text column becomes "".
  const auto number_or_null = [](const std::string& text) { return text.empty() ? "null" : text; };
  std::string line = "{\"number\":" + std::to_string(number);
  line += ",\"valid\":" + std::string(row.Valid ? "true" : "false");
  line += ",\"status\":" + JsonString(row.Status);
  line += ",\"full\":" + JsonString(row.Full);
  line += ",\"short\":" + JsonString(row.Short);
  line += ",\"kind\":" + JsonString(row.Kind);
  line += ",\"portname\":" + JsonString(row.PortName);
  line += ",\"port\":" + number_or_null(row.Port);
  line += ",\"baud\":" + number_or_null(row.Baud);
  line += ",\"address\":" + JsonString(row.Address);
  line += ",\"host\":" + JsonString(row.Host);
  line += ",\"tag\":" + JsonString(row.Tag);
  line += ",\"id\":" + JsonString(row.ID);
  line += ",\"serial\":" + JsonString(row.Serial);
  line += ",\"vendor\":" + JsonString(row.Vendor);
  line += ",\"input\":" + JsonString(input);
  line += ",\"reason\":" + JsonString(row.Reason) + "}";
  return line;
}

// Reads the whole file before splitting it, so a line cut by a buffer boundary is whole again.
// Failures become ECommandFailed with UsageExit and name the path and the reason.
std::vector<std::string> ReadProbeFile(const std::string& path)
{
  const auto fail = [&path](const std::string& reason) {
    return ECommandFailed(UsageExit, "cannot read probe file " + path + ": " + reason);
  };
  // Not blocking, so that opening a FIFO cannot hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    throw fail(std::strerror(errno));
  // Closes the descriptor on each way out, including the throws below. The message is built from
  // errno before this destructor runs.
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};

  // Only a regular file is read, as the library reads it: a FIFO or
  // /dev/zero would never end.
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file checked is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    throw fail(std::strerror(errno));
  // Opening a directory for reading succeeds, so it has to be refused here; EISDIR gives the
  // system's own wording.
  if (S_ISDIR(st.st_mode))
    throw fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode))
    throw fail("not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has taken nothing and is repeated. The test must come before
    // the general one, which would report it as a failure.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw fail(std::strerror(errno));
    if (got == 0)
      break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return SplitProbeLines(text);
}

void RunParse(const TParseOptions& options)
{
  // The file is read completely before anything is printed, so an unreadable one leaves standard
  // output empty.
  const std::vector<std::string> lines = options.File.empty() ? options.Lines : ReadProbeFile(options.File);
  TKorLinkSpec spec;
  size_t number = 0;
  for (const std::string& line : lines) {
    // One spec is reused for all lines, so Describe must copy what it needs before the next round
    // judges another line into it.
    const TProbeLineVerdict verdict = JudgeProbeLine(spec, line);
    const TRow row = Describe(spec, verdict);
    // Comments and blank lines are counted as well, which keeps the number equal to the position
    // in the file.
    ++number;
    std::cout << (options.Json ? JsonLine(number, row, line) : TabLine(number, row, line)) << '\n';
  }
  std::cout.flush();
}

} // namespace

void AddParseCommand(CLI::App& app)
{
  // The parser keeps references to these fields and fills them after this function has returned.
  // The callback's copy of the pointer keeps them alive until then.
  auto options = std::make_shared<TParseOptions>();
  CLI::App* command = app.add_subcommand("parse", "Show how probe lines are read (opens nothing)");
  command->footer(ParseDescription);
  auto* lines = command->add_option("LINE", options->Lines, "Probe lines to parse");
  auto* file = command->add_option("--file,-f", options->File, "Parse every line of this probe file")
                   ->type_name("PROBEFILE");
  lines->excludes(file);
  command->add_flag("--json", options->Json, "One JSON object per line instead of tab-separated columns");
  AddTraceOption(*command);
  // Neither source can be marked as required, since one of them is enough; that at least one was
  // given is therefore checked here.
  command->callback([options] {
    if (options->Lines.empty() && options->File.empty())
      throw CLI::RequiredError("LINE or --file");
    RunParse(*options);
  });
}

} // namespace korlink::cli
