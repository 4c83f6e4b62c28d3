#include "CommandHistory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "HistoryFile.h"

namespace korlink {

namespace {

std::runtime_error Failure(const std::string& path, const std::string& what)
{
  return std::runtime_error("command history " + path + ": " + what + ": " + std::strerror(errno));
}

// A descriptor closed when the object goes; closing also drops a flock.
class TFile {
public:
  explicit TFile(int fd) : FFd(fd) {}
  ~TFile()
  {
    if (FFd >= 0)
      ::close(FFd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// The whole file, or "" when it does not exist.
std::string ReadWhole(const std::string& path)
{
  const TFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT)
      return {};
    throw Failure(path, "cannot open it");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw Failure(path, "cannot read it");
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Holds the lock file beside the history for the life of the object. Only
// programs that change the history take it; readers rely on the rename.
class THistoryLock {
public:
  explicit THistoryLock(const std::string& historyPath) : FFile(Open(historyPath + ".lock"))
  {
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + milliseconds(TCommandHistory::LockWaitMs);
    while (::flock(FFile.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        throw Failure(historyPath + ".lock", "cannot lock it");
      if (steady_clock::now() > giveUp) {
        errno = ETIMEDOUT;
        throw Failure(historyPath + ".lock", "another program holds it");
      }
      // flock has no timed wait: look again shortly, within the bound above.
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

private:
  static int Open(const std::string& path)
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      throw Failure(path, "cannot open it");
    return fd;
  }

  TFile FFile;
};

void WriteWhole(int fd, const std::string& text, const std::string& path)
{
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Failure(path, "cannot write it");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0)
    throw Failure(path, "cannot write it");
}

// Replaces the file by a complete new one: a crash leaves the old or the new.
void ReplaceWhole(const std::string& path, const std::string& text)
{
  std::string temporary = path + ".XXXXXX";
  const TFile file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.Get() < 0)
    throw Failure(temporary, "cannot create it");
  try {
    ::fchmod(file.Get(), 0600); // commands may name things the user keeps private
    WriteWhole(file.Get(), text, temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      throw Failure(path, "cannot replace it");
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

std::vector<std::string> CommandsOf(const std::vector<THistoryEntry>& entries, const std::string& link)
{
  std::vector<std::string> commands;
  for (const auto& [name, command] : entries)
    if (name == link)
      commands.push_back(command);
  return commands;
}

} // namespace

TCommandHistory::TCommandHistory(std::string path) : FPath(std::move(path)) {}

std::string TCommandHistory::DefaultPath()
{
  const char* state = std::getenv("XDG_STATE_HOME");
  // The base directory specification asks for an absolute path and says to ignore any other.
  if (state != nullptr && state[0] == '/')
    return std::string(state) + "/korlink/history";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    throw std::runtime_error("command history: neither XDG_STATE_HOME nor HOME is set");
  return std::string(home) + "/.local/state/korlink/history";
}

std::vector<std::string> TCommandHistory::Load(const std::string& link) const
{
  return CommandsOf(ParseHistoryLines(ReadWhole(FPath)), link);
}

std::vector<std::string> TCommandHistory::Add(const std::string& link, const std::string& command)
{
  const std::filesystem::path directory = std::filesystem::path(FPath).parent_path();
  std::error_code failed;
  std::filesystem::create_directories(directory, failed);
  if (failed)
    throw std::runtime_error("command history " + FPath +
                             ": cannot create its directory: " + failed.message());

  const THistoryLock lock(FPath);
  std::vector<THistoryEntry> entries = ParseHistoryLines(ReadWhole(FPath));
  std::vector<std::string> commands = CommandsOf(entries, link);
  if (!commands.empty() && commands.back() == command)
    return commands;
  entries.emplace_back(link, command);
  commands.push_back(command);

  // Drop the link's oldest commands past the bound; other links keep theirs.
  std::size_t excess = commands.size() > PerLink ? commands.size() - PerLink : 0;
  commands.erase(commands.begin(), commands.begin() + static_cast<long>(excess));
  std::vector<THistoryEntry> kept;
  kept.reserve(entries.size());
  for (THistoryEntry& entry : entries) {
    if (excess > 0 && entry.first == link) {
      --excess;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  ReplaceWhole(FPath, HistoryLines(kept));
  return commands;
}

} // namespace korlink
