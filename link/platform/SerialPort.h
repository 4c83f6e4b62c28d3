#pragma once
// A serial port on the operating system's terminal interface: open by name
// with the customary lock file, raw 8-bit line settings with hardware flow
// control and non-standard speeds, send, timed receive, bytes waiting, close.
//
// Exclusive access: an open port holds all three locks programs on Linux use,
// the lock file, flock(LOCK_EX) on the descriptor and the terminal's exclusive
// mode (TIOCEXCL), and close releases all three. A port another program holds
// by any of them is refused with EBUSY and its holder named. A lock directory
// in which no lock file can be made does not refuse the port: the other two
// locks still hold, and the first such port of the process says so once on
// standard error. Exclusive mode keeps other openers out only where they lack
// CAP_SYS_ADMIN (root passes it); flock and the lock file bind root too.
//
// Threads: one thread may send while another receives, waits for bytes or
// closes the port. The descriptor is never used after close, even by an
// operation that was already running: every operation holds a use of the
// descriptor, close first wakes all waits and then closes the descriptor once
// the last use has ended. A send stalled by flow control is released at close
// by discarding the port's pending output.
//
// Error codes: 0 is success; the constants below are the port's own
// conditions; anything else is an errno value (all of which are below 9994)
// and, from a receive, means the port has failed.
//
// Line errors: the receiver's framing, parity, overrun and buffer-overrun
// counters (where the driver keeps them; a pty does not) are compared on each
// receive, and an increase is reported as ErrFraming, ErrParity, ErrOverrun or
// ErrRecvOverflow while the received bytes are still returned.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PortHolder.h"

namespace korlink {

class TSerialLock;

class TSerialPort {
public:
  static constexpr int ErrPortNotOpen = 9994, ErrRecvTimeout = 9997, ErrFraming = 9999, ErrOverrun = 10000,
                       ErrRecvOverflow = 10001, ErrParity = 10002;

  TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;
  // Closes an open port and removes its lock.
  ~TSerialPort();

  // Takes the device's lock and opens it; raises DTR and RTS and discards both
  // directions' buffers. On an already connected object the port stays as it
  // is and the last error is EISCONN. Sets the last error.
  void Connect(const std::string& deviceName);
  // Raw 8-bit mode with the given speed, character size (5 to 8), parity
  // ('N', 'E' or 'O'), stop bits (1 or 2) and flow control. Sets the last error.
  void Config(int baud, int dataBits, char parity, int stopBits, bool softFlow, bool hardFlow);
  enum class TSent { All, Stalled, Failed };
  // Writes every byte in order. Stalled: the port took nothing for
  // `stallMs` (ForeverMs: no limit), as when flow control is held or the
  // other end stops reading; what it had not yet sent is discarded. Failed:
  // the port failed or was closed. Does not touch the last error.
  TSent SendString(std::string_view data, int stallMs);
  // Writes what the port takes at once, without waiting for room; returns how
  // many bytes went, or -1 when the port failed or is closed. Does not touch
  // the last error.
  int SendNow(std::string_view data);
  // Whether received bytes wait to be read, asked from any thread; does not
  // touch the last error, which belongs to the receiving thread.
  bool InputWaiting();
  // Waits at most timeoutMs (negative: no limit) for bytes and reads up to
  // `length` of them. Returns the count; sets the last error (ErrRecvTimeout
  // when none came). A readable `wakeFd` ends the wait early, as a time-out.
  int RecvBufferEx(void* buffer, int length, int timeoutMs, int wakeFd = -1);
  int LastError() const { return FLastError.load(std::memory_order_relaxed); }
  static std::string ErrorText(int code);
  // Who held the port when the last Connect was refused with EBUSY; nothing
  // after a Connect that was not refused for that.
  std::optional<TPortHolder> Holder() const;
  // Closes the port and releases the lock file; harmless on a closed port.
  void CloseSocket();
  bool IsOpen() const;
  // The output speed the port currently runs at, 0 when closed or unknown.
  int CurrentSpeed();

  // "COMn" (n >= 1, any letter case) names "/dev/ttyS(n-1)"; every other name,
  // "COM0" included, is a device path as written.
  static std::string DeviceName(std::string_view name);

private:
  class TUse;
  bool Acquire(int& fd, int& wake);
  void Release();
  void SetError(int code) { FLastError.store(code, std::memory_order_relaxed); }
  int ConfigSpeed(int fd, int baud);
  int CheckLineErrors(int fd);

  mutable std::mutex FMutex;
  std::condition_variable FIdle;
  int FFd = -1;   // the port; -1 when closed or closing
  int FWake = -1; // eventfd made readable by close to end every wait
  int FUsers = 0; // operations currently using FFd/FWake
  bool FClosing = false;
  std::unique_ptr<TSerialLock> FLock;
  std::atomic<int> FLastError{0};
  std::optional<TPortHolder> FHolder; // guarded by FMutex

  // Line-error counters seen last; touched by the receiving thread only.
  int FCounters = 0; // 0 not read yet, 1 read, -1 the driver keeps none
  int FFrame = 0, FParity = 0, FOverrun = 0, FBufOverrun = 0;
};

} // namespace korlink
