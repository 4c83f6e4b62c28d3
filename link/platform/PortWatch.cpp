#include "platform/PortWatch.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korlink {

namespace fs = std::filesystem;

namespace {

// The events that can mean a name appeared: made, moved or linked into the
// directory, or the directory itself replaced.
constexpr uint32_t WatchedEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// "1.0" of "1-2:1.0": which port of the adapter, wherever it is plugged in.
std::optional<std::string> InterfaceOf(const std::optional<std::string>& location)
{
  if (!location)
    return std::nullopt;
  const std::size_t colon = location->rfind(':');
  return colon == std::string::npos ? std::nullopt : std::optional<std::string>(location->substr(colon + 1));
}

bool Exists(const std::string& path)
{
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The nearest directory at or above `dir` that exists, so that a watch can
// be had even where the directory itself is gone (/dev/serial/by-id goes
// with the last adapter).
std::string ExistingDirectory(fs::path dir)
{
  std::error_code ec;
  while (!dir.empty() && !fs::is_directory(dir, ec) && dir != dir.root_path())
    dir = dir.parent_path();
  return dir.empty() ? std::string("/") : dir.string();
}

// Hot-plug events come from the real device tree only; a moved sysfs root is
// a test's made-up tree, which no kernel event describes.
bool RealDeviceTree()
{
  const char* root = std::getenv("KORLINK_SYSFS_ROOT");
  return (root == nullptr || *root == '\0' || std::string(root) == "/sys") && Exists("/sys/class/tty");
}

// poll()'s wait until `deadline`: -1 for none, else whole milliseconds
// rounded up, so the wait does not end before it.
int PollMs(const TDeadline& deadline)
{
  if (deadline.Forever())
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.End() - TDeadline::TClock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

} // namespace

TPortTarget TargetOf(const std::string& path, const std::vector<TSerialPortInfo>& ports)
{
  TPortTarget target;
  target.Path = path;
  const std::string resolved = ResolvedDevice(path);
  for (const TSerialPortInfo& port : ports) {
    if (ResolvedDevice(port.Device) != resolved && !(port.ByID && ResolvedDevice(*port.ByID) == resolved))
      continue;
    target.ByID = port.ByID;
    target.Usb = port.Usb;
    target.Vid = port.Vid;
    target.Pid = port.Pid;
    target.SerialNumber = port.SerialNumber;
    target.Interface = InterfaceOf(port.Location);
    break;
  }
  return target;
}

std::optional<std::string> FindTarget(const TPortTarget& target, const std::vector<TSerialPortInfo>& ports)
{
  if (target.Usb && target.SerialNumber) {
    for (const TSerialPortInfo& port : ports) {
      if (port.Usb && port.Vid == target.Vid && port.Pid == target.Pid &&
          port.SerialNumber == target.SerialNumber && InterfaceOf(port.Location) == target.Interface &&
          Exists(port.Device))
        return port.Device;
    }
    return std::nullopt; // the node name alone could now be another adapter
  }
  if (target.ByID) {
    for (const TSerialPortInfo& port : ports) {
      if (port.ByID == target.ByID && Exists(port.Device))
        return port.Device;
    }
    return std::nullopt;
  }
  if (Exists(target.Path))
    return target.Path;
  return std::nullopt;
}

TPortWatch::TPortWatch(TPortTarget target) : FTarget(std::move(target))
{
  FInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (RealDeviceTree()) {
    FUdev = udev_new();
    // With udev running, its events come once the node has its permissions
    // and by-id names; without it, the kernel's own.
    const char* source = Exists("/run/udev/control") ? "udev" : "kernel";
    if (FUdev != nullptr)
      FMonitor = udev_monitor_new_from_netlink(FUdev, source);
    if (FMonitor != nullptr &&
        (udev_monitor_filter_add_match_subsystem_devtype(FMonitor, "tty", nullptr) < 0 ||
         udev_monitor_enable_receiving(FMonitor) < 0)) {
      udev_monitor_unref(FMonitor);
      FMonitor = nullptr;
    }
  }
  WatchDirectories();
}

TPortWatch::~TPortWatch()
{
  if (FMonitor != nullptr)
    udev_monitor_unref(FMonitor);
  if (FUdev != nullptr)
    udev_unref(FUdev);
  if (FInotify >= 0)
    close(FInotify);
}

void TPortWatch::WatchDirectories()
{
  if (FInotify < 0)
    return;
  // Adding a watch that exists already only renews it, so this is done after
  // every event: directories that appear meanwhile are watched from then on.
  std::vector<std::string> dirs{ExistingDirectory(fs::path(FTarget.Path).parent_path())};
  std::error_code ec;
  // A symbolic link whose target goes and comes (a pseudo-terminal's slave).
  if (const fs::path to = fs::read_symlink(FTarget.Path, ec); !ec)
    dirs.push_back(ExistingDirectory((fs::path(FTarget.Path).parent_path() / to).parent_path()));
  if (FTarget.ByID)
    dirs.push_back(ExistingDirectory(fs::path(*FTarget.ByID).parent_path()));
  for (const std::string& dir : dirs)
    inotify_add_watch(FInotify, dir.c_str(), WatchedEvents);
}

void TPortWatch::DrainEvents()
{
  if (FInotify >= 0) {
    alignas(inotify_event) char buffer[4096];
    while (read(FInotify, buffer, sizeof buffer) > 0) {
    }
  }
  if (FMonitor != nullptr) {
    while (udev_device* device = udev_monitor_receive_device(FMonitor))
      udev_device_unref(device);
  }
}

TPortWatch::TResult TPortWatch::Wait(int wakeFd, std::string& path)
{
  return WaitFor(wakeFd, path, -1, false);
}

TPortWatch::TResult TPortWatch::WaitFor(int wakeFd, std::string& path, int timeoutMs, bool afterChange)
{
  if (FInotify < 0 && FMonitor == nullptr)
    return TResult::Failed;
  const TDeadline deadline(timeoutMs < 0 ? ForeverMs : timeoutMs);
  bool look = !afterChange;
  for (;;) {
    // Looked for after the watches are set, so a return between the two is
    // not missed.
    WatchDirectories();
    if (look) {
      if (const std::optional<std::string> found = FindTarget(FTarget, ListSerialPorts())) {
        path = *found;
        return TResult::Back;
      }
    }
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {FInotify, POLLIN, 0}, {-1, POLLIN, 0}};
    if (FMonitor != nullptr)
      fds[2].fd = udev_monitor_get_fd(FMonitor);
    const int ready = poll(fds, 3, PollMs(deadline));
    if (ready < 0 && errno != EINTR)
      return TResult::Failed;
    if (ready > 0 && fds[0].revents != 0)
      return TResult::Woken;
    if (deadline.Passed())
      return TResult::TimedOut;
    DrainEvents();
    look = true;
  }
}

} // namespace korlink
