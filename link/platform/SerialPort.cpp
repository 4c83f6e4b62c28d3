#include "platform/SerialPort.h"

#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/SerialLock.h"
#include "platform/SerialSpeed2.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace korlink {

namespace {

// The base clock the custom divisor of a non-standard speed is reckoned from.
constexpr int CustomBaudBase = 24000000;

// Writes after a poll for room go in pieces no larger than the amount a tty
// promises room for when it reports writable, so a write rarely blocks.
constexpr std::size_t SendPiece = 256;

struct TSpeedCode {
  int Baud;
  speed_t Code;
};

constexpr TSpeedCode SpeedCodes[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

bool FindSpeedCode(int baud, speed_t& code)
{
  for (const TSpeedCode& entry : SpeedCodes) {
    if (entry.Baud == baud) {
      code = entry.Code;
      return true;
    }
  }
  return false;
}

// The wait poll() makes until `deadline`: -1 for none, else whole
// milliseconds rounded up, so a wait never ends before its deadline.
int PollTimeoutMs(const TDeadline& deadline)
{
  if (deadline.Forever())
    return -1;
  const auto left = deadline.End() - TDeadline::TClock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, ForeverMs));
}

// Modem-line and flush requests a device does not implement (a pty among
// them) are not failures of the port.
bool NotSupported(int err)
{
  return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Said once per process: a lock directory that refuses lock files usually
// refuses all of them, and one line tells what every port then lacks.
void TellUnwritableLockDirectoryOnce(int err)
{
  static std::atomic<bool> told{false};
  if (told.exchange(true))
    return;
  const std::string line = "korlink: no lock file made in " + TSerialLock::LockDirectory() + " (" +
                           std::error_code(err, std::generic_category()).message() +
                           "): ports are opened with flock and exclusive mode only\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

// Makes the driver take B38400 as speed baud through the custom divisor.
// Returns false when the driver refuses or ignores the request.
bool SetCustomDivisor(int fd, int baud)
{
  const int divisor = CustomBaudBase / baud;
  if (divisor <= 0)
    return false;
  struct serial_struct serial {};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0)
    return false;
  serial.baud_base = CustomBaudBase;
  serial.custom_divisor = divisor;
  serial.flags = (serial.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST | ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &serial) != 0)
    return false;
  struct serial_struct check {};
  return ioctl(fd, TIOCGSERIAL, &check) == 0 && (check.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST &&
         check.custom_divisor == divisor;
}

// A custom divisor left on the port would turn a later B38400 into another speed.
void ClearCustomDivisor(int fd)
{
  struct serial_struct serial {};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_SPD_MASK) == 0)
    return;
  serial.flags &= ~ASYNC_SPD_MASK;
  serial.custom_divisor = 0;
  ioctl(fd, TIOCSSERIAL, &serial);
}

} // namespace

// One use of the descriptor: while it lives, close waits before closing it.
class TSerialPort::TUse {
public:
  explicit TUse(TSerialPort& port) : FPort(port) { FOk = port.Acquire(Fd, Wake); }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;
  ~TUse()
  {
    if (FOk)
      FPort.Release();
  }
  explicit operator bool() const { return FOk; }

  int Fd = -1;
  int Wake = -1;

private:
  TSerialPort& FPort;
  bool FOk = false;
};

TSerialPort::TSerialPort() = default;

TSerialPort::~TSerialPort()
{
  CloseSocket();
}

bool TSerialPort::Acquire(int& fd, int& wake)
{
  std::lock_guard lock(FMutex);
  if (FFd < 0)
    return false;
  ++FUsers;
  fd = FFd;
  wake = FWake;
  return true;
}

void TSerialPort::Release()
{
  std::lock_guard lock(FMutex);
  if (--FUsers == 0)
    FIdle.notify_all();
}

std::string TSerialPort::DeviceName(std::string_view name)
{
  if (name.size() > 3 && name.size() <= 12) {
    const bool com = SameTextAscii(name.substr(0, 3), "com");
    const std::string_view digits = name.substr(3);
    if (com && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      long number = 0;
      for (char c : digits)
        number = number * 10 + (c - '0');
      if (number >= 1)
        return "/dev/ttyS" + std::to_string(number - 1);
    }
  }
  return std::string(name);
}

