#include "LogLines.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Commands.h"

namespace korlink::cli {

namespace {

// The buffer getline grows as it needs.
struct TLineBuffer {
  TLineBuffer() = default;
  TLineBuffer(const TLineBuffer&) = delete;
  TLineBuffer& operator=(const TLineBuffer&) = delete;
  ~TLineBuffer() { std::free(Data); }

  char* Data = nullptr;
  std::size_t Capacity = 0;
};

} // namespace

TLogLines::TLogLines(std::string path) : FPath(std::move(path))
{
  FFile = std::fopen(FPath.c_str(), "re");
  if (FFile == nullptr)
    throw ECommandFailed(UsageExit, "cannot read " + FPath + ": " + std::strerror(errno));
}

TLogLines::~TLogLines()
{
  std::fclose(FFile);
}

bool TLogLines::Reopened()
{
  // A rotated log: PATH is a new file now, and the old one has been read to its end.
  struct stat named {};
  struct stat open {};
  if (::stat(FPath.c_str(), &named) != 0 || ::fstat(::fileno(FFile), &open) != 0 ||
      (named.st_ino == open.st_ino && named.st_dev == open.st_dev))
    return false;
  std::FILE* next = std::fopen(FPath.c_str(), "re");
  if (next == nullptr)
    return false;
  std::fclose(FFile);
  FFile = next;
  FNumber = 0;
  return true;
}

void TLogLines::Read(const std::function<void(const TLogLine&)>& take, bool follow,
                     const std::function<bool()>& stop)
{
  std::string pending;
  TLineBuffer buffer;
  for (;;) {
    // getline rather than fgets: a NUL byte in a line is data like any other.
    const ssize_t length = ::getline(&buffer.Data, &buffer.Capacity, FFile);
    if (length > 0) {
      pending.append(buffer.Data, static_cast<std::size_t>(length));
      if (pending.back() != '\n')
        continue; // the end of the file in the middle of a line
      pending.pop_back();
    } else {
      std::clearerr(FFile);
      if (follow) {
        // A line being written is finished first; waiting is bounded by `stop`.
        if (pending.empty() && Reopened())
          continue;
        if (stop())
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (pending.empty())
        break;
    }
    TLogLine line;
    line.Number = ++FNumber;
    line.Text = std::move(pending);
    pending.clear();
    line.Record = ParseLogLine(line.Text, &line.Error);
    take(line);
  }
}

} // namespace korlink::cli
