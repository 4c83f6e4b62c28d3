#include "platform/SerialLock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korlink {

namespace {

constexpr const char* DefaultLockDirectory = "/var/lock";
// A lock file that is still empty this many seconds after it was written is a
// locker that died between creating and filling it; younger ones may be a
// locker in that very step.
constexpr time_t EmptyLockGraceSeconds = 2;

// Creates `dir` and any missing parents. Returns 0 or an errno value.
int MakeDirectories(const std::string& dir)
{
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return errno;
  }
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// "   12345\n" and the like; 0 when the text names no process.
pid_t ParsePid(const char* text, std::size_t length)
{
  std::size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  long long value = 0;
  std::size_t digits = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX)
      return 0;
    ++i;
    ++digits;
  }
  while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (digits == 0 || i != length || value <= 0)
    return 0;
  return static_cast<pid_t>(value);
}

// The old form: the process id as a native-endian 32-bit integer, four bytes
// and nothing else. A process id is at most 2^22 (the kernel's limit), so its
// bytes hold a zero and never read as ASCII digits: the forms cannot be mixed up.
pid_t ParseBinaryPid(const char* bytes)
{
  int32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

struct TLockContent {
  int Error = 0; // errno of the open/read; ELOOP for a link or special file
  pid_t Pid = 0; // 0: unparseable or empty
  struct stat Stat {};
};

TLockContent ReadLock(const std::string& path)
{
  TLockContent result;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.Error = errno;
    return result;
  }
  if (fstat(fd, &result.Stat) != 0) {
    result.Error = errno;
  } else if (!S_ISREG(result.Stat.st_mode)) {
    result.Error = ELOOP;
  } else {
    char text[64];
    std::size_t got = 0;
    while (got < sizeof text) {
      const ssize_t n = read(fd, text + got, sizeof text - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    result.Pid = got < sizeof text ? ParsePid(text, got) : 0;
    if (result.Pid == 0 && got == sizeof(int32_t))
      result.Pid = ParseBinaryPid(text);
  }
  close(fd);
  return result;
}

bool ProcessAlive(pid_t pid)
{
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Errors of making the lock directory or a file in it that say nothing about
// whether the port is held.
bool UnwritableError(int err)
{
  return err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT || err == ENOENT ||
         err == ENOTDIR;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

TSerialLock::~TSerialLock()
{
  Release();
}

std::string TSerialLock::LockDirectory()
{
  const char* dir = std::getenv("KORLINK_LOCK_DIR");
  std::string result = dir != nullptr && *dir != '\0' ? dir : DefaultLockDirectory;
  while (result.size() > 1 && result.back() == '/')
    result.pop_back();
  return result;
}

std::string TSerialLock::LockPath(std::string_view device)
{
  const std::size_t slash = device.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? device : device.substr(slash + 1);
  std::string dir = LockDirectory();
  if (dir != "/")
    dir += '/';
  return dir + "LCK.." + std::string(name);
}

int TSerialLock::Acquire(std::string_view device)
{
  FHolder = 0;
  FUnwritable = false;
  if (Held())
    return EALREADY;
  const std::size_t slash = device.rfind('/');
  if (device.empty() || slash == device.size() - 1)
    return EINVAL; // no file name to lock
  if (const int err = MakeDirectories(LockDirectory()); err != 0) {
    FUnwritable = UnwritableError(err);
    return err;
  }
  const std::string path = LockPath(device);
  const pid_t self = getpid();

  // A few rounds: each stale lock removed is followed by a fresh exclusive
  // create, which another process may win in between.
  for (int round = 0; round < 5; ++round) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[32];
      const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(self));
      int err = 0;
      int written = 0;
      while (written < length) {
        const ssize_t n = write(fd, text + written, static_cast<std::size_t>(length - written));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          break;
        }
        written += static_cast<int>(n);
      }
      struct stat st {};
      if (err == 0 && fstat(fd, &st) != 0)
        err = errno;
      if (close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
      if (err != 0) {
        unlink(path.c_str()); // the half-written file is ours alone
        FUnwritable = UnwritableError(err);
        return err;
      }
      FPath = path;
      FPid = self;
      FDev = st.st_dev;
      FIno = st.st_ino;
      return 0;
    }
    if (errno != EEXIST) {
      FUnwritable = UnwritableError(errno);
      return errno;
    }

    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT)
        continue; // released meanwhile
      return errno;
    }
    if (!S_ISREG(link.st_mode))
      return ELOOP;
    const TLockContent content = ReadLock(path);
    if (content.Error == ENOENT)
      continue;
    if (content.Error != 0)
      return content.Error;
    if (!SameFile(content.Stat, link))
      continue; // replaced between the two looks
    if (content.Pid == self) {
      FHolder = self;
      return EBUSY; // another port object of this process has the device
    }
    if (content.Pid > 0 && ProcessAlive(content.Pid)) {
      FHolder = content.Pid;
      return EBUSY;
    }
    if (content.Pid == 0 && content.Stat.st_size == 0 &&
        time(nullptr) - content.Stat.st_mtime < EmptyLockGraceSeconds)
      return EBUSY;

    // Stale: remove it, but only the very file just judged.
    struct stat again {};
    if (lstat(path.c_str(), &again) == 0 && S_ISREG(again.st_mode) && SameFile(again, link)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    }
  }
  return EBUSY;
}

void TSerialLock::Release()
{
  if (!Held())
    return;
  // A forked child inherits the object but not the lock.
  if (getpid() == FPid) {
    struct stat link {};
    if (lstat(FPath.c_str(), &link) == 0 && S_ISREG(link.st_mode) && link.st_dev == FDev &&
        link.st_ino == FIno) {
      const TLockContent content = ReadLock(FPath);
      if (content.Error == 0 && content.Pid == FPid && SameFile(content.Stat, link))
        unlink(FPath.c_str());
    }
  }
  FPath.clear();
  FPid = 0;
  FDev = 0;
  FIno = 0;
}

} // namespace korlink