void TSerialPort::Connect(const std::string& deviceName)
{
  std::lock_guard lock(FMutex);
  if (FFd >= 0 || FClosing) {
    SetError(EISCONN);
    return;
  }
  FHolder.reset();
  const std::string path = DeviceName(deviceName);
  auto portLock = std::make_unique<TSerialLock>();
  if (const int lockError = portLock->Acquire(path); lockError != 0) {
    if (!portLock->DirectoryUnwritable()) {
      if (lockError == EBUSY)
        FHolder = TPortHolder{portLock->Holder(), ProgramName(portLock->Holder()), TPortLockKind::LockFile};
      SetError(lockError);
      return;
    }
    TellUnwritableLockDirectoryOnce(lockError);
  }
  // Non-blocking, so that a port without carrier does not hold up the open,
  // and so that no read or write ever blocks outside poll(): another program
  // with the same tty open may take the byte poll() announced, and a blocked
  // read or write could not be woken by closing.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Another program's exclusive mode refuses the open itself for anyone
    // but root: the holder is named as when it is found below.
    if (err == EBUSY) {
      struct stat st {};
      if (const pid_t locker = FlockHolder(path); locker > 0)
        FHolder = TPortHolder{locker, ProgramName(locker), TPortLockKind::Flock};
      else if (stat(path.c_str(), &st) == 0) {
        const pid_t opener = DeviceOpener(st.st_rdev);
        FHolder = TPortHolder{opener, ProgramName(opener), TPortLockKind::Exclusive};
      }
    }
    SetError(err);
    return;
  }
  bool exclusive = false;
  const auto fail = [&](int err) {
    if (exclusive)
      ioctl(fd, TIOCNXCL); // it would outlive the close (see CloseSocket)
    close(fd);
    SetError(err);
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const pid_t holder = FlockHolder(path);
      FHolder = TPortHolder{holder, ProgramName(holder), TPortLockKind::Flock};
    }
    return fail(err == EWOULDBLOCK ? EBUSY : err);
  }
  // Exclusive mode set by another program: root's open passes it, so it is
  // asked for rather than relied on to refuse the open. Looked at after
  // flock, which names its holder exactly where a program takes both.
  if (int held = 0; ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
    struct stat st {};
    const pid_t opener = fstat(fd, &st) == 0 ? DeviceOpener(st.st_rdev) : 0;
    FHolder = TPortHolder{opener, ProgramName(opener), TPortLockKind::Exclusive};
    return fail(EBUSY);
  }
  if (ioctl(fd, TIOCEXCL) == 0)
    exclusive = true;
  else if (!NotSupported(errno))
    return fail(errno);
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && !NotSupported(errno))
    return fail(errno);
  if (tcflush(fd, TCIOFLUSH) != 0 && !NotSupported(errno))
    return fail(errno);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return fail(errno);

  FFd = fd;
  FWake = wake;
  FLock = std::move(portLock);
  FCounters = 0;
  SetError(0);
}

std::optional<TPortHolder> TSerialPort::Holder() const
{
  std::lock_guard lock(FMutex);
  return FHolder;
}

void TSerialPort::Config(int baud, int dataBits, char parity, int stopBits, bool softFlow, bool hardFlow)
{
  TUse use(*this);
  if (!use) {
    SetError(ErrPortNotOpen);
    return;
  }
  static constexpr tcflag_t SizeFlags[] = {CS5, CS6, CS7, CS8};
  const char parityUpper = AsciiUpper(parity);
  if (baud < 0 || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2) ||
      (parityUpper != 'N' && parityUpper != 'E' && parityUpper != 'O')) {
    SetError(EINVAL);
    return;
  }

  struct termios tio {};
  if (tcgetattr(use.Fd, &tio) != 0) {
    SetError(errno);
    return;
  }
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if (softFlow)
    tio.c_iflag |= IXON | IXOFF;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= SizeFlags[dataBits - 5] | CREAD | CLOCAL | HUPCL;
  if (parityUpper != 'N') {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    if (parityUpper == 'O')
      tio.c_cflag |= PARODD;
  }
  if (stopBits == 2)
    tio.c_cflag |= CSTOPB;
  if (hardFlow)
    tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  speed_t code = B38400;
  const bool standard = FindSpeedCode(baud, code);
  if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 || tcsetattr(use.Fd, TCSANOW, &tio) != 0) {
    SetError(errno);
    return;
  }
  SetError(ConfigSpeed(use.Fd, standard ? -1 : baud));
}

// baud < 0: a standard speed already set through termios.
int TSerialPort::ConfigSpeed(int fd, int baud)
{
  if (baud < 0) {
    ClearCustomDivisor(fd);
    return 0;
  }
  if (SetCustomDivisor(fd, baud))
    return 0;
  // The driver has no custom divisor (every pty, many USB adapters): ask for
  // the exact speed instead.
  return SerialSetSpeed2(fd, baud);
}

int TSerialPort::CurrentSpeed()
{
  TUse use(*this);
  if (!use)
    return 0;
  int speed = 0;
  if (SerialGetSpeed2(use.Fd, &speed) != 0)
    return 0;
  struct serial_struct serial {};
  if (speed == 38400 && ioctl(use.Fd, TIOCGSERIAL, &serial) == 0 &&
      (serial.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST && serial.custom_divisor > 0)
    speed = serial.baud_base / serial.custom_divisor;
  return speed;
}

TSerialPort::TSent TSerialPort::SendString(std::string_view data, int stallMs)
{
  TUse use(*this);
  if (!use)
    return TSent::Failed;
  std::size_t done = 0;
  TDeadline stall(stallMs);
  while (done < data.size()) {
    // Wait for room together with the close signal, so close ends the wait.
    pollfd fds[2] = {{use.Fd, POLLOUT, 0}, {use.Wake, POLLIN, 0}};
    const int ready = poll(fds, 2, PollTimeoutMs(stall));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return TSent::Failed;
    }
    if (ready == 0) {
      // Nothing went out for the whole limit: drop what the port still holds,
      // so a half chunk does not reach the instrument later.
      tcflush(use.Fd, TCOFLUSH);
      return TSent::Stalled;
    }
    if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0)
      return TSent::Failed;
    if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0)
      return TSent::Failed;
    const ssize_t n = write(use.Fd, data.data() + done, std::min(SendPiece, data.size() - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return TSent::Failed;
    }
    done += static_cast<std::size_t>(n);
    if (n > 0)
      stall.Restart();
  }
  return TSent::All;
}

