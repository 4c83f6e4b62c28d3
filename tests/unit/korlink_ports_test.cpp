// Runs korlink ports on a made-up machine: a sysfs tree laid out as the kernel
// lays it out, /dev with its by-id links, and lock files, all in a temporary
// directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeHome.h"
#include "support/ProcessName.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using korlink::test::TEnvVar;
using korlink::test::TProbeHome;
using korlink::test::TProgramRun;

// A process id above any the kernel hands out: its lock is stale.
constexpr const char* DeadPid = "2147483646";

// Each test runs the built korlink program as a child process and compares its exit status and
// output with what a made-up machine should give. SetUp lays out that machine before the test
// body, and two environment variables point the child at its sysfs and /dev trees. A test then
// adds what it is about, such as a lock, a probe file or another sysfs root, and calls Run.
// Expected values repeat the literals in BuildMachine, so a change there must be carried into the
// table and JSON tests.
class KorlinkPorts : public testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORLINK_PATH
    // The macro returns from SetUp, so no tree is built, and GoogleTest does not run the body of a
    // test skipped here.
    GTEST_SKIP() << "the korlink tool is not built";
#endif
    BuildMachine();
  }

  // The FTDI adapter and the CDC-ACM device hang below one USB host; the
  // built-in UART sits behind the kernel's serial-base devices; one more
  // 8250 slot has no UART; the virtual terminals have no device.
  void BuildMachine()
  {
    // Paths here are relative to the sysfs root; the helpers put Sys() in front of them.
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1";
    UsbDevice(usb / "1-2", "0403", "6001", "FTDI", "FT232R USB UART", "A10K1ZQ3");
    // A usb-serial adapter has a directory for its port between the USB interface and the tty, and
    // both levels have a driver. The device link leads to the port, while the expected location,
    // 1-2:1.0, is the interface above it.
    Driver(usb / "1-2/1-2:1.0", "usb", "ftdi_sio");
    Driver(usb / "1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    Tty("ttyUSB0", usb / "1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", usb / "1-2/1-2:1.0/ttyUSB0");
    ByID("usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0", "ttyUSB0");

    // No serial number and no by-id link: the listing has to show both as absent, "-" in the table
    // and null in JSON.
    UsbDevice(usb / "1-4", "0403", "6015", "FTDI", "FT230X Basic UART", "");
    Driver(usb / "1-4/1-4:1.0/ttyUSB10", "usb-serial", "ftdi_sio");
    Tty("ttyUSB10", usb / "1-4/1-4:1.0/ttyUSB10/tty/ttyUSB10", usb / "1-4/1-4:1.0/ttyUSB10");

    // A product string with a tab, an escape sequence and a byte that is not UTF-8.
    UsbDevice(usb / "1-3", "2e8a", "000a", "M\xc3\xbcller Messtechnik", "Pico\t\x1b[2J\xff", "E6605838");
    Driver(usb / "1-3/1-3:1.0", "usb", "cdc_acm");
    // Unlike the adapters, a CDC-ACM tty hangs directly below the interface, with no port
    // directory between them.
    Tty("ttyACM0", usb / "1-3/1-3:1.0/tty/ttyACM0", usb / "1-3/1-3:1.0");
    ByID("usb-Muller_Pico_E6605838-if00", "ttyACM0");

    const fs::path pnp = "devices/pnp0/00:00";
    Driver(pnp, "pnp", "serial");
    // The expected driver of ttyS0 is "serial", from the pnp device, so the tool has to climb past
    // these two serial-base levels instead of reporting "port".
    Driver(pnp / "00:00:0", "serial-base", "ctrl");
    Driver(pnp / "00:00:0/00:00:0.0", "serial-base", "port");
    Tty("ttyS0", pnp / "00:00:0/00:00:0.0/tty/ttyS0", pnp / "00:00:0/00:00:0.0");
    File(Sys(pnp / "00:00:0/00:00:0.0/tty/ttyS0/type"), "4\n");

    Driver("devices/platform/serial8250", "platform", "serial8250");
    Tty("ttyS1", "devices/platform/serial8250/tty/ttyS1", "devices/platform/serial8250");
    // ttyS1 has a device link and a driver just as ttyS0 has; the type 0 is what keeps it out of
    // the expected listings.
    File(Sys("devices/platform/serial8250/tty/ttyS1/type"), "0\n");

    // These two have a class entry and a /dev file but no device link, and no listing may show
    // them.
    Tty("ptmx", "devices/virtual/tty/ptmx", "");
    Tty("tty0", "devices/virtual/tty/tty0", "");
  }

  fs::path Sys(const fs::path& relative) const
  {
    return FHome.Root() / "sys" / relative;
  }
  // An empty argument gives the directory with a trailing slash, which lets the tests write
  // Dev("").string() + "ttyS0".
  fs::path Dev(const fs::path& relative) const
  {
    return FHome.Root() / "dev" / relative;
  }
  std::string DevText(const std::string& relative) const
  {
    return Dev(relative).string();
  }

  static void File(const fs::path& path, const std::string& bytes)
  {
    TProbeHome::Write(path, bytes);
  }
  // Makes a relative link, as sysfs and by-id links are: dev/serial/by-id/NAME to dev/ttyUSB0
  // becomes ../../ttyUSB0. Both paths must start from the same root. The target need not exist
  // yet, but a second link at the same place throws.
  static void Link(const fs::path& at, const fs::path& target)
  {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target.lexically_relative(at.parent_path()), at);
  }

  void UsbDevice(const fs::path& dir, const std::string& vendor, const std::string& product,
                 const std::string& manufacturer, const std::string& name, const std::string& serial) const
  {
    File(Sys(dir / "idVendor"), vendor + "\n");
    File(Sys(dir / "idProduct"), product + "\n");
    File(Sys(dir / "manufacturer"), manufacturer + "\n");
    File(Sys(dir / "product"), name + "\n");
    // A device without a serial number has no such file at all, which is not the same as an empty
    // one.
    if (!serial.empty())
      File(Sys(dir / "serial"), serial + "\n");
  }
  // Names are carried by the links' targets: the last part of "driver" is the driver's name, that
  // of "subsystem" the bus. Calling it again for the same bus and driver is fine, since existing
  // directories are kept, but each dir can be given only once.
  void Driver(const fs::path& dir, const std::string& bus, const std::string& driver) const
  {
    fs::create_directories(Sys("bus") / bus / "drivers" / driver);
    Link(Sys(dir / "driver"), Sys("bus") / bus / "drivers" / driver);
    Link(Sys(dir / "subsystem"), Sys("bus") / bus);
  }
  // The class entry, the tty's directory and its device link (none for "").
  void Tty(const std::string& name, const fs::path& dir, const fs::path& device) const
  {
    fs::create_directories(Sys(dir));
    Link(Sys("class/tty") / name, Sys(dir));
    if (!device.empty())
      Link(Sys(dir / "device"), Sys(device));
    // An ordinary empty file stands in for the device node; it can be opened and locked with flock
    // like one.
    File(Dev(name), "");
  }
  void ByID(const std::string& name, const std::string& device) const
  {
    Link(Dev("serial/by-id") / name, Dev(device));
  }
  // The name is whatever follows "LCK..": a tty name, or a by-id name for a lock taken through the
  // link.
  void Lock(const std::string& name, const std::string& bytes) const
  {
    File(FHome.Root() / "lock" / ("LCK.." + name), bytes);
  }

  static TProgramRun Run(const std::vector<std::string>& args)
  {
#ifdef KORLINK_PATH
    return korlink::test::RunProgram(KORLINK_PATH, args);
#else
    (void)args;
    // Only there to let the file compile without the tool; SetUp has skipped the test before this
    // could be reached.
    return {};
#endif
  }

  // Must stay ahead of the two variables below, whose initializers call Root(); members are
  // initialized in the order they are declared.
  const TProbeHome FHome;
  const TEnvVar FSysfs{"KORLINK_SYSFS_ROOT", (FHome.Root() / "sys").string()};
  const TEnvVar FDevRoot{"KORLINK_DEV_ROOT", (FHome.Root() / "dev").string()};
};

