#include "platform/SerialPortList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/SerialLock.h"

namespace korlink {

namespace {

namespace fs = std::filesystem;

// Longest attribute read; sysfs gives at most a page.
constexpr std::size_t AttributeLimit = 4096;
// Longest lock file read; anything longer names no process.
constexpr std::size_t LockLimit = 64;

std::string EnvironmentOr(const char* name, const char* fallback)
{
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// An attribute's bytes without the line end; nothing when missing or empty.
std::optional<std::string> ReadAttribute(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string data(AttributeLimit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (!data.empty() && data.back() == '\n')
    data.pop_back();
  if (data.empty())
    return std::nullopt;
  return data;
}

std::optional<int> HexId(const fs::path& path)
{
  const std::optional<std::string> text = ReadAttribute(path);
  if (!text || text->size() > 4 || text->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return static_cast<int>(std::strtol(text->c_str(), nullptr, 16));
}

bool IsBelow(const fs::path& path, const fs::path& top)
{
  const std::string inner = path.string(), outer = top.string() + "/";
  return inner.compare(0, outer.size(), outer) == 0;
}

// The USB device directory at or above the port's device: the first with an
// idVendor, without leaving the sysfs device tree.
std::optional<fs::path> UsbDeviceDir(fs::path dir, const fs::path& devices)
{
  std::error_code ec;
  for (; IsBelow(dir, devices); dir = dir.parent_path())
    if (fs::is_regular_file(dir / "idVendor", ec))
      return dir;
  return std::nullopt;
}

// The USB interface directory between the port's device and its USB device
// ("1-2:1.0"), when the device is not the USB device itself.
std::optional<fs::path> InterfaceDir(fs::path dir, const fs::path& usb)
{
  for (; IsBelow(dir, usb); dir = dir.parent_path())
    if (dir.parent_path() == usb)
      return dir;
  return std::nullopt;
}

std::string UpperHex(const std::optional<int>& id)
{
  if (!id)
    return "????";
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(*id));
  return buffer;
}

// Description and hardware id in the forms serial libraries print.
void DescribeUsb(TSerialPortInfo& port)
{
  if (port.Product && port.Interface && *port.Interface != *port.Product)
    port.Description = *port.Product + " - " + *port.Interface;
  else if (port.Product || port.Interface)
    port.Description = port.Product ? *port.Product : *port.Interface;
  port.Hwid = "USB VID:PID=" + UpperHex(port.Vid) + ":" + UpperHex(port.Pid);
  if (port.SerialNumber)
    port.Hwid += " SER=" + *port.SerialNumber;
  if (port.Location)
    port.Hwid += " LOCATION=" + *port.Location;
}

std::optional<std::string> ByID(const std::string& device, const std::string& devRoot)
{
  const fs::path dir = fs::path(devRoot) / "serial" / "by-id";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  const std::string target = ResolvedDevice(device);
  for (const std::string& name : names)
    if (ResolvedDevice(dir / name) == target)
      return (dir / name).string();
  return std::nullopt;
}

// "  12345\n" and the like, as the library writes and reads it; nothing
// when the text names no process.
std::optional<pid_t> PidText(const std::string& text)
{
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos)
    return std::nullopt;
  long long value = 0;
  const std::size_t digitsFrom = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX)
      return std::nullopt;
  }
  if (i == digitsFrom || text.find_first_not_of(" \t\r\n", i) != std::string::npos || value <= 0)
    return std::nullopt;
  return static_cast<pid_t>(value);
}

bool Running(pid_t pid)
{
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Ports in name order, numbers counted: the stem, then the number (-1 when
// there is none), then the whole name.
std::tuple<std::string, long, std::string> OrderKey(const std::string& name)
{
  std::size_t stem = name.size();
  while (stem > 0 && name[stem - 1] >= '0' && name[stem - 1] <= '9')
    --stem;
  const std::size_t digits = name.size() - stem;
  const long number = digits >= 1 && digits <= 9 ? std::stol(name.substr(stem)) : -1;
  return {name.substr(0, stem), number, name};
}

// The driver of the port's hardware. Newer kernels put their own port and
// controller devices, on the "serial-base" bus, between a UART and the
// device that has its driver; those are passed over.
std::optional<std::string> Driver(fs::path dir, const fs::path& devices)
{
  std::error_code ec;
  while (IsBelow(dir.parent_path(), devices) &&
         fs::weakly_canonical(dir / "subsystem", ec).filename() == "serial-base")
    dir = dir.parent_path();
  if (const fs::path driver = dir / "driver"; fs::exists(driver, ec))
    return fs::weakly_canonical(driver, ec).filename().string();
  return std::nullopt;
}

std::optional<TSerialPortInfo> Port(const std::string& name, const fs::path& ttyDir, const fs::path& devices,
                                    const std::string& devRoot)
{
  std::error_code ec;
  const fs::path deviceLink = ttyDir / "device";
  if (!fs::exists(deviceLink, ec))
    return std::nullopt; // a virtual terminal or pseudo-terminal
  if (ReadAttribute(ttyDir / "type") == "0")
    return std::nullopt; // a serial port slot with no UART behind it
  const fs::path deviceDir = fs::weakly_canonical(deviceLink, ec);

  TSerialPortInfo port;
  port.Driver = Driver(deviceDir, devices);
  std::string devName = name;
  std::replace(devName.begin(), devName.end(), '!', '/'); // sysfs writes a '/' in a name as '!'
  std::string root = devRoot;
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  port.Device = root + "/" + devName;
  port.ByID = ByID(port.Device, devRoot);
  port.LockedBy = LockHolder(fs::path(port.Device).filename().string());
  if (!port.LockedBy && port.ByID)
    port.LockedBy = LockHolder(fs::path(*port.ByID).filename().string());
  port.Holder = FindPortHolder(port.Device);
  if (!port.Holder && port.LockedBy)
    port.Holder = TPortHolder{*port.LockedBy, ProgramName(*port.LockedBy), TPortLockKind::LockFile};
  port.Name = fs::path(port.Device).filename().string();
  port.Description = port.Name;
  port.Hwid = "n/a";
  if (const std::optional<fs::path> usb = UsbDeviceDir(deviceDir, devices)) {
    port.Usb = true;
    port.Vid = HexId(*usb / "idVendor");
    port.Pid = HexId(*usb / "idProduct");
    port.Manufacturer = ReadAttribute(*usb / "manufacturer");
    port.Product = ReadAttribute(*usb / "product");
    port.SerialNumber = ReadAttribute(*usb / "serial");
    if (const std::optional<fs::path> interface = InterfaceDir(deviceDir, *usb)) {
      port.Location = interface->filename().string();
      port.Interface = ReadAttribute(*interface / "interface");
    }
    DescribeUsb(port);
  }
  port.ProbeLine = (port.Usb ? "USB:" : "TTY:") + port.Device;
  return port;
}

} // namespace

std::optional<pid_t> LockHolder(const std::string& name)
{
  const std::string path = TSerialLock::LockPath(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[LockLimit];
    while (data.size() < LockLimit) {
      const ssize_t n = ::read(fd, buffer, LockLimit - data.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (data.empty() || data.size() >= LockLimit)
    return std::nullopt;
  std::optional<pid_t> pid = PidText(data);
  if (!pid && data.size() == 4) {
    int32_t binary = 0;
    std::memcpy(&binary, data.data(), sizeof binary);
    pid = binary;
  }
  if (pid && *pid > 0 && Running(*pid))
    return pid;
  return std::nullopt;
}

std::string ResolvedDevice(const std::string& path)
{
  // One link is read by hand: weakly_canonical stops at a link whose target
  // is missing, and a by-id link must still match its device then.
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec)
    target = path;
  else if (target.is_relative())
    target = fs::path(path).parent_path() / target;
  const fs::path resolved = fs::weakly_canonical(target, ec);
  return (ec ? target.lexically_normal() : resolved).string();
}

std::vector<TSerialPortInfo> ListSerialPorts()
{
  const fs::path sysfs = EnvironmentOr("KORLINK_SYSFS_ROOT", "/sys");
  const std::string devRoot = EnvironmentOr("KORLINK_DEV_ROOT", "/dev");
  std::error_code ec;
  const fs::path devices = fs::weakly_canonical(sysfs / "devices", ec);
  std::vector<std::string> names;
  for (fs::directory_iterator it(sysfs / "class" / "tty", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return OrderKey(a) < OrderKey(b); });

  std::vector<TSerialPortInfo> ports;
  for (const std::string& name : names) {
    const fs::path ttyDir = fs::weakly_canonical(sysfs / "class" / "tty" / name, ec);
    if (std::optional<TSerialPortInfo> port = Port(name, ttyDir, devices, devRoot))
      ports.push_back(std::move(*port));
  }
  return ports;
}

} // namespace korlink
