/*
 * Names the process behind a busy serial port from what the system records about locks and open
 * files. FindPortHolder tries the lock file, then compares the device node's filesystem and inode
 * with the FLOCK lines parsed from /proc/locks. DeviceOpener is a separate search that walks the
 * descriptors of each process and is not part of FindPortHolder. Nothing is cached or held still,
 * so an answer describes the moment of reading and the process may have ended since.
 */
#include "platform/PortHolder.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/SerialPortList.h"

namespace korlink {

namespace {

// /proc/locks on a busy machine is a few kilobytes; this bounds a runaway read.
constexpr std::size_t ProcLocksLimit = 1 << 20;

// Reads until end of file, because one read may return only part of a /proc file. The limit is
// tested before each read, so the text can exceed it by almost one buffer. A file that cannot be
// opened gives an empty text.
std::string ReadSmallFile(const char* path, std::size_t limit)
{
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The words are views into the line and last only as long as its text. Runs of blanks count as one
// separator, so column padding yields no empty words.
std::vector<std::string_view> Words(std::string_view line)
{
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ParseNumber(std::string_view text, int base, unsigned long long& value)
{
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20)
    return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(copy.c_str(), &end, base);
  // The end check refuses trailing characters, such as "12a" in base 10. Signs are refused because
  // strtoull would accept "-1" and wrap it to a huge value.
  return errno == 0 && end == copy.c_str() + copy.size() && copy[0] != '-' && copy[0] != '+';
}

// "fd:01:123456": major and minor in hex, the inode in decimal.
bool ParseFileId(std::string_view text, TFlockEntry& entry)
{
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos)
    return false;
  unsigned long long major = 0, minor = 0, inode = 0;
  // "00:19:7" gives major 0, minor 25 and inode 7. The upper bounds keep the casts to unsigned
  // below from losing bits.
  if (!ParseNumber(text.substr(0, first), 16, major) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), 16, minor) ||
      !ParseNumber(text.substr(second + 1), 10, inode) || major > 0xfffff || minor > 0xfffff)
    return false;
  entry.Major = static_cast<unsigned>(major);
  entry.Minor = static_cast<unsigned>(minor);
  entry.Inode = inode;
  return true;
}

} // namespace

std::string_view PortLockKindName(TPortLockKind kind)
{
  switch (kind) {
  case TPortLockKind::LockFile: return "lock file";
  case TPortLockKind::Flock: return "flock";
  case TPortLockKind::Exclusive: return "exclusive mode";
  }
  return "lock";
}

std::string HolderText(const TPortHolder& holder)
{
  if (holder.Pid <= 0)
    return "another program";
  std::string text = "PID " + std::to_string(holder.Pid);
  if (!holder.Program.empty())
    text += " (" + holder.Program + ")";
  return text;
}

std::vector<TFlockEntry> ParseProcLocks(std::string_view text)
{
  // "1: FLOCK  ADVISORY  WRITE 4242 00:19:7 0 EOF"; a waiter's line has "->"
  // after the number and holds nothing yet.
  std::vector<TFlockEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::vector<std::string_view> words = Words(text.substr(start, end - start));
    start = end + 1;
    // A waiter's "->" takes the place of the lock type as the second word, so this test drops
    // waiters along with other kinds of lock.
    if (words.size() < 5 || words[1] != "FLOCK")
      continue;
    unsigned long long pid = 0;
    TFlockEntry entry;
    // The word count is checked before words[5] is touched, and the PID bound keeps the cast to
    // pid_t positive.
    if ((words[3] != "WRITE" && words[3] != "READ") || !ParseNumber(words[4], 10, pid) || pid == 0 ||
        pid > 0x7fffffff || words.size() < 6 || !ParseFileId(words[5], entry))
      continue;
    entry.Pid = static_cast<pid_t>(pid);
    entry.Write = words[3] == "WRITE";
    entries.push_back(entry);
  }
  return entries;
}

pid_t FlockHolderIn(const std::vector<TFlockEntry>& entries, dev_t fileDev, ino_t fileIno)
{
  for (const TFlockEntry& entry : entries) {
    // These are the numbers of the filesystem that contains the node, not those of the serial
    // device itself. When several processes share the lock, the first one listed is returned.
    if (entry.Major == major(fileDev) && entry.Minor == minor(fileDev) && entry.Inode == fileIno)
      return entry.Pid;
  }
  return 0;
}

std::string ProgramName(pid_t pid)
{
  if (pid <= 0)
    return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  std::string name = ReadSmallFile(path.c_str(), 64);
  // The kernel ends comm with a newline, which would otherwise show up inside the holder text.
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
    name.pop_back();
  return name;
}