// One cell of the printed table and where it begins, so that contents and alignment can be checked
// separately.
struct TCell {
  std::string Text;
  std::size_t Column; // counted in characters, not bytes
};

// The cells of each output line: columns are set apart by two spaces or more.
std::vector<std::vector<TCell>> Table(const std::string& text)
{
  std::vector<std::vector<TCell>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<TCell>& row = rows.emplace_back();
    // A single space stays inside a cell, as in "PROBE LINE". At the last cell gap is npos: substr
    // then takes the rest of the line and the next search returns npos, which ends the loop. An
    // empty line yields one empty cell.
    for (std::size_t from = 0; from != std::string::npos;) {
      const std::size_t gap = line.find("  ", from);
      std::size_t column = 0;
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: the u-umlaut is C3
      // BC, BC & C0 is 80, so the two bytes count as one character.
      for (std::size_t i = 0; i < from; ++i)
        column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      row.push_back({line.substr(from, gap - from), column});
      from = line.find_first_not_of(' ', gap);
    }
  }
  return rows;
}

TEST_F(KorlinkPorts, TableOfTheDevicesWithHardware)
{
  const TProgramRun run = Run({"ports"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const std::string dev = Dev("").string();
  // Rows come in order of device name, not in the order BuildMachine made them. Control characters
  // in the product appear as \x09 and \x1b, so they cannot disturb the terminal, and the stray
  // byte FF appears as the character U+00FF. Missing values are "-", which keeps every row at ten
  // cells.
  const std::vector<std::vector<std::string>> expected{
      {"DEVICE", "PROBE LINE", "DRIVER", "USB ID", "MANUFACTURER", "PRODUCT", "INTERFACE", "SERIAL",
       "LOCKED BY", "BY-ID"},
      {dev + "ttyACM0", "USB:" + dev + "ttyACM0", "cdc_acm", "2e8a:000a", "M\xc3\xbcller Messtechnik",
       "Pico\\x09\\x1b[2J\xc3\xbf", "-", "E6605838", "-", dev + "serial/by-id/usb-Muller_Pico_E6605838-if00"},
      {dev + "ttyS0", "TTY:" + dev + "ttyS0", "serial", "-", "-", "-", "-", "-", "-", "-"},
      {dev + "ttyUSB0", "USB:" + dev + "ttyUSB0", "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART", "-",
       "A10K1ZQ3", "-", dev + "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0"},
      {dev + "ttyUSB10", "USB:" + dev + "ttyUSB10", "ftdi_sio", "0403:6015", "FTDI", "FT230X Basic UART", "-",
       "-", "-", "-"}};
  const std::vector<std::vector<TCell>> table = Table(run.Out);
  // Fatal, as is the check of each row's length, because the loops index expected by the table's
  // sizes.
  ASSERT_EQ(table.size(), expected.size()) << run.Out;
  for (std::size_t row = 0; row < table.size(); ++row) {
    ASSERT_EQ(table[row].size(), expected[row].size()) << run.Out;
    for (std::size_t column = 0; column < table[row].size(); ++column) {
      EXPECT_EQ(table[row][column].Text, expected[row][column]);
      // Each cell must begin where its heading does. The ttyACM0 row holds characters of two
      // bytes, so padding worked out in bytes would show up here.
      EXPECT_EQ(table[row][column].Column, table[0][column].Column)
          << "misaligned: " << expected[row][column];
    }
  }
}

TEST_F(KorlinkPorts, JsonGolden)
{
  const TProgramRun run = Run({"ports", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const std::string dev = Dev("").string();
  // One object per line, with no enclosing array. The USB ids are decimal numbers here, 0x2e8a
  // being 11914, but upper-case hex in hwid, which leaves out SER= when there is no serial number.
  // Without a product, description falls back to the port's name.
  EXPECT_EQ(
      run.Out,
      "{\"device\": \"" + dev +
          "ttyACM0\", \"name\": \"ttyACM0\", \"description\": "
          "\"Pico\\t\\u001b[2J\\u00ff\", \"hwid\": \"USB VID:PID=2E8A:000A SER=E6605838 LOCATION=1-3:1.0\", "
          "\"location\": \"1-3:1.0\", \"interface\": null, \"by_id\": \"" +
          dev +
          "serial/by-id/usb-Muller_Pico_E6605838-if00\", \"driver\": \"cdc_acm\", \"vid\": 11914, \"pid\": "
          "10, \"manufacturer\": \"M\\u00fcller Messtechnik\", \"product\": \"Pico\\t\\u001b[2J\\u00ff\", "
          "\"serial_number\": \"E6605838\", \"locked_by\": null, \"probe_line\": \"USB:" +
          dev + "ttyACM0\", \"holder\": null}\n" + "{\"device\": \"" + dev +
          "ttyS0\", \"name\": \"ttyS0\", \"description\": \"ttyS0\", \"hwid\": \"n/a\", \"location\": null, "
          "\"interface\": null, \"by_id\": null, \"driver\": \"serial\", \"vid\": null, \"pid\": null, "
          "\"manufacturer\": "
          "null, \"product\": null, \"serial_number\": null, \"locked_by\": null, \"probe_line\": \"TTY:" +
          dev + "ttyS0\", \"holder\": null}\n" + "{\"device\": \"" + dev +
          "ttyUSB0\", \"name\": \"ttyUSB0\", \"description\": \"FT232R USB UART\", "
          "\"hwid\": \"USB VID:PID=0403:6001 SER=A10K1ZQ3 LOCATION=1-2:1.0\", \"location\": \"1-2:1.0\", "
          "\"interface\": null, \"by_id\": \"" +
          dev +
          "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0\", \"driver\": \"ftdi_sio\", \"vid\": "
          "1027, \"pid\": 24577, \"manufacturer\": \"FTDI\", \"product\": \"FT232R USB UART\", "
          "\"serial_number\": \"A10K1ZQ3\", \"locked_by\": null, \"probe_line\": \"USB:" +
          dev + "ttyUSB0\", \"holder\": null}\n" + "{\"device\": \"" + dev +
          "ttyUSB10\", \"name\": \"ttyUSB10\", \"description\": \"FT230X Basic UART\", "
          "\"hwid\": \"USB VID:PID=0403:6015 LOCATION=1-4:1.0\", \"location\": \"1-4:1.0\", "
          "\"interface\": null, \"by_id\": null, \"driver\": \"ftdi_sio\", \"vid\": 1027, \"pid\": 24597, "
          "\"manufacturer\": \"FTDI\", \"product\": \"FT230X Basic UART\", \"serial_number\": null, "
          "\"locked_by\": null, \"probe_line\": \"USB:" +
          dev + "ttyUSB10\", \"holder\": null}\n");
}

// What a lock file holds, and whether that holds the port.
struct TLockCase {
  // Also the test's name suffix, and the test compares it to pick the symbolic link case, so
  // renaming that case takes a change in both places.
  std::string Name;
  std::string File; // lock file name after "LCK.."
  // "@self" and "@self-binary" are replaced in the test by its own process id, as text or as raw
  // bytes.
  std::string Bytes;
  bool Held;
};

class KorlinkPortsLock : public KorlinkPorts, public testing::WithParamInterface<TLockCase> {};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the bytes of the struct.
void PrintTo(const TLockCase& c, std::ostream* os)
{
  *os << c.Name;
}

// The four bytes are in the host's own order, as a program writing its pid_t straight to the file
// would leave them.
std::string BinaryPid(int32_t pid)
{
  std::string bytes(sizeof pid, '\0');
  std::memcpy(bytes.data(), &pid, sizeof pid);
  return bytes;
}

TEST_P(KorlinkPortsLock, OnlyARunningProcessHoldsThePort)
{
  const std::string self = std::to_string(::getpid());
  std::string bytes = GetParam().Bytes;
  // The text form is padded on the left to ten characters: process 1234 gives six spaces, the
  // digits and a newline. The test process is the holder, so it is certain to be running while
  // korlink looks.
  if (bytes == "@self")
    bytes = std::string(10 - self.size(), ' ') + self + "\n";
  else if (bytes == "@self-binary")
    bytes = BinaryPid(::getpid());
  // The file behind the link names a running process, so the link itself is the only reason for
  // the port to count as free.
  if (GetParam().Name == "SymbolicLinkIsNoLock") {
    File(FHome.Root() / "elsewhere", self + "\n");
    Link(FHome.Root() / "lock" / ("LCK.." + GetParam().File), FHome.Root() / "elsewhere");
  } else {
    Lock(GetParam().File, bytes);
  }
  const TProgramRun run = Run({"ports", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // Ties the holder to ttyUSB0 by relying on locked_by being directly followed by probe_line in
  // the output.
  const std::string lockedBy = "\"locked_by\": " + (GetParam().Held ? self : "null");
  EXPECT_NE(run.Out.find(lockedBy + ", \"probe_line\": \"USB:" + DevText("ttyUSB0") + "\""),
            std::string::npos)
      << run.Out;
  // First and last match are the same place when the id occurs once; when nothing is held both are
  // npos, which passes too.
  EXPECT_EQ(run.Out.find("\"locked_by\": " + self), run.Out.rfind("\"locked_by\": " + self))
      << "one port only";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KorlinkPortsLock,
    testing::Values(TLockCase{"AsciiPid", "ttyUSB0", "@self", true},
                    TLockCase{"BinaryPid", "ttyUSB0", "@self-binary", true},
                    TLockCase{"ByIdName", "usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0", "@self", true},
                    TLockCase{"DeadProcess", "ttyUSB0", std::string(DeadPid) + "\n", false},
                    TLockCase{"NoPid", "ttyUSB0", "garbage\n", false},
                    TLockCase{"Empty", "ttyUSB0", "", false},
                    TLockCase{"SymbolicLinkIsNoLock", "ttyUSB0", "", false}),
    [](const testing::TestParamInfo<TLockCase>& info) { return info.param.Name; });

TEST_F(KorlinkPorts, ProbeColumnFollowsLinks)
{
  // The adapter by its stable name, the UART with a speed, and a network line.
  TProbeHome::Write(FHome.XdgDir() + "/lab.prb",
                    "USB:" + DevText("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0") + "\n" +
                        "TTY:" + DevText("ttyS0") + ":9600\n" + "UDP:127.0.0.1\n# USB:" + DevText("ttyACM0") +
                        "\n");
  const TProgramRun run = Run({"ports", "--probe", "lab.prb", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  std::vector<std::string> named;
  // in_probe is the last field of each object, so what follows the last ", " is that field and the
  // closing brace.
  std::istringstream out(run.Out);
  for (std::string line; std::getline(out, line);)
    named.push_back(line.substr(line.rfind(", ") + 2));
  // In listing order: ttyACM0 is named only in a comment, ttyS0 matches despite its :9600, ttyUSB0
  // matches through its by-id link, and ttyUSB10 is not named.
  EXPECT_EQ(named, (std::vector<std::string>{"\"in_probe\": false}", "\"in_probe\": true}",
                                             "\"in_probe\": true}", "\"in_probe\": false}"}));

  const TProgramRun table = Run({"ports", "--probe", "lab.prb"});
  EXPECT_NE(table.Out.find("LOCKED BY  IN PROBE  BY-ID"), std::string::npos) << table.Out;
}

// Who holds a port, by its lock file or by flock, in both forms of the listing.
TEST_F(KorlinkPorts, HolderByLockFileOrFlock)
{
  const std::string self = std::to_string(::getpid());
  const std::string program = korlink::test::ProcessName(::getpid());
  const struct {
    const char* Lock;
    bool LockFile;
  } cases[] = {{"lock file", true}, {"flock", false}};
  for (const auto& c : cases) {
    int fd = -1;
    if (c.LockFile) {
      Lock("ttyUSB0", self + "\n");
    } else {
      // Close-on-exec keeps the descriptor out of the korlink child, leaving this process as the
      // only holder. Reading access is enough for an exclusive flock.
      fd = ::open(DevText("ttyUSB0").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    // Both listings are taken while the port is held. The lock is released before the checks, so
    // the next case starts with a free port.
    const TProgramRun json = Run({"ports", "--json"});
    const TProgramRun table = Run({"ports"});
    if (c.LockFile)
      fs::remove(FHome.Root() / "lock" / "LCK..ttyUSB0");
    else
      ::close(fd);
    // locked_by speaks for lock files alone: under flock it is null, while holder still names the
    // process.
    EXPECT_NE(json.Out.find("\"locked_by\": " + (c.LockFile ? self : "null") + ", \"probe_line\": \"USB:" +
                            DevText("ttyUSB0") + "\", \"holder\": {\"pid\": " + self + ", \"program\": \"" +
                            program + "\", \"lock\": \"" + c.Lock + "\"}}"),
              std::string::npos)
        << json.Out;
    EXPECT_NE(table.Out.find("  " + self + " (" + program + ", " + c.Lock + ")  "), std::string::npos)
        << table.Out;
  }
}

TEST_F(KorlinkPorts, ProbeFileProblems)
{
  // No file: the default lines, which name no device of this machine.
  const TProgramRun missing = Run({"ports", "--probe"});
  // A missing probe file is only reported on stderr; the listing still succeeds, with no port
  // marked "yes".
  EXPECT_EQ(missing.Exit, 0);
  EXPECT_NE(missing.Err.find("no probe file korvane.prb"), std::string::npos) << missing.Err;
  EXPECT_EQ(missing.Out.find("yes"), std::string::npos) << missing.Out;

  // A directory in the file's place exists but cannot be read as a file, whatever the user's
  // permissions, and that is an error.
  fs::create_directories(FHome.XdgDir() + "/korvane.prb");
  const TProgramRun unreadable = Run({"ports", "--probe"});
  EXPECT_EQ(unreadable.Exit, 2);
  EXPECT_NE(unreadable.Err.find("korvane.prb"), std::string::npos) << unreadable.Err;
}

TEST_F(KorlinkPorts, NoTreeNoDevices)
{
  // Replaces the fixture's sysfs root for the rest of this test.
  const TEnvVar nowhere{"KORLINK_SYSFS_ROOT", (FHome.Root() / "absent").string()};
  const TProgramRun table = Run({"ports"});
  EXPECT_EQ(table.Exit, 0);
  EXPECT_EQ(table.Out, "");
  // The notice goes to stderr and the exit status stays 0, so a script reading stdout just gets no
  // lines.
  EXPECT_EQ(table.Err, "korlink: no serial devices found\n");
  const TProgramRun json = Run({"ports", "--json"});
  EXPECT_EQ(json.Exit, 0);
  EXPECT_EQ(json.Out, "");
}

} // namespace
