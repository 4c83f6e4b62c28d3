#include "log/DialogueLog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "log/LogClock.h"

namespace korlink {

namespace {

using namespace std::chrono_literals;

// How long the writer gathers records before it writes them: well inside the
// promise that a record is in the file within 100 ms, and long enough that a
// busy link costs one write a batch rather than one a record.
constexpr auto GatherTime = 20ms;
// Queued bytes past which the writer is woken early.
constexpr int64_t WakeEarlyBytes = 1024 * 1024;
// A record's share of the queue besides its bytes.
constexpr int64_t RecordOverhead = 256;
// The writer thread's niceness, added to the process's.
constexpr int WriterNice = 10;
// How long a log being stopped waits for a pipe nobody reads.
constexpr auto StallLimit = 2s;
// How often a flush looks whether the writer is still moving.
constexpr std::chrono::milliseconds FlushLookInterval = 100ms;

int64_t QueueCost(const TLogRecord& record)
{
  return RecordOverhead + static_cast<int64_t>(record.Bytes.size() + record.Name.size());
}

bool IsFailure(const TLogRecord& record)
{
  return record.Ev == TLogEv::Timeout || record.Ev == TLogEv::Fault ||
         (record.Ev == TLogEv::Echo && record.Ok == false);
}

int64_t PositiveFromEnvironment(const char* variable, int64_t fallback)
{
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1)
    throw std::invalid_argument(std::string(variable) + " is not a positive number of bytes: " + text);
  return value;
}

// Non-blocking, so that a pipe or FIFO with nobody reading it can neither
// hold the open nor, when the log is being stopped, the writer for ever.
int OpenForAppend(const std::string& path)
{
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
}

} // namespace

TLogSettings TLogSettings::FromEnvironment(std::string path)
{
  TLogSettings settings;
  settings.Path = std::move(path);
  settings.MaxFileBytes = PositiveFromEnvironment("KORLINK_LOG_MAX", settings.MaxFileBytes);
  settings.RecordBytes = PositiveFromEnvironment("KORLINK_LOG_BYTES", settings.RecordBytes);
  const char* mode = std::getenv("KORLINK_LOG_MODE");
  if (mode != nullptr && *mode != '\0') {
    if (std::strcmp(mode, "faults") == 0)
      settings.FaultsOnly = true;
    else if (std::strcmp(mode, "all") != 0)
      throw std::invalid_argument(std::string("KORLINK_LOG_MODE is neither faults nor all: ") + mode);
  }
  return settings;
}

TDialogueLog::TDialogueLog(TLogSettings settings) : FSettings(std::move(settings)), FPid(::getpid())
{
  FFd = OpenForAppend(FSettings.Path);
  if (FFd < 0)
    throw std::runtime_error("cannot open the log file " + FSettings.Path + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(FFd, &info) == 0) {
    // Only a regular file is measured and rotated: /dev/null or a pipe is never renamed.
    FRegularFile = S_ISREG(info.st_mode);
    FFileBytes = FRegularFile ? static_cast<int64_t>(info.st_size) : 0;
  }
  try {
    FWriter = std::thread([this] { Run(); });
  } catch (...) {
    ::close(FFd);
    throw;
  }
}

TDialogueLog::~TDialogueLog()
{
  {
    std::lock_guard lock(FGuard);
    FStop = true;
  }
  FStopping.store(true, std::memory_order_relaxed);
  FWake.notify_one();
  FWriter.join();
  ::close(FFd);
}

void TDialogueLog::Add(TLogRecord record)
{
  record.Pid = FPid;
  bool wake = false;
  {
    std::lock_guard lock(FGuard);
    if (FFailed || FStop)
      return;
    if (!FSettings.FaultsOnly) {
      Enqueue(std::move(record), wake);
    } else {
      const std::string name = record.Name;
      std::deque<TLogRecord>& context = FContext[name];
      if (IsFailure(record)) {
        for (TLogRecord& before : context)
          Enqueue(std::move(before), wake);
        context.clear();
        Enqueue(std::move(record), wake);
      } else {
        const bool closed = record.Ev == TLogEv::Close;
        context.push_back(std::move(record));
        if (context.size() > FaultContext)
          context.pop_front();
        if (closed)
          FContext.erase(name); // a good day leaves nothing behind
      }
    }
  }
  if (wake)
    FWake.notify_one();
}

void TDialogueLog::Enqueue(TLogRecord&& record, bool& wake)
{
  const int64_t cost = QueueCost(record);
  if (FQueuedBytes + cost > FSettings.QueueBytes) {
    ++FDropped;
    return;
  }
  // The writer sleeps only while the queue is empty; once it has records it
  // gathers for a moment and needs no more wake-ups, unless they pile up.
  wake = wake || FQueue.empty() || (FQueuedBytes < WakeEarlyBytes && FQueuedBytes + cost >= WakeEarlyBytes);
  FQueuedBytes += cost;
  FQueue.push_back(std::move(record));
  ++FAdded;
}

