// korlink ports: the serial devices on this machine, with what tells one
// instrument's port from another and the probe line that reaches it.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "KorCon/KorLinkApi.h"
#include "KorSpec/KorLinkSpec.h"
#include "ProbeFile.h"
#include "platform/SerialPortList.h"
#include "platform/Utf8Text.h"

namespace korlink::cli {

namespace {

// Shown as the footer of the command's help. Headings and JSON keys are written out again in
// RunPorts, so a change to either has to be made in both places.
constexpr const char* PortsDescription =
    R"(Output: a header, then one line per serial device with aligned columns:
DEVICE, PROBE LINE (USB: for USB adapters, TTY: otherwise), DRIVER, USB ID
(vendor:product), MANUFACTURER, PRODUCT, INTERFACE (the USB interface's own
string, which tells the ports of a multi-port adapter apart), SERIAL, LOCKED
BY (a running process that holds the port by its lock file or by flock,
with its program and the lock, as in 4242 (tio, flock)), IN PROBE with
--probe, and BY-ID (the stable /dev/serial/by-id name); "-" where there is
nothing. Control characters are written as \xHH.

With --json, one JSON object per device and line: device, name,
description, hwid (as serial libraries print it: USB VID:PID=0403:6001
SER=... LOCATION=1-2:1.0, or n/a), location (the USB interface, 1-2:1.0),
interface, by_id, driver, vid, pid, manufacturer, product, serial_number,
locked_by (the lock file's holder), probe_line, holder (who holds the
port by its lock file or by flock: an object of pid, program and lock,
the lock being lock file or flock), and in_probe with --probe; null where there is
nothing.

Read from /sys/class/tty and /dev/serial/by-id; no udev daemon is needed.
Virtual terminals, pseudo-terminals and serial port slots without a UART
(type 0) are not listed. Lock files are read from $KORLINK_LOCK_DIR or
/var/lock. KORLINK_SYSFS_ROOT and KORLINK_DEV_ROOT replace /sys and /dev.

--probe compares each device with the TTY: and USB: lines of the probe file,
found as korlink scan finds it, after following symbolic links.

Exit status 0, also when no device is found; 2 for a usage error or a probe
file that cannot be read.

Examples:
  korlink ports
  korlink ports --probe --json
)";

// Filled by the command-line parser; a non-empty Probe is what switches the extra column or key
// on.
struct TPortsOptions {
  bool Json = false;
  std::string Probe; // empty: no probe column
};

// One device as the library lists it; text fields are valid UTF-8.
struct TPort {
  // Ports() fills this struct by position, so the order of the members matters: swapping two of
  // the same type would compile and silently exchange their values.
  std::string Device, Name, Description, Hwid;
  std::optional<std::string> Location, Interface, ByID, Driver;
  std::optional<int> Vid, Pid;
  std::optional<std::string> Manufacturer, Product, SerialNumber;
  std::optional<long long> LockedBy;
  std::string ProbeLine;
  nlohmann::json Holder; // null, or {"pid", "program", "lock"}
};

// Turns a JSON null into an empty optional. The key itself must be present, as at() throws when it
// is missing.
template <typename Value> std::optional<Value> Optional(const nlohmann::json& port, const char* key)
{
  const nlohmann::json& value = port.at(key);
  return value.is_null() ? std::nullopt : std::optional<Value>(value.get<Value>());
}

// Takes the device list as JSON text from the library and converts it object by object, keeping
// its order. A missing key ends the command with an exception, except for "holder", which then
// counts as null.
std::vector<TPort> Ports()
{
  std::vector<TPort> ports;
  for (const nlohmann::json& port : nlohmann::json::parse(LinkPorts()))
    ports.push_back({port.at("device"), port.at("name"), port.at("description"), port.at("hwid"),
                     Optional<std::string>(port, "location"), Optional<std::string>(port, "interface"),
                     Optional<std::string>(port, "by_id"), Optional<std::string>(port, "driver"),
                     Optional<int>(port, "vid"), Optional<int>(port, "pid"),
                     Optional<std::string>(port, "manufacturer"), Optional<std::string>(port, "product"),
                     Optional<std::string>(port, "serial_number"), Optional<long long>(port, "locked_by"),
                     port.at("probe_line"), port.value("holder", nlohmann::json())});
  return ports;
}

// `digits` is a minimum: shorter values get leading zeros and longer ones are not cut. Hex(0x1b,
// 2, "\\x") gives \x1b, and Hex(0x403, 4) gives 0403.
std::string Hex(unsigned value, int digits, const char* prefix = "")
{
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  return buffer;
}

// Text from devices may hold anything: control characters are written as
// \xHH so that none reaches the terminal.
std::string Cell(const std::optional<std::string>& bytes)
{
  // Absent text becomes "-", while text that is present but empty stays an empty cell.
  if (!bytes)
    return "-";
  std::string out;
  for (const char32_t c : Utf8Characters(*bytes)) {
    // Covers DEL and the range 0x80 to 0x9F, which terminals may also take as controls. The test
    // is on decoded characters; on raw bytes it would hit the inner bytes of ordinary UTF-8
    // letters.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      out += Hex(c, 2, "\\x");
    else
      AppendUtf8(out, c);
  }
  return out;
}

// "4242 (tio, flock)"; "-" when nobody holds the port.
std::string HolderCell(const TPort& port)
{
  // With no holder object the plain pid from the lock file is shown, if there is one.
  if (port.Holder.is_null())
    return port.LockedBy ? std::to_string(*port.LockedBy) : "-";
  const nlohmann::json& pid = port.Holder.at("pid");
  const nlohmann::json& program = port.Holder.at("program");
  // The process may be unknown even though the lock is seen: with neither pid nor program the cell
  // reads "? (flock)".
  std::string text = pid.is_null() ? "?" : std::to_string(pid.get<long long>());
  text += " (";
  if (!program.is_null())
    text += Cell(program.get<std::string>()) + ", ";
  return text + port.Holder.at("lock").get<std::string>() + ")";
}

// A JSON string in ASCII, escaped as Python's json module does by default,
// so that its korlink package prints the same bytes.
std::string Json(const std::optional<std::string>& bytes)
{
  if (!bytes)
    return "null";
  std::string out = "\"";
  for (const char32_t c : Utf8Characters(*bytes)) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c >= 0x20 && c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x10000) {
        out += Hex(c, 4, "\\u");
      } else {
        const char32_t v = c - 0x10000;
        out += Hex(0xD800 + (v >> 10), 4, "\\u") + Hex(0xDC00 + (v & 0x3FF), 4, "\\u");
      }
    }
  }
  return out + "\"";
}

