#pragma once
// The serial devices present on this machine, read from sysfs and /dev the way
// list-ports tools do it, without udev: /sys/class/tty for the ports and
// their USB descriptors, /dev/serial/by-id for stable names, and the
// customary lock files for who holds a port.
//
// Listed: every tty with a device behind it (virtual terminals and
// pseudo-terminals have none), except serial port slots whose UART type is 0,
// which have no hardware. KORLINK_SYSFS_ROOT (default /sys) and
// KORLINK_DEV_ROOT (default /dev) move both trees, so tests can build a fake
// machine in a temporary directory; device paths are then reported under the
// moved /dev.
#include <optional>
#include <string>

#include "platform/PortHolder.h"
#include <sys/types.h>
#include <vector>

namespace korlink {

struct TSerialPortInfo {
  std::string Device; // /dev/ttyUSB0
  std::string Name;   // ttyUSB0: the device's file name
  // In the words serial libraries use: the USB product and interface
  // strings ("FT2232H - Channel A"), or the name for a port not on USB.
  std::string Description;
  // "USB VID:PID=0403:6001 SER=A10K1ZQ3 LOCATION=1-2:1.0", or "n/a" off USB.
  std::string Hwid;
  std::optional<std::string> Location; // the USB interface's place: "1-2:1.0"
  std::optional<std::string>
      Interface;                   // the USB interface's own string, which tells a dual adapter's ports apart
  std::optional<std::string> ByID; // /dev/serial/by-id/... naming the same device
  std::optional<std::string> Driver;
  bool Usb = false;
  std::optional<int> Vid, Pid; // USB vendor and product ids
  std::optional<std::string> Manufacturer, Product, SerialNumber;
  std::optional<pid_t> LockedBy; // a running process whose lock file holds the port
  // Who holds the port by its lock file or by flock (exclusive mode is found
  // only by opening the port, which this listing never does).
  std::optional<TPortHolder> Holder;
  std::string ProbeLine; // "USB:" + Device for USB adapters, "TTY:" + Device otherwise
};

// The serial devices present, ordered by name with numbers in numeric order
// (ttyUSB2 before ttyUSB10). Unreadable parts of the trees are passed over.
std::vector<TSerialPortInfo> ListSerialPorts();

// The running process whose lock file for device file `name` (such as
// "ttyUSB0") holds the port. The file may hold the process id as ASCII text or,
// in the old style, as 4 binary bytes. A symbolic link or anything but a
// regular file is no lock, nor is a process id that names no running process.
std::optional<pid_t> LockHolder(const std::string& name);

// `path` with symbolic links followed as far as the files exist, so that two
// names of one device compare equal.
std::string ResolvedDevice(const std::string& path);

} // namespace korlink