int TSerialPort::SendNow(std::string_view data)
{
  TUse use(*this);
  if (!use)
    return -1;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(use.Fd, data.data() + done, std::min(SendPiece, data.size() - done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno == EAGAIN ? static_cast<int>(done) : -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int>(done);
}

bool TSerialPort::InputWaiting()
{
  TUse use(*this);
  int count = 0;
  return use && ioctl(use.Fd, FIONREAD, &count) == 0 && count > 0;
}

int TSerialPort::RecvBufferEx(void* buffer, int length, int timeoutMs, int wakeFd)
{
  TUse use(*this);
  if (!use) {
    SetError(ErrPortNotOpen);
    return 0;
  }
  if (length <= 0) {
    SetError(0);
    return 0;
  }
  const TDeadline deadline(timeoutMs < 0 ? ForeverMs : timeoutMs);
  for (;;) {
    pollfd fds[3] = {{use.Fd, POLLIN, 0}, {use.Wake, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, wakeFd >= 0 ? 3 : 2, PollTimeoutMs(deadline));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      SetError(errno);
      return 0;
    }
    if (fds[1].revents != 0) {
      SetError(ErrPortNotOpen);
      return 0;
    }
    if (ready == 0 || (wakeFd >= 0 && fds[2].revents != 0 && fds[0].revents == 0)) {
      const int lineError = CheckLineErrors(use.Fd);
      SetError(lineError != 0 ? lineError : ErrRecvTimeout);
      return 0;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      SetError(EBADF);
      return 0;
    }
    const ssize_t n = read(use.Fd, buffer, static_cast<std::size_t>(length));
    if (n > 0) {
      SetError(CheckLineErrors(use.Fd));
      return static_cast<int>(n);
    }
    if (n == 0) {
      // A tty in raw mode reads nothing only once the line has hung up.
      SetError(EIO);
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN)
      continue;
    SetError(errno);
    return 0;
  }
}

int TSerialPort::CheckLineErrors(int fd)
{
  if (FCounters < 0)
    return 0;
  struct serial_icounter_struct count {};
  if (ioctl(fd, TIOCGICOUNT, &count) != 0) {
    FCounters = -1; // the driver keeps no counters (a pty does not)
    return 0;
  }
  int code = 0;
  if (FCounters > 0) {
    if (count.overrun != FOverrun)
      code = ErrOverrun;
    else if (count.buf_overrun != FBufOverrun)
      code = ErrRecvOverflow;
    else if (count.parity != FParity)
      code = ErrParity;
    else if (count.frame != FFrame)
      code = ErrFraming;
  }
  FCounters = 1;
  FFrame = count.frame;
  FParity = count.parity;
  FOverrun = count.overrun;
  FBufOverrun = count.buf_overrun;
  return code;
}

std::string TSerialPort::ErrorText(int code)
{
  switch (code) {
  case 0: return "OK";
  case ErrPortNotOpen: return "Port not open";
  case ErrRecvTimeout: return "Receive timeout";
  case ErrFraming: return "Framing error";
  case ErrOverrun: return "Overrun error";
  case ErrRecvOverflow: return "Receive buffer overflow";
  case ErrParity: return "Parity error";
  default: return std::error_code(code, std::generic_category()).message();
  }
}

void TSerialPort::CloseSocket()
{
  std::unique_lock lock(FMutex);
  if (FFd < 0)
    return;
  const int fd = FFd;
  const int wake = FWake;
  FFd = -1;
  FWake = -1;
  FClosing = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t signalled = write(wake, &one, sizeof one);
  while (FUsers > 0) {
    // Waits end at the signal; only a send blocked inside write() by flow
    // control can still hold the port, and discarding pending output frees it.
    if (!FIdle.wait_for(lock, std::chrono::milliseconds(200), [this] { return FUsers == 0; }))
      tcflush(fd, TCOFLUSH);
  }
  std::unique_ptr<TSerialLock> portLock = std::move(FLock);
  lock.unlock();

  // Exclusive mode belongs to the terminal, not the descriptor: it would
  // outlive this close wherever another descriptor keeps the terminal open
  // (the far side of a pseudo-terminal often does). flock ends with the close.
  ioctl(fd, TIOCNXCL);
  // Closing may wait for output to drain; no lock held meanwhile.
  close(fd);
  close(wake);
  portLock.reset();

  lock.lock();
  FClosing = false;
}

bool TSerialPort::IsOpen() const
{
  std::lock_guard lock(FMutex);
  return FFd >= 0;
}

} // namespace korlink
