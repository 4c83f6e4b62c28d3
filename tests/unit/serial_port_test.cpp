// The serial-port facility on real pseudo-terminals: device names, lock
// files, line settings and speeds, traffic, hang-up and closing under a
// waiting receiver or a stalled sender.
#include <gtest/gtest.h>

#include <future>
#include <sys/ioctl.h>
#include <thread>

#include "platform/Clock.h"
#include "platform/SerialLock.h"
#include "platform/SerialPort.h"
#include "platform/SerialSpeed2.h"
#include "serial_fixture.h"

using namespace korlink;
using namespace serialtest;

namespace {

// Builds the text a held lock file must contain: the pid right-aligned to ten characters, then a
// newline. For pid 4321 that is six spaces, "4321" and the newline, eleven bytes in all.
std::string PidText(pid_t pid)
{
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// The id of a process that has ended and been reaped.
pid_t DeadPid()
{
  const pid_t child = fork();
  // _exit ends the child at once, so it runs none of the test program's exit handlers and does not
  // flush its copy of the parent's output buffers.
  if (child == 0)
    _exit(0);
  int status = 0;
  // The wait matters: until it is reaped, an ended child is a zombie whose pid still counts as
  // existing.
  waitpid(child, &status, 0);
  return child;
}

class SerialPortTest : public ::testing::Test {
protected:
  // Member order matters. The lock directory is set up before the port exists and, as members are
  // destroyed in reverse, outlives it; the port goes first, then the pty, then the directory.
  TLockDir FLocks;
  TPty FPty;
  TSerialPort FPort;
};

TEST(SerialDeviceName, ComNamesMapToBuiltInPorts)
{
  // The number after COM, in any letter case, less one gives the ttyS number, so "Com12" becomes
  // /dev/ttyS11. Names that do not fit come back unchanged: COM0 has no port below it, and a
  // missing number, a sign or trailing text does not count as a number.
  const std::pair<const char*, const char*> cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"com3", "/dev/ttyS2"},
      {"Com12", "/dev/ttyS11"},
      {"COM0", "COM0"},
      {"COM", "COM"},
      {"COM1x", "COM1x"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"COM-1", "COM-1"},
  };
  for (const auto& [name, device] : cases)
    EXPECT_EQ(TSerialPort::DeviceName(name), device) << name;
}

TEST_F(SerialPortTest, LockHoldsTenCharacterPidUntilClose)
{
  const std::string lock = FLocks.LockFor(FPty.Slave());
  FPort.Connect(FPty.Slave());
  ASSERT_EQ(FPort.LastError(), 0) << TSerialPort::ErrorText(FPort.LastError());
  EXPECT_EQ(ReadFile(lock), PidText(getpid()));
  EXPECT_EQ(TSerialLock::LockPath(FPty.Slave()), lock);

  FPort.CloseSocket();
  EXPECT_FALSE(fs::exists(lock));
  FPort.CloseSocket(); // harmless when closed
  EXPECT_FALSE(FPort.IsOpen());
}

TEST_F(SerialPortTest, MissingLockDirectoryIsCreated)
{
  const std::string nested = FLocks.Path() + "/a/b";
  // FPort was constructed before this change, so the test passes only if the directory is looked
  // up at connect time. Neither "a" nor "a/b" exists yet, so both levels have to be created.
  setenv("KORLINK_LOCK_DIR", nested.c_str(), 1);
  FPort.Connect(FPty.Slave());
  EXPECT_EQ(FPort.LastError(), 0) << TSerialPort::ErrorText(FPort.LastError());
  EXPECT_TRUE(fs::exists(nested + "/LCK.." + fs::path(FPty.Slave()).filename().string()));
}