// Gives bare digits, or null for a missing value; the result is not quoted.
template <typename Number> std::string JsonNumber(const std::optional<Number>& value)
{
  return value ? std::to_string(*value) : "null";
}

// The holder object, spaced as Python's json module writes it.
std::string JsonHolder(const nlohmann::json& holder)
{
  if (holder.is_null())
    return "null";
  // Maps a null member to an empty optional, which Json writes as null instead of as a quoted
  // string.
  const auto text = [&](const char* key) {
    const nlohmann::json& value = holder.at(key);
    return Json(value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>()));
  };
  const nlohmann::json& pid = holder.at("pid");
  return "{\"pid\": " + (pid.is_null() ? std::string("null") : std::to_string(pid.get<long long>())) +
         ", \"program\": " + text("program") + ", \"lock\": " + text("lock") + "}";
}

std::string UsbId(const TPort& port)
{
  if (!port.Vid && !port.Pid)
    return "-";
  const auto part = [](const std::optional<int>& id) {
    return id ? Hex(static_cast<unsigned>(*id), 4) : "????";
  };
  return part(port.Vid) + ":" + part(port.Pid);
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top bits are 10.
// A two-byte e-acute adds 1; counting bytes would push the following columns out of line.
std::size_t Width(const std::string& utf8)
{
  std::size_t width = 0;
  for (const char c : utf8)
    width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

// Makes two passes, first for the widest cell of each column and then for printing. The first row
// sets the number of columns, so there must be at least one row and none may be longer than the
// first.
void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], Width(row[i]));
  for (const auto& row : rows) {
    std::string line;
    // Stops before the last cell, which is printed unpadded to avoid trailing blanks. Others are
    // filled to the column width plus two: a 6-character cell in a column of 8 gets 4 spaces.
    for (std::size_t i = 0; i + 1 < row.size(); ++i)
      line += row[i] + std::string(widths[i] - Width(row[i]) + 2, ' ');
    std::cout << line << row.back() << '\n';
  }
}

// The devices the probe file's TTY: and USB: lines name, links followed.
std::vector<std::string> ProbeDevices(const std::string& probe)
{
  const TProbeFile file(probe);
  // Not finding the file is no error, as the default lines are used instead. The notice goes to
  // standard error so that it cannot mix with JSON on standard output.
  if (file.Path().empty())
    std::fprintf(stderr, "korlink: no probe file %s in %s; comparing with the default lines\n",
                 Cell(probe).c_str(), Cell(file.SearchPath()).c_str());
  std::vector<std::string> devices;
  TKorLinkSpec spec;
  for (const std::string& line : file.Lines()) {
    spec.Parse(line);
    // Lines that do not parse or that name another sort of link are passed over, since they cannot
    // match a serial device.
    if (spec.FValid && (spec.Method() == lpTTY || spec.Method() == lpUSB))
      devices.push_back(ResolvedDevice(spec.ShortText()));
  }
  return devices;
}

