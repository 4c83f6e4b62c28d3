#include "KorCon/KorConManFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Random.h"

namespace korlink {

namespace {

const char* const DefaultProbeText = "USB:/dev/ttyUSB0, USB:/dev/ttyUSB1, USB:/dev/ttyUSB2";

std::string EnvValue(const char* name)
{
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string WithSlash(std::string dir)
{
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  return dir;
}

// The user's configuration directory, with a trailing "/".
std::string ConfigHome()
{
  const std::string xdg = EnvValue("XDG_CONFIG_HOME");
  if (!xdg.empty())
    return WithSlash(xdg);
  return WithSlash(EnvValue("HOME")) + ".config/";
}

// Whether `path` is there to be read, or to be reported as unreadable. Only a
// name that is certainly absent gives false: nothing of that name, or a path
// through something that is not a directory.
bool Present(const std::string& path)
{
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return true;
  if (errno == ENOENT)
    return ::lstat(path.c_str(), &st) == 0; // a dangling symbolic link is there
  // A name no file can have is as absent as a missing one.
  return errno != ENOTDIR && errno != ENAMETOOLONG;
}

// Why `path` cannot be opened, in words; names a dangling symbolic link, for
// which the system's own words would say the file is missing.
std::string OpenErrorText(const std::string& path, int error)
{
  struct stat st {};
  if (error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "dangling symbolic link";
  return std::strerror(error);
}

std::string Trim(const std::string& s)
{
  const char* blanks = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The whole file. Only regular files are read: a directory, a FIFO or a
// device named as the probe file is an error rather than a hang or a crash.
std::string ReadWholeFile(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    throw EKorProbeFile(path, OpenErrorText(path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw EKorProbeFile(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode))
    throw EKorProbeFile(path, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode))
    throw EKorProbeFile(path, "not a regular file");

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EKorProbeFile(path, std::strerror(errno));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

} // namespace

EKorProbeFile::EKorProbeFile(const std::string& path, const std::string& reason)
    : std::runtime_error("Cannot read probe file " + path + ": " + reason), FPath(path)
{
}

std::vector<std::string> SplitProbeLines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text, start, i - start);
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size())
    lines.emplace_back(text, start, text.size() - start);
  return lines;
}

TKorConManFile::TKorConManFile()
{
  Locate("");
  FLines.clear();
  FSeparator = ":";
  AddSearchDir(ConfigHome() + "korvane");
  AddSearchDir(EnvValue("HOME") + "/." + "korvane" + "/" + "config");
  AddSearchDir("/etc/korvane");
  FDefault = DefaultProbeText;
  SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
}

TKorConManFile::~TKorConManFile()
{
  FLines.clear();
}

void TKorConManFile::AddSearchDir(const std::string& dir)
{
  if (FSearchPath.empty())
    FSearchPath = dir;
  else
    FSearchPath += FSeparator + dir;
}

void TKorConManFile::Locate(const std::string& name)
{
  FFileName.clear();
  if (name.empty())
    return;
  // A path names its file itself, so C programs, the tools and the Python
  // package agree on what "./lab.prb" or "/srv/lab.prb" means.
  if (name.find('/') != std::string::npos) {
    if (Present(name))
      FFileName = name;
    return;
  }
  size_t start = 0;
  while (start <= FSearchPath.size()) {
    size_t end = FSearchPath.find(FSeparator, start);
    if (end == std::string::npos)
      end = FSearchPath.size();
    const std::string dir = FSearchPath.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = WithSlash(dir) + name;
      if (Present(candidate)) {
        FFileName = candidate;
        return;
      }
    }
    if (FSeparator.empty())
      break;
    start = end + FSeparator.size();
  }
}

bool TKorConManFile::Load(const std::string& name)
{
  FLines.clear();
  if (!name.empty())
    Locate(name);
  if (!FFileName.empty())
    FLines = SplitProbeLines(ReadWholeFile(FFileName));
  if (!FLines.empty())
    return true;
  size_t start = 0;
  while (start <= FDefault.size()) {
    size_t end = FDefault.find(',', start);
    if (end == std::string::npos)
      end = FDefault.size();
    FLines.push_back(Trim(FDefault.substr(start, end - start)));
    start = end + 1;
  }
  return false;
}

} // namespace korlink