// What an existing entry at the lock path does to a connect.
TEST_F(SerialPortTest, ExistingLockEntries)
{
  const std::string lock = FLocks.LockFor(FPty.Slave());
  const std::string elsewhere = FLocks.Path() + "/elsewhere";
  struct TCase {
    const char* Name;
    // Run inside the loop after the clean-up, not when the table is built, so each case starts
    // from an empty lock path and a dead pid is obtained just before it is used.
    std::function<void()> Place;
    bool Opens;
  };
  const TCase cases[] = {
      {"live process", [&] { WriteFile(lock, PidText(getppid())); }, false},
      {"this process", [&] { WriteFile(lock, PidText(getpid())); }, false},
      {"stale process", [&] { WriteFile(lock, PidText(DeadPid())); }, true},
      {"no process named", [&] { WriteFile(lock, "garbage\n"); }, true},
      {"symlink to nothing", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), lock.c_str()), 0); }, false},
      {"symlink to a stale lock",
       [&] {
         WriteFile(elsewhere, PidText(DeadPid()));
         ASSERT_EQ(symlink(elsewhere.c_str(), lock.c_str()), 0);
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removing a symlink leaves its target, which is why the target is removed separately.
    fs::remove(lock);
    fs::remove(elsewhere);
    c.Place();
    const bool wasLink = fs::is_symlink(lock);
    // Empty when the symlink points to nothing, since ReadFile returns an empty string for a file
    // it cannot open.
    const std::string before = wasLink ? ReadFile(elsewhere) : ReadFile(lock);

    TSerialPort port;
    port.Connect(FPty.Slave());
    EXPECT_EQ(port.LastError() == 0, c.Opens) << TSerialPort::ErrorText(port.LastError());
    if (c.Opens) {
      EXPECT_EQ(ReadFile(lock), PidText(getpid()));
      port.CloseSocket();
      EXPECT_FALSE(fs::exists(lock));
    } else if (wasLink) {
      // Neither followed nor removed.
      EXPECT_TRUE(fs::is_symlink(lock));
      EXPECT_EQ(ReadFile(elsewhere), before);
      // For the dangling link `before` is empty, so the target must still not exist: nothing was
      // created through the link. For the link to a stale lock it holds the pid text, so the
      // target must still be there.
      EXPECT_EQ(fs::exists(elsewhere), !before.empty());
    } else {
      EXPECT_EQ(ReadFile(lock), before);
    }
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST_F(SerialPortTest, SecondConnectLeavesPortConnected)
{
  FPort.Connect(FPty.Slave());
  ASSERT_EQ(FPort.LastError(), 0);
  FPort.Connect(FPty.Slave());
  EXPECT_EQ(FPort.LastError(), EISCONN);
  EXPECT_TRUE(FPort.IsOpen());
  // The refused connect must not disturb the first one, so bytes still have to reach the same
  // master.
  EXPECT_EQ(FPort.SendString("still here", ForeverMs), TSerialPort::TSent::All);
  EXPECT_EQ(FPty.ReadMaster(10), "still here");
}

TEST_F(SerialPortTest, ClosedPortReportsNotOpen)
{
  char buffer[4];
  FPort.Config(115200, 8, 'N', 1, false, false);
  EXPECT_EQ(FPort.LastError(), TSerialPort::ErrPortNotOpen);
  EXPECT_FALSE(FPort.InputWaiting());
  EXPECT_EQ(FPort.LastError(), TSerialPort::ErrPortNotOpen);
  EXPECT_EQ(FPort.RecvBufferEx(buffer, 4, 10), 0);
  EXPECT_EQ(FPort.LastError(), TSerialPort::ErrPortNotOpen);
  EXPECT_EQ(FPort.SendString("nowhere", ForeverMs), TSerialPort::TSent::Failed);
  EXPECT_EQ(FPort.CurrentSpeed(), 0);

  // A connect that fails on the device itself must leave no lock file behind either.
  FPort.Connect("/nonexistent/ttyS0");
  EXPECT_EQ(FPort.LastError(), ENOENT);
  EXPECT_FALSE(fs::exists(FLocks.LockFor("/nonexistent/ttyS0")));
}

// Raw 8N1 with the requested flow control and exactly the requested speed,
// standard or not (a pty takes any speed through termios2).
TEST_F(SerialPortTest, LineSettingsAndSpeeds)
{
  struct TCase {
    int Baud;
    bool HardFlow;
  };
  // The cases run on one open port, so the order also covers changes: from standard to
  // non-standard speeds and back, and flow control switched on, off and on again.
  const TCase cases[] = {{9600, false},   {115200, false}, {4000000, false}, {1250000, true},
                         {250000, false}, {31250, true},   {9600, true}};
  // Opened before the port: its exclusive mode keeps later openers out.
  const int observer = open(FPty.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  FPort.Connect(FPty.Slave());
  ASSERT_EQ(FPort.LastError(), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Baud);
    FPort.Config(c.Baud, 8, 'N', 1, false, c.HardFlow);
    ASSERT_EQ(FPort.LastError(), 0) << TSerialPort::ErrorText(FPort.LastError());
    EXPECT_EQ(FPort.CurrentSpeed(), c.Baud);
    int speed = 0;
    // Read through the second descriptor, which shares the terminal's settings, so this checks the
    // device and not just what the port reports.
    ASSERT_EQ(SerialGetSpeed2(observer, &speed), 0);
    EXPECT_EQ(speed, c.Baud);

    termios tio{};
    ASSERT_EQ(tcgetattr(observer, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // Equal to CS8 alone means eight data bits with the parity and second stop bit flags clear.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.HardFlow);
  }
  close(observer);
}

TEST_F(SerialPortTest, TrafficBothWays)
{
  FPort.Connect(FPty.Slave());
  FPort.Config(115200, 8, 'N', 1, false, false);
  ASSERT_EQ(FPort.LastError(), 0);

  // Larger than the pty buffers, so sending must wait for room.
  std::string out(200000, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 256 shifts each block by one, so byte 0
  // is 0 and byte 256 is 1. A lost or doubled block therefore shows up.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i * 7 + i / 256);
  // The reader needs its own thread: with nobody draining the master, the unlimited send below
  // would never return.
  auto received = std::async(std::launch::async, [&] { return FPty.ReadMaster(out.size()); });
  EXPECT_EQ(FPort.SendString(out, ForeverMs), TSerialPort::TSent::All);
  EXPECT_TRUE(received.get() == out);

  // The explicit length keeps the zero byte from ending the string after one character. Carriage
  // return, zero and 0xff must all arrive unaltered.
  const std::string in("\r\x00\xff reply\r", 10);
  ASSERT_EQ(write(FPty.Master(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string got;
  char buffer[64];
  // One receive may return only part of the data, so the pieces are collected until all ten bytes
  // are there.
  while (got.size() < in.size()) {
    const int n = FPort.RecvBufferEx(buffer, sizeof buffer, 2000);
    ASSERT_GT(n, 0) << TSerialPort::ErrorText(FPort.LastError());
    EXPECT_EQ(FPort.LastError(), 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, in);

  EXPECT_EQ(FPort.RecvBufferEx(buffer, sizeof buffer, 5), 0);
  EXPECT_EQ(FPort.LastError(), TSerialPort::ErrRecvTimeout);
  EXPECT_FALSE(FPort.InputWaiting());
}

TEST_F(SerialPortTest, InputWaitingSeesUnreadBytes)
{
  FPort.Connect(FPty.Slave());
  FPort.Config(115200, 8, 'N', 1, false, false);
  EXPECT_FALSE(FPort.InputWaiting());
  ASSERT_EQ(write(FPty.Master(), "12345", 5), 5);
  bool waiting = false;
  // Bytes written to the master may take a moment to appear on the slave, so this polls for about
  // ten seconds at most.
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = FPort.InputWaiting();
    usleep(1000);
  }
  EXPECT_TRUE(waiting);
  char bytes[5];
  // All five bytes are still there, so asking whether input waits consumes nothing.
  EXPECT_EQ(FPort.RecvBufferEx(bytes, 5, 1000), 5);
}

TEST_F(SerialPortTest, HangUpIsAPortFailure)
{
  FPort.Connect(FPty.Slave());
  FPort.Config(115200, 8, 'N', 1, false, false);
  FPty.CloseMaster();
  char buffer[8];
  // A time-out also returns 0; only LastError tells the two apart.
  EXPECT_EQ(FPort.RecvBufferEx(buffer, sizeof buffer, 1000), 0);
  EXPECT_EQ(FPort.LastError(), EIO) << TSerialPort::ErrorText(FPort.LastError());
}

TEST_F(SerialPortTest, CloseReleasesWaitingReceiverAndStalledSender)
{
  FPort.Connect(FPty.Slave());
  FPort.Config(115200, 8, 'N', 1, false, false);
  ASSERT_EQ(FPort.LastError(), 0);
  // This wait is 60 s but the check below allows 10 s, so only the close can release it in time.
  auto receiver = std::async(std::launch::async, [&] {
    char buffer[8];
    return FPort.RecvBufferEx(buffer, sizeof buffer, 60000);
  });
  // Nobody reads the master: a sender with a stall limit gives up once the
  // buffers are full; one without waits until the port is closed.
  EXPECT_EQ(FPort.SendString(std::string(4 << 20, 'x'), 100), TSerialPort::TSent::Stalled);
  auto sender =
      std::async(std::launch::async, [&] { return FPort.SendString(std::string(4 << 20, 'x'), ForeverMs); });
  // Gives the sender time to start waiting for room before the port is closed under it.
  usleep(50000);
  FPort.CloseSocket();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 0);
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sender.get(), TSerialPort::TSent::Failed);
  EXPECT_FALSE(fs::exists(FLocks.LockFor(FPty.Slave())));
}

} // namespace
