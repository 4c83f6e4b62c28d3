// korlink ports: the serial devices on this machine, with what tells one
// instrument's port from another and the probe line that reaches it.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "KorCon/KorLinkApi.h"
#include "KorCon/KorPortsApi.h"
#include "ProbeFile.h"

namespace korlink::cli {

namespace {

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

struct TPortsOptions {
  bool Json = false;
  std::string Probe; // empty: no probe column
};

using TPort = nlohmann::ordered_json; // one device as the library lists it, in its order of keys

std::string Hex(unsigned value, int digits, const char* prefix = "")
{
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  return buffer;
}

// The library's texts are valid UTF-8, yet devices may put anything in them:
// control characters (C0, DEL and, encoded as 0xC2 0x80 to 0x9F, C1) are
// written as \xHH so that none reaches the terminal. "-" for nothing.
std::string Cell(const TPort& value)
{
  if (value.is_null())
    return "-";
  if (!value.is_string())
    return value.dump();
  const std::string& text = value.get_ref<const std::string&>();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (byte < 0x20 || byte == 0x7F) {
      out += Hex(byte, 2, "\\x");
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += Hex(next, 2, "\\x");
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "4242 (tio, flock)"; "-" when nobody holds the port.
std::string HolderCell(const TPort& port)
{
  const TPort& holder = port.value("holder", TPort());
  if (holder.is_null())
    return Cell(port.at("locked_by"));
  const TPort& pid = holder.at("pid");
  const TPort& program = holder.at("program");
  std::string text = pid.is_null() ? "?" : pid.dump();
  text += " (";
  if (!program.is_null())
    text += Cell(program) + ", ";
  return text + holder.at("lock").get<std::string>() + ")";
}

// A value as JSON in ASCII, with the separators and escapes of Python's json
// module, so that its korlink package prints the same bytes. Every key the
// library gives is shown, in its order.
std::string PythonJson(const TPort& value)
{
  if (!value.is_object() && !value.is_array())
    return value.dump(-1, ' ', true);
  std::string text;
  for (const auto& [key, item] : value.items()) {
    if (!text.empty())
      text += ", ";
    if (value.is_object())
      text += TPort(key).dump(-1, ' ', true) + ": ";
    text += PythonJson(item);
  }
  return value.is_object() ? "{" + text + "}" : "[" + text + "]";
}

std::string UsbId(const TPort& port)
{
  const TPort& vid = port.at("vid");
  const TPort& pid = port.at("pid");
  if (vid.is_null() && pid.is_null())
    return "-";
  const auto part = [](const TPort& id) { return id.is_null() ? "????" : Hex(id.get<unsigned>(), 4); };
  return part(vid) + ":" + part(pid);
}

std::size_t Width(const std::string& utf8)
{
  std::size_t width = 0;
  for (const char c : utf8)
    width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], Width(row[i]));
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i + 1 < row.size(); ++i)
      line += row[i] + std::string(widths[i] - Width(row[i]) + 2, ' ');
    std::cout << line << row.back() << '\n';
  }
}

// The devices present, with whether the probe file names each when asked.
std::vector<TPort> Ports(const std::string& probe)
{
  std::string listing;
  if (probe.empty()) {
    listing = LinkPorts();
  } else {
    const TProbeFile file(probe);
    if (file.Path().empty())
      std::fprintf(stderr, "korlink: no probe file %s in %s; comparing with the default lines\n",
                   Cell(TPort(probe)).c_str(), Cell(TPort(file.SearchPath())).c_str());
    listing = LinkPortsInProbe(file.Lines());
  }
  return TPort::parse(listing).get<std::vector<TPort>>();
}

void RunPorts(const TPortsOptions& options)
{
  const std::vector<TPort> ports = Ports(options.Probe);
  const bool probeColumn = !options.Probe.empty();
  if (options.Json) {
    for (const TPort& port : ports)
      std::cout << PythonJson(port) << '\n';
    return;
  }
  if (ports.empty()) {
    std::fprintf(stderr, "korlink: no serial devices found\n");
    return;
  }
  std::vector<std::vector<std::string>> rows{{"DEVICE", "PROBE LINE", "DRIVER", "USB ID", "MANUFACTURER",
                                              "PRODUCT", "INTERFACE", "SERIAL", "LOCKED BY"}};
  if (probeColumn)
    rows.front().push_back("IN PROBE");
  rows.front().push_back("BY-ID");
  for (const TPort& port : ports) {
    std::vector<std::string> row{Cell(port.at("device")),
                                 Cell(port.at("probe_line")),
                                 Cell(port.at("driver")),
                                 UsbId(port),
                                 Cell(port.at("manufacturer")),
                                 Cell(port.at("product")),
                                 Cell(port.at("interface")),
                                 Cell(port.at("serial_number")),
                                 HolderCell(port)};
    if (probeColumn)
      row.push_back(port.at("in_probe").get<bool>() ? "yes" : "no");
    row.push_back(Cell(port.at("by_id")));
    rows.push_back(std::move(row));
  }
  PrintTable(rows);
}

} // namespace

void AddPortsCommand(CLI::App& app)
{
  auto options = std::make_shared<TPortsOptions>();
  CLI::App* command =
      app.add_subcommand("ports", "List the serial devices present and the probe line for each");
  command->footer(PortsDescription);
  command->add_flag("--json", options->Json, "One JSON object per device");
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
