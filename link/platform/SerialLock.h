#pragma once
// The customary serial-device lock file: "<lock dir>/LCK..<device file name>"
// holding the owner's process id as ten ASCII digits and a newline, so that
// other programs that honour the convention leave the port alone. Locks in the
// old binary form (the id as four native-endian bytes) are honoured too.
//
// The lock directory is "/var/lock" unless the environment variable
// KORLINK_LOCK_DIR names another; it is created when missing.
//
// A symbolic link is never followed: not when creating (O_NOFOLLOW), not when
// reading an existing lock, not when removing one. A symbolic link found at the
// lock path refuses the port (ELOOP) and is left where it is: removing it could
// delete something another user placed deliberately, following it could
// truncate or create a file elsewhere.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korlink {

class TSerialLock {
public:
  TSerialLock() = default;
  TSerialLock(const TSerialLock&) = delete;
  TSerialLock& operator=(const TSerialLock&) = delete;
  // Releases a lock still held.
  ~TSerialLock();

  // The directory lock files go to.
  static std::string LockDirectory();
  // The lock file path for a device path: directory + "/LCK.." + its file name.
  static std::string LockPath(std::string_view device);

  // Takes the lock for `device`. Returns 0, or an errno value: EBUSY when a
  // running process (this one included) holds it, ELOOP when a symbolic link
  // or other non-regular file sits at the lock path, or what the file system
  // reported. A lock left by a process that no longer runs, or one whose
  // content names no process, is replaced.
  int Acquire(std::string_view device);
  // Removes the lock file, but only while it is still the file this object
  // wrote and still names this process. Harmless when nothing is held.
  void Release();
  bool Held() const { return !FPath.empty(); }
  // The running process whose lock refused the last Acquire; 0 when none did.
  pid_t Holder() const { return FHolder; }
  // Whether the last Acquire failed because no lock file could be made in the
  // lock directory (missing and not creatable, read-only, no permission, full)
  // rather than because the port is held.
  bool DirectoryUnwritable() const { return FUnwritable; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath; // empty when no lock is held
  pid_t FPid = 0;
  pid_t FHolder = 0;
  bool FUnwritable = false;
  dev_t FDev = 0;
  ino_t FIno = 0;
};

} // namespace korlink
