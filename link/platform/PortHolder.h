#pragma once
// Who holds a serial port, by any of the three ways programs on Linux lock one:
// the customary lock file (minicom and friends), flock() on the device (tio,
// pyserial's exclusive mode, libserialport) and the terminal's exclusive mode
// (TIOCEXCL, libserialport). Used to name the holder when a port is refused.
//
// flock holders come from /proc/locks, which lists them by process id and the
// file's device and inode. Exclusive mode names no process: its holder is taken
// to be another process that has the device open, found through /proc/PID/fd.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korlink {

enum class TPortLockKind { LockFile, Flock, Exclusive };

struct TPortHolder {
  pid_t Pid = 0;       // 0 when the holder could not be found
  std::string Program; // the process's command name, empty when unknown
  TPortLockKind Kind = TPortLockKind::LockFile;
};

// "lock file", "flock", "exclusive mode".
std::string_view PortLockKindName(TPortLockKind kind);

// "PID 4242 (tio)"; "PID 4242" when the program is unknown; "another program"
// when no process could be named.
std::string HolderText(const TPortHolder& holder);

// One line of /proc/locks that is a held flock (not one waiting for it).
struct TFlockEntry {
  pid_t Pid = 0;
  unsigned Major = 0, Minor = 0;
  unsigned long long Inode = 0;
  bool Write = false; // LOCK_EX; false for LOCK_SH
};

// The held flock entries of /proc/locks text; other lines are passed over.
std::vector<TFlockEntry> ParseProcLocks(std::string_view text);

// A process other than this one that holds a flock on the file `fileDev`/`fileIno`
// according to `entries`; 0 when none does.
pid_t FlockHolderIn(const std::vector<TFlockEntry>& entries, dev_t fileDev, ino_t fileIno);

// The process holding a flock on `device` (symbolic links followed); 0 when
// none does.
pid_t FlockHolder(const std::string& device);

// The command name of a running process ("tio"), empty when it is not known.
std::string ProgramName(pid_t pid);

// Another process than this one with the character device `rdev` open; 0 when
// none is found. For a pseudo-terminal's slave, a process that holds its
// master is the far end of the line and not counted, whether or not it also
// keeps the slave open.
pid_t DeviceOpener(dev_t rdev);

// The holder of `device` by its lock file or, the path's symbolic links
// followed, by flock; nothing when neither is held. This process counts as a
// holder too. Exclusive mode is not looked at: finding it means opening the
// device, and opening a serial port raises its modem lines, which resets
// some instruments. The port's own open checks it (TSerialPort).
std::optional<TPortHolder> FindPortHolder(const std::string& device);

} // namespace korlink