bool TDialogueLog::Flush(int stallMs)
{
  std::unique_lock lock(FGuard);
  const uint64_t target = FAdded;
  const auto done = [&] { return FWritten >= target || FFailed; };
  if (done())
    return true;
  FFlushWanted = true;
  FWake.notify_one();
  const auto stall = std::chrono::milliseconds(stallMs);
  const auto look = std::min<std::chrono::milliseconds>(stall, FlushLookInterval);
  uint64_t progress = FProgress.load(std::memory_order_relaxed);
  auto lastMove = std::chrono::steady_clock::now();
  while (!FDone.wait_for(lock, look, done)) {
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t seen = FProgress.load(std::memory_order_relaxed); seen != progress) {
      progress = seen;
      lastMove = now;
    } else if (now - lastMove >= stall) {
      const uint64_t left = target - FWritten;
      lock.unlock();
      const std::string message = "korlink: dialogue log " + FSettings.Path +
                                  ": its writer has not moved for " + std::to_string(stallMs) + " ms; " +
                                  std::to_string(left) + " records are not in it yet\n";
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
      return false;
    }
  }
  return true;
}

bool TDialogueLog::Failed()
{
  std::lock_guard lock(FGuard);
  return FFailed;
}

void TDialogueLog::Run()
{
  // A log on a pipe whose reader has gone must end the log, not the program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Formatting records is the log's main cost: on a busy machine it gives way
  // to the threads that carry the links' traffic.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WriterNice);
  std::unique_lock lock(FGuard);
  for (;;) {
    const auto waiting = [&] { return !FQueue.empty() || FDropped > 0; };
    // Bounded, and checked again: nothing is lost by waking for nothing.
    FWake.wait_for(lock, 1s, [&] { return FStop || waiting(); });
    if (!waiting()) {
      if (FStop)
        return;
      continue;
    }
    FWake.wait_for(lock, GatherTime, [&] { return FStop || FFlushWanted || FQueuedBytes >= WakeEarlyBytes; });
    FFlushWanted = false;
    std::deque<TLogRecord> batch;
    batch.swap(FQueue);
    const uint64_t upTo = FAdded;
    const int64_t dropped = std::exchange(FDropped, 0);
    FQueuedBytes = 0;
    const bool failed = FFailed;
    lock.unlock();
    if (!failed)
      WriteBatch(batch, dropped);
    batch.clear();
    lock.lock();
    FWritten = upTo;
    FDone.notify_all();
  }
}

void TDialogueLog::WriteBatch(std::deque<TLogRecord>& batch, int64_t dropped)
{
  if (dropped > 0) {
    TLogRecord record;
    StampLogRecord(record);
    record.Pid = FPid;
    record.Ev = TLogEv::Dropped;
    record.Dropped = dropped;
    batch.push_back(std::move(record));
  }
  std::string text;
  for (const TLogRecord& record : batch) {
    std::string line = ToJsonLine(record);
    line += '\n';
    FProgress.fetch_add(1, std::memory_order_relaxed);
    const auto size = static_cast<int64_t>(line.size());
    if (FRegularFile && FFileBytes > 0 &&
        FFileBytes + static_cast<int64_t>(text.size()) + size > FSettings.MaxFileBytes) {
      if (!WriteOut(text) || !Rotate())
        return;
      text.clear();
    }
    text += line;
  }
  WriteOut(text);
}

bool TDialogueLog::WriteOut(const std::string& text)
{
  const char* p = text.data();
  std::size_t left = text.size();
  auto stalledSince = std::chrono::steady_clock::time_point::max();
  while (left > 0) {
    const ssize_t n = ::write(FFd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      // A pipe that is full for now: wait for its reader, but once the log
      // is being stopped, not longer than StallLimit.
      if (FStopping.load(std::memory_order_relaxed)) {
        stalledSince = std::min(stalledSince, std::chrono::steady_clock::now());
        if (std::chrono::steady_clock::now() - stalledSince > StallLimit) {
          Fail("nobody reads it");
          return false;
        }
      }
      pollfd ready{FFd, POLLOUT, 0};
      ::poll(&ready, 1, 100);
      continue;
    }
    if (n <= 0) {
      Fail(n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    FFileBytes += n;
    FProgress.fetch_add(1, std::memory_order_relaxed);
    stalledSince = std::chrono::steady_clock::time_point::max();
  }
  return true;
}

bool TDialogueLog::Rotate()
{
  const std::string previous = FSettings.Path + ".1";
  if (::rename(FSettings.Path.c_str(), previous.c_str()) != 0) {
    Fail(std::string("cannot rename it to ") + previous + ": " + std::strerror(errno));
    return false;
  }
  const int fd = OpenForAppend(FSettings.Path);
  if (fd < 0) {
    Fail(std::string("cannot start it again: ") + std::strerror(errno));
    return false;
  }
  ::close(FFd);
  FFd = fd;
  FFileBytes = 0;
  return true;
}

void TDialogueLog::Fail(const std::string& what)
{
  {
    std::lock_guard lock(FGuard);
    if (FFailed)
      return;
    FFailed = true;
    FQueue.clear();
    FContext.clear();
  }
  // One message, and the links go on without a log.
  const std::string message = "korlink: dialogue log " + FSettings.Path + ": " + what + "; logging stopped\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
}

} // namespace korlink
