#pragma once
// A made-up machine for hot-plug tests where no adapter can be pulled: FTDI
// adapters below a USB host in a sysfs tree of its own, with their /dev nodes
// and by-id names, which the ports code reads through KORLINK_SYSFS_ROOT and
// KORLINK_DEV_ROOT. A node is an empty file, or a symbolic link to a real
// terminal (a simulator's pseudo-terminal) that a link can open.
#include <filesystem>
#include <string>

#include "support/ProbeHome.h"

namespace korlink::test {

class TFakeSerialTree {
public:
  TFakeSerialTree()
  {
    std::filesystem::create_directories(Sys("class/tty"));
    std::filesystem::create_directories(Dev(""));
  }
  std::filesystem::path Sys(const std::filesystem::path& relative) const
  {
    return FHome.Root() / "sys" / relative;
  }
  std::filesystem::path Dev(const std::filesystem::path& relative) const
  {
    return FHome.Root() / "dev" / relative;
  }

  // The adapter `serial` on USB port `port` ("1-2"), as tty `name`, whose
  // node leads to `terminal` when one is given.
  void Plug(const std::string& port, const std::string& serial, const std::string& name,
            const std::string& terminal = {}) const
  {
    namespace fs = std::filesystem;
    const fs::path usb = Sys("devices/pci0000:00/usb1") / port;
    TProbeHome::Write(usb / "idVendor", "0403\n");
    TProbeHome::Write(usb / "idProduct", "6001\n");
    TProbeHome::Write(usb / "product", "FT232R USB UART\n");
    TProbeHome::Write(usb / "serial", serial + "\n");
    const fs::path interface = usb / (port + ":1.0");
    const fs::path tty = interface / name / "tty" / name;
    fs::create_directories(tty);
    fs::create_directory_symlink(interface / name, tty / "device");
    fs::create_directory_symlink(tty, Sys("class/tty") / name);
    fs::create_directories(Dev("serial/by-id"));
    fs::create_symlink(Dev(name), Dev(ByIdName(serial)));
    // The node last, as the kernel makes it.
    if (terminal.empty())
      TProbeHome::Write(Dev(name), "");
    else
      fs::create_symlink(terminal, Dev(name));
  }
  void Unplug(const std::string& port, const std::string& serial, const std::string& name) const
  {
    std::filesystem::remove(Dev(name));
    std::filesystem::remove(Dev(ByIdName(serial)));
    std::filesystem::remove(Sys("class/tty") / name);
    std::filesystem::remove_all(Sys("devices/pci0000:00/usb1") / port);
  }

private:
  static std::string ByIdName(const std::string& serial)
  {
    return "serial/by-id/usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0";
  }

  TProbeHome FHome;
  TEnvVar FSys{"KORLINK_SYSFS_ROOT", (FHome.Root() / "sys").string()};
  TEnvVar FDev{"KORLINK_DEV_ROOT", (FHome.Root() / "dev").string()};
};

} // namespace korlink::test