namespace {

// The index of the pseudo-terminal whose slave is `rdev` (/dev/pts/N: N), or
// -1 for any other device. Unix 98 slaves have the majors 136 to 143.
long PtyIndex(dev_t rdev)
{
  const unsigned major = ::major(rdev);
  // Each major covers 256 slaves: major 137 with minor 5 is index 256 + 5 = 261, or /dev/pts/261.
  return major >= 136 && major <= 143 ? static_cast<long>((major - 136) * 256 + ::minor(rdev)) : -1;
}

// /dev/ptmx, through which every master is opened.
constexpr unsigned PtmxMajor = 5, PtmxMinor = 2;

// Whether master descriptor `fd` of process `pidDir` belongs to
// pseudo-terminal `index`: the process is the far end of the line, not a
// user of the port.
bool IsPtyMaster(const std::string& pidDir, const char* fd, long index)
{
  const std::string info = ReadSmallFile((pidDir + "/fdinfo/" + fd).c_str(), 4096);
  const std::string key = "tty-index:";
  const std::size_t at = info.find(key);
  if (at == std::string::npos)
    return false;
  std::size_t i = at + key.size();
  while (i < info.size() && (info[i] == ' ' || info[i] == '\t'))
    ++i;
  std::size_t end = i;
  while (end < info.size() && info[end] >= '0' && info[end] <= '9')
    ++end;
  unsigned long long value = 0;
  // With no digits after the key the slice is empty and ParseNumber refuses it, so a missing
  // number never matches index 0.
  return ParseNumber(std::string_view(info).substr(i, end - i), 10, value) &&
         static_cast<long>(value) == index;
}

enum class TOpenerRole { None, User, FarEnd };

// Classifies one process by going through its descriptors. FarEnd outranks User: finding the slave
// does not stop the scan, since a later descriptor may be the master, while finding the master
// settles it.
TOpenerRole RoleOf(const std::string& pidDir, dev_t rdev, long ptyIndex)
{
  const std::string fdDir = pidDir + "/fd";
  DIR* fds = opendir(fdDir.c_str());
  if (fds == nullptr)
    return TOpenerRole::None; // ended meanwhile, or not ours to look at
  TOpenerRole role = TOpenerRole::None;
  while (const dirent* fd = readdir(fds)) {
    if (fd->d_name[0] == '.')
      continue;
    struct stat st {};
    // stat follows the descriptor's link to the open file, so the port is recognised by device
    // number whatever path it was opened under.
    if (stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
      continue;
    if (st.st_rdev == rdev) {
      role = TOpenerRole::User;
    } else if (ptyIndex >= 0 && st.st_rdev == makedev(PtmxMajor, PtmxMinor) &&
               IsPtyMaster(pidDir, fd->d_name, ptyIndex)) {
      role = TOpenerRole::FarEnd;
      break;
    }
  }
  closedir(fds);
  return role;
}

} // namespace

pid_t DeviceOpener(dev_t rdev)
{
  const pid_t self = getpid();
  const long ptyIndex = PtyIndex(rdev);
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return 0;
  pid_t found = 0;
  while (found == 0) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr)
      break;
    unsigned long long pid = 0;
    // Entries of /proc that are not process directories fail to parse as numbers. This process is
    // skipped because its own open descriptor would match.
    if (!ParseNumber(entry->d_name, 10, pid) || pid == 0 || pid > 0x7fffffff ||
        static_cast<pid_t>(pid) == self)
      continue;
    if (RoleOf(std::string("/proc/") + entry->d_name, rdev, ptyIndex) == TOpenerRole::User)
      found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}

pid_t FlockHolder(const std::string& device)
{
  struct stat st {};
  if (stat(device.c_str(), &st) != 0)
    return 0;
  // stat has followed symbolic links, so a by-id name is matched through the inode of the real
  // node.
  return FlockHolderIn(ParseProcLocks(ReadSmallFile("/proc/locks", ProcLocksLimit)), st.st_dev, st.st_ino);
}

std::optional<TPortHolder> FindPortHolder(const std::string& device)
{
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so a bare "ttyS0" is kept whole;
  // "/dev/ttyUSB0" becomes "ttyUSB0".
  const std::string name = device.substr(device.rfind('/') + 1);
  if (const std::optional<pid_t> pid = LockHolder(name))
    return TPortHolder{*pid, ProgramName(*pid), TPortLockKind::LockFile};
  if (const pid_t pid = FlockHolder(device); pid > 0)
    return TPortHolder{pid, ProgramName(pid), TPortLockKind::Flock};
  return std::nullopt;
}

} // namespace korlink
