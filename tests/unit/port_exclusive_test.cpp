// Exclusive access to a serial port against the programs people use beside
// korlink, in both directions, on a korvane-sim pseudo-terminal: a port that
// tio, picocom, pyserial (exclusive=True), a bare flock, exclusive mode or a
// lock file holds is refused with its holder named; a port a link holds is
// refused to each of them; closing releases all three locks; a lock
// directory that takes no lock files is told once and leaves the other two.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/PortHolder.h"
#include "platform/SerialPort.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/ProcessName.h"
#include "support/RunProgram.h"

namespace korlink {
namespace {

using test::HolderWords;
using test::RunProgram;
using test::TChildProcess;
using test::TFd;
using test::TProbeHome;
using test::TProgramRun;
using test::TPtySim;

constexpr const char* Python = "/usr/bin/python3";
// A bound on each peer program's run, so a peer that wrongly gets the port
// and stays connected cannot hang the test.
constexpr const char* PeerLimitSeconds = "20";

bool Installed(const char* program)
{
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

bool PyserialInstalled()
{
  return RunProgram(Python, {"-c", "import serial"}).Exit == 0;
}

// Waits for `state` with a generous bound that only guards against a hang.
bool WaitFor(const std::function<bool()>& state)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process that holds a flock on `device` as /proc/locks lists it; 0 for none.
pid_t FlockedBy(const std::string& device)
{
  struct stat st {};
  if (stat(device.c_str(), &st) != 0)
    return 0;
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(key) == std::string::npos || line.find("FLOCK") == std::string::npos ||
        line.find("->") != std::string::npos)
      continue;
    const std::size_t at = line.find(key);
    const std::size_t start = line.rfind(' ', at - 1);
    return static_cast<pid_t>(std::stol(line.substr(start + 1, at - start - 1)));
  }
  return 0;
}

// Whether the terminal is in exclusive mode.
bool Exclusive(const std::string& device)
{
  const TFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0)
    return errno == EBUSY; // exclusive mode keeps out every opener but root
  int exclusive = 0;
  return ioctl(fd.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

pid_t ParentOf(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("PPid:", 0) == 0)
      return static_cast<pid_t>(std::stol(line.substr(5)));
  return 0;
}

std::string LockFileOf(const TProbeHome& home, const std::string& device)
{
  return (home.Root() / "lock" / ("LCK.." + std::filesystem::path(device).filename().string())).string();
}

// What `korlink scan --why` says about the probe line "TTY:device".
std::string WhyNotOpened(const TProbeHome& home, const std::string& device)
{
#ifdef KORLINK_PATH
  const std::string probe = TProbeHome::Write(home.Root() / "one.prb", "TTY:" + device + "\n");
  const TProgramRun run = RunProgram(KORLINK_PATH, {"scan", "--why", "--probe", probe}, "");
  const std::string prefix = "korlink: line 1: TTY:" + device + ": ";
  const std::size_t at = run.Err.find(prefix);
  if (at == std::string::npos)
    return run.Out + run.Err;
  const std::size_t end = run.Err.find('\n', at);
  return run.Err.substr(at + prefix.size(), end - at - prefix.size());
#else
  (void)home;
  (void)device;
  return {};
#endif
}

// ---- Another program holds the port: the link is refused and names it ----

enum class THeldBy { Flock, Exclusive, LockFile };

struct THolderCase {
  const char* Name;
  const char* Needs;   // a program that must be installed, or "pyserial"
  bool UnderTerminal;  // started under script(1): the holder is its child
  const char* Program; // the holder's command name
  THeldBy Lock;
  std::vector<std::string> (*Command)(const std::string& device);
};

// script(1) runs the command through $SHELL, or /bin/sh where none is set,
// which need not replace itself with the command; exec makes the program
// script's own child whatever the shell.
std::vector<std::string> Terminal(const std::string& command)
{
  return {"/usr/bin/script", "-qfc", "exec " + command, "/dev/null"};
}

const THolderCase HolderCases[] = {
    {"tio", "tio", true, "tio", THeldBy::Flock, [](const std::string& d) { return Terminal("tio " + d); }},
    {"picocom", "picocom", true, "picocom", THeldBy::Flock,
     [](const std::string& d) { return Terminal("picocom " + d); }},
    {"pyserial_exclusive", "pyserial", false, "python3", THeldBy::Flock,
     [](const std::string& d) {
       return std::vector<std::string>{
           Python, "-c",
           "import serial, signal, sys; s = serial.Serial(sys.argv[1], exclusive=True); signal.pause()", d};
     }},
    {"bare_flock", "python3", false, "python3", THeldBy::Flock,
     [](const std::string& d) {
       return std::vector<std::string>{Python, "-c",
                                       "import fcntl, os, signal, sys\n"
                                       "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                                       "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                       "signal.pause()",
                                       d};
     }},
    {"exclusive_mode", "python3", false, "python3", THeldBy::Exclusive,
     [](const std::string& d) {
       return std::vector<std::string>{Python, "-c",
                                       "import fcntl, os, signal, sys, termios\n"
                                       "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                                       "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                       "signal.pause()",
                                       d};
     }},
    {"lock_file", "python3", false, "python3", THeldBy::LockFile,
     [](const std::string&) {
       return std::vector<std::string>{Python, "-c", "import signal; signal.pause()"};
     }},
};

void PrintTo(const THolderCase& c, std::ostream* os)
{
  *os << c.Name;
}

class OtherProgramHolds : public testing::TestWithParam<THolderCase> {};

TEST_P(OtherProgramHolds, LinkIsRefusedWithTheHolderNamed)
{
  const THolderCase& c = GetParam();
  if (std::string(c.Needs) == "pyserial" ? !PyserialInstalled() : !Installed(c.Needs))
    GTEST_SKIP() << c.Needs << " is not installed";
  TProbeHome home;
  TPtySim sim({});
  const std::string device = sim.Slave();
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const TFd keepOpen(input[1]); // the terminal's input stays open while it runs
  const TFd readEnd(input[0]);
  const TFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  TChildProcess peer(c.Command(device), devNull.Get(), devNull.Get(), readEnd.Get());

  pid_t holder = 0;
  switch (c.Lock) {
  case THeldBy::Flock: ASSERT_TRUE(WaitFor([&] { return (holder = FlockedBy(device)) > 0; })); break;
  case THeldBy::Exclusive:
    ASSERT_TRUE(WaitFor([&] { return Exclusive(device); }));
    holder = peer.Pid();
    break;
  case THeldBy::LockFile:
    holder = peer.Pid();
    TProbeHome::Write(LockFileOf(home, device), std::to_string(holder) + "\n");
    break;
  }
  EXPECT_EQ(c.UnderTerminal ? ParentOf(holder) : holder, peer.Pid()) << "the lock is the peer's";
  ASSERT_TRUE(WaitFor([&] { return test::ProcessName(holder) == c.Program; })) << "the peer has started";
  EXPECT_EQ(WhyNotOpened(home, device), "port locked by " + HolderWords(holder));

  // The refusal took nothing from the peer: it still holds the port.
  if (c.Lock == THeldBy::Flock) {
    EXPECT_EQ(FlockedBy(device), holder);
  } else if (c.Lock == THeldBy::Exclusive) {
    EXPECT_TRUE(Exclusive(device));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, OtherProgramHolds, testing::ValuesIn(HolderCases),
                         [](const testing::TestParamInfo<THolderCase>& info) { return info.param.Name; });

// ---- A link holds the port: each program is refused ----

struct TRefusedCase {
  const char* Name;
  const char* Needs;
  std::vector<std::string> (*Command)(const std::string& device);
  const char* Says; // what the refused program prints; empty: only its exit status tells
};

std::vector<std::string> Bounded(std::vector<std::string> command)
{
  command.insert(command.begin(), PeerLimitSeconds);
  return command;
}

// pyserial opening the port as a user without CAP_SYS_ADMIN, whom exclusive
// mode keeps out (root passes it).
std::vector<std::string> AsNobody(std::vector<std::string> command)
{
  command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return command;
}

const TRefusedCase RefusedCases[] = {
    {"tio", "tio",
     [](const std::string& d) {
       return std::vector<std::string>{"/usr/bin/script", "-qefc", "exec tio -n " + d, "/dev/null"};
     },
     "Device file is locked by another process"},
    {"picocom", "picocom",
     [](const std::string& d) {
       return std::vector<std::string>{"/usr/bin/script", "-qefc", "exec picocom " + d, "/dev/null"};
     },
     "cannot lock"},
    {"pyserial_exclusive", "pyserial",
     [](const std::string& d) {
       return std::vector<std::string>{Python, "-c",
                                       "import serial, sys; serial.Serial(sys.argv[1], exclusive=True)", d};
     },
     "Could not exclusively lock port"},
    {"pyserial_as_user", "pyserial",
     [](const std::string& d) {
       return AsNobody({Python, "-c", "import serial, sys; serial.Serial(sys.argv[1])", d});
     },
     "Device or resource busy"},
    {"bare_flock", "flock",
     [](const std::string& d) {
       return std::vector<std::string>{"/usr/bin/flock", "-n", d, "true"};
     },
     ""},
};

void PrintTo(const TRefusedCase& c, std::ostream* os)
{
  *os << c.Name;
}

class LinkHolds : public testing::TestWithParam<TRefusedCase> {};

TEST_P(LinkHolds, OtherProgramIsRefused)
{
  const TRefusedCase& c = GetParam();
  if (std::string(c.Needs) == "pyserial" ? !PyserialInstalled() : !Installed(c.Needs))
    GTEST_SKIP() << c.Needs << " is not installed";
  const bool root = geteuid() == 0;
  if (!root && std::string(c.Name) == "pyserial_as_user")
    GTEST_SKIP() << "only root can run the peer as another user";
  TProbeHome home;
  TPtySim sim({});
  const std::string device = sim.Slave();
  ASSERT_EQ(chmod(device.c_str(), 0666), 0); // so that an unprivileged peer may try
  TSerialPort port;
  port.Connect(device);
  ASSERT_EQ(port.LastError(), 0) << TSerialPort::ErrorText(port.LastError());

  const TProgramRun run = RunProgram("/usr/bin/timeout", Bounded(c.Command(device)), "");
  EXPECT_NE(run.Exit, 0) << run.Out << run.Err;
  EXPECT_NE(run.Exit, 124) << "the peer got the port and stayed";
  // Root passes exclusive mode and meets the program's own lock; anyone else
  // is refused by the kernel first, which each program reports as a busy device.
  const std::string said = run.Out + run.Err;
  EXPECT_TRUE(said.find(c.Says) != std::string::npos ||
              (!root && said.find(std::strerror(EBUSY)) != std::string::npos))
      << said;
  EXPECT_TRUE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Peers, LinkHolds, testing::ValuesIn(RefusedCases),
                         [](const testing::TestParamInfo<TRefusedCase>& info) { return info.param.Name; });

TEST(PortExclusive, CloseReleasesAllThreeLocks)
{
  TProbeHome home;
  TPtySim sim({});
  const std::string device = sim.Slave();
  TSerialPort port;
  port.Connect(device);
  ASSERT_EQ(port.LastError(), 0) << TSerialPort::ErrorText(port.LastError());
  EXPECT_EQ(FlockedBy(device), getpid());
  EXPECT_TRUE(Exclusive(device));
  EXPECT_TRUE(std::filesystem::exists(LockFileOf(home, device)));

  port.CloseSocket();
  EXPECT_EQ(FlockedBy(device), 0);
  // The simulator keeps the slave open, so exclusive mode would outlive a
  // plain close.
  EXPECT_FALSE(Exclusive(device));
  EXPECT_FALSE(std::filesystem::exists(LockFileOf(home, device)));
  EXPECT_EQ(RunProgram("/usr/bin/flock", {"-n", device, "true"}).Exit, 0);

  // And the port opens again.
  port.Connect(device);
  EXPECT_EQ(port.LastError(), 0) << TSerialPort::ErrorText(port.LastError());
}

// Standard error of this process, taken while `action` runs.
std::string StandardErrorOf(const std::function<void()>& action)
{
  std::fflush(stderr);
  const TFd saved(dup(STDERR_FILENO));
  const std::string path = "/tmp/korlink-stderr-" + std::to_string(getpid());
  const TFd file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  dup2(file.Get(), STDERR_FILENO);
  action();
  std::fflush(stderr);
  dup2(saved.Get(), STDERR_FILENO);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return text;
}

TEST(PortExclusive, UnwritableLockDirectoryIsToldOnceAndTheOtherLocksHold)
{
  TProbeHome home;
  // A lock directory below a plain file cannot be made, not even by root.
  TProbeHome::Write(home.Root() / "plain", "");
  test::TEnvVar lockDir("KORLINK_LOCK_DIR", (home.Root() / "plain" / "lock").string());
  TPtySim one({}), two({});
  TSerialPort first, second;
  const std::string told = StandardErrorOf([&] {
    first.Connect(one.Slave());
    second.Connect(two.Slave());
  });
  ASSERT_EQ(first.LastError(), 0) << TSerialPort::ErrorText(first.LastError());
  ASSERT_EQ(second.LastError(), 0) << TSerialPort::ErrorText(second.LastError());
  const std::string line = "korlink: no lock file made in " + (home.Root() / "plain" / "lock").string() +
                           " (Not a directory): ports are opened with flock and exclusive mode only\n";
  EXPECT_EQ(told, line);
  for (const std::string& device : {one.Slave(), two.Slave()}) {
    EXPECT_EQ(FlockedBy(device), getpid()) << device;
    EXPECT_TRUE(Exclusive(device)) << device;
    // Refused: by flock (1) as root, by exclusive mode opening the file (66) otherwise.
    EXPECT_EQ(RunProgram("/usr/bin/flock", {"-n", device, "true"}).Exit, geteuid() == 0 ? 1 : 66) << device;
  }
  // Without lock files, flock still keeps a second port of this very process out.
  TSerialPort third;
  third.Connect(one.Slave());
  EXPECT_EQ(third.LastError(), EBUSY);
  ASSERT_TRUE(third.Holder().has_value());
  EXPECT_EQ(third.Holder()->Pid, getpid());
  EXPECT_EQ(third.Holder()->Kind, TPortLockKind::Flock);
  EXPECT_TRUE(first.IsOpen());
}

// ---- Reading /proc/locks ----

TEST(PortExclusive, ProcLocksLines)
{
  const struct {
    const char* Line;
    bool Held;
    pid_t Pid;
    unsigned Major, Minor;
    unsigned long long Inode;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 4242 00:1b:3 0 EOF", true, 4242, 0x00, 0x1b, 3},
      {"2: FLOCK  ADVISORY  READ 17 fd:01:1234567 0 EOF", true, 17, 0xfd, 0x01, 1234567},
      {"3: -> FLOCK  ADVISORY  WRITE 99 00:1b:3 0 EOF", false, 0, 0, 0, 0}, // waiting, not holding
      {"4: POSIX  ADVISORY  WRITE 4242 00:1b:3 0 EOF", false, 0, 0, 0, 0},
      {"5: OFDLCK ADVISORY  WRITE -1 00:1b:3 0 EOF", false, 0, 0, 0, 0},
      {"6: FLOCK  ADVISORY  WRITE 4242 00:1b 0 EOF", false, 0, 0, 0, 0},
      {"7: FLOCK  ADVISORY  WRITE x 00:1b:3 0 EOF", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::vector<TFlockEntry> entries = ParseProcLocks(c.Line);
    ASSERT_EQ(entries.size(), c.Held ? 1u : 0u) << c.Line;
    if (!c.Held)
      continue;
    EXPECT_EQ(entries[0].Pid, c.Pid) << c.Line;
    EXPECT_EQ(entries[0].Major, c.Major) << c.Line;
    EXPECT_EQ(entries[0].Minor, c.Minor) << c.Line;
    EXPECT_EQ(entries[0].Inode, c.Inode) << c.Line;
  }
  const std::vector<TFlockEntry> both = ParseProcLocks("1: FLOCK ADVISORY WRITE 5 00:1b:3 0 EOF\n"
                                                       "2: FLOCK ADVISORY WRITE 6 00:1b:4 0 EOF\n");
  EXPECT_EQ(FlockHolderIn(both, makedev(0, 0x1b), 4), 6);
  EXPECT_EQ(FlockHolderIn(both, makedev(0, 0x1c), 4), 0);
}

} // namespace
} // namespace korlink
