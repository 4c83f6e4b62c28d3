#pragma once
// Waiting for a serial port that went away to come back, without polling:
// the thread sleeps in poll() on the kernel's hot-plug events (libudev's
// monitor, where there is a device tree) and on inotify watches of the
// directories its names live in, and looks again only when one of them
// reports something. An idle watch costs no wake-ups beyond those events.
//
// "The same port" is, for a USB adapter with a serial number, the adapter
// with that vendor, product, serial number and interface, whatever node name
// it comes back under; else the same /dev/serial/by-id name; else the same
// path (a built-in port, or a pseudo-terminal's symbolic link).
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialPortList.h"

struct udev;
struct udev_monitor;

namespace korlink {

// What identifies the port a link had open.
struct TPortTarget {
  std::string Path; // as the link named it; may be a symbolic link
  std::optional<std::string> ByID;
  bool Usb = false;
  std::optional<int> Vid, Pid;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> Interface; // "1.0" of location "1-2:1.0": the adapter's port
};

// The target for the port at `path`, from the ports listing as it is now
// (while the port is still there).
TPortTarget TargetOf(const std::string& path, const std::vector<TSerialPortInfo>& ports);

// The device path where `target` is present among `ports` now, if it is.
std::optional<std::string> FindTarget(const TPortTarget& target, const std::vector<TSerialPortInfo>& ports);

class TPortWatch {
public:
  explicit TPortWatch(TPortTarget target);
  ~TPortWatch();
  TPortWatch(const TPortWatch&) = delete;
  TPortWatch& operator=(const TPortWatch&) = delete;

  enum class TResult { Back, Woken, TimedOut, Failed };
  // Blocks until the port is present again (Back, `path` set to where) or
  // `wakeFd` becomes readable (Woken; the caller drains it). Failed: neither
  // events nor watches could be had, so nothing would ever wake the wait.
  TResult Wait(int wakeFd, std::string& path);
  // As Wait, but when `afterChange` the port counts as back only once an
  // event has been seen (the port as it is now has been tried already), and
  // ends with TimedOut after `timeoutMs` (-1: no limit).
  TResult WaitFor(int wakeFd, std::string& path, int timeoutMs, bool afterChange);

  // Whether hot-plug events are watched (false: only the paths are).
  bool HotPlug() const { return FMonitor != nullptr; }

private:
  void WatchDirectories();
  void DrainEvents();

  TPortTarget FTarget;
  int FInotify = -1;
  struct udev* FUdev = nullptr;
  struct udev_monitor* FMonitor = nullptr;
};

} // namespace korlink