// Collects the devices and the probe file's names before printing, so a probe file that cannot be
// read fails the command with no partial output.
void RunPorts(const TPortsOptions& options)
{
  const std::vector<TPort> ports = Ports();
  const bool probeColumn = !options.Probe.empty();
  const std::vector<std::string> named =
      probeColumn ? ProbeDevices(options.Probe) : std::vector<std::string>{};
  // Both sides go through ResolvedDevice, so a probe line that uses a symbolic link still matches
  // the device it points to. Comparing the names as written would miss it.
  const auto inProbe = [&](const TPort& port) {
    const std::string device = ResolvedDevice(port.Device);
    return std::find(named.begin(), named.end(), device) != named.end();
  };

  // Each device is a complete object on its own line, with no array around them; without devices
  // this prints nothing at all.
  if (options.Json) {
    for (const TPort& port : ports) {
      std::cout << "{\"device\": " << Json(port.Device) << ", \"name\": " << Json(port.Name)
                << ", \"description\": " << Json(port.Description) << ", \"hwid\": " << Json(port.Hwid)
                << ", \"location\": " << Json(port.Location) << ", \"interface\": " << Json(port.Interface)
                << ", \"by_id\": " << Json(port.ByID) << ", \"driver\": " << Json(port.Driver)
                << ", \"vid\": " << JsonNumber(port.Vid) << ", \"pid\": " << JsonNumber(port.Pid)
                << ", \"manufacturer\": " << Json(port.Manufacturer)
                << ", \"product\": " << Json(port.Product)
                << ", \"serial_number\": " << Json(port.SerialNumber)
                << ", \"locked_by\": " << JsonNumber(port.LockedBy)
                << ", \"probe_line\": " << Json(port.ProbeLine)
                << ", \"holder\": " << JsonHolder(port.Holder);
      if (probeColumn)
        std::cout << ", \"in_probe\": " << (inProbe(port) ? "true" : "false");
      std::cout << "}\n";
    }
    return;
  }
  // Checked after the JSON branch, so the notice belongs to the table alone. The plain return
  // leaves this an ordinary success.
  if (ports.empty()) {
    std::fprintf(stderr, "korlink: no serial devices found\n");
    return;
  }
  std::vector<std::vector<std::string>> rows{{"DEVICE", "PROBE LINE", "DRIVER", "USB ID", "MANUFACTURER",
                                              "PRODUCT", "INTERFACE", "SERIAL", "LOCKED BY"}};
  // The optional heading is added between the fixed ones and BY-ID. The rows below must push their
  // cells under the same condition and in the same order, or values end up under the wrong
  // heading.
  if (probeColumn)
    rows.front().push_back("IN PROBE");
  rows.front().push_back("BY-ID");
  for (const TPort& port : ports) {
    std::vector<std::string> row{Cell(port.Device),    Cell(port.ProbeLine),    Cell(port.Driver),
                                 UsbId(port),          Cell(port.Manufacturer), Cell(port.Product),
                                 Cell(port.Interface), Cell(port.SerialNumber), HolderCell(port)};
    if (probeColumn)
      row.push_back(inProbe(port) ? "yes" : "no");
    // BY-ID stays last, where PrintTable adds no padding, so a long name does not widen the other
    // lines.
    row.push_back(Cell(port.ByID));
    rows.push_back(std::move(row));
  }
  PrintTable(rows);
}

} // namespace

void AddPortsCommand(CLI::App& app)
{
  // Shared with the callback because the parser writes to these fields only after this function
  // has returned.
  auto options = std::make_shared<TPortsOptions>();
  CLI::App* command =
      app.add_subcommand("ports", "List the serial devices present and the probe line for each");
  command->footer(PortsDescription);
  command->add_flag("--json", options->Json, "One JSON object per device");
  // The value is optional: a bare --probe takes the default name, while leaving the option out
  // keeps Probe empty and so drops the column. The default is given as text and is not stored in
  // Probe beforehand.
  command
      ->add_option("--probe", options->Probe,
                   "Add whether the probe file NAME (default korvane.prb) names each device; searched as "
                   "korlink scan searches it")
      ->type_name("[NAME]")
      ->expected(0, 1)
      ->default_str("korvane.prb");
  command->callback([options] { RunPorts(*options); });
}

} // namespace korlink::cli
