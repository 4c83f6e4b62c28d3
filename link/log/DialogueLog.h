#pragma once
// The dialogue log file: records from any thread go through a bounded queue to
// one writer thread, which the log owns and joins before it goes. Nothing a
// link does waits for the disk: a record that does not fit in the queue is
// counted, and the count written as one "dropped" record.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "log/LogRecord.h"

namespace korlink {

struct TLogSettings {
  std::string Path;
  int64_t MaxFileBytes = 64LL * 1024 * 1024; // past it PATH becomes PATH.1
  int64_t RecordBytes = 4096;                // the most bytes one record keeps
  // Queued bytes past which records are dropped. The writer holds at most
  // one batch besides, taken from a queue no larger than this.
  int64_t QueueBytes = 16LL * 1024 * 1024;
  bool FaultsOnly = false; // keep the last records per link, write them only around a failure

  // For `path`, with KORLINK_LOG_MAX, KORLINK_LOG_BYTES and KORLINK_LOG_MODE
  // applied; std::invalid_argument for a value that is not understood.
  static TLogSettings FromEnvironment(std::string path);
};

class TDialogueLog {
public:
  // Records kept per link in faults-only mode.
  static constexpr std::size_t FaultContext = 64;

  // Opens `settings.Path` for appending, creating it; std::runtime_error
  // naming the file and the reason when it cannot.
  explicit TDialogueLog(TLogSettings settings);
  // Writes what is queued, then stops the writer.
  ~TDialogueLog();
  TDialogueLog(const TDialogueLog&) = delete;
  TDialogueLog& operator=(const TDialogueLog&) = delete;

  // Queues a record; never waits for the disk.
  void Add(TLogRecord record);
  // Waits until every record added before the call is in the file, for as
  // long as the writer keeps moving: it gives up only once the writer has
  // made no progress for `stallMs` (a disk or a pipe that takes nothing).
  // Then it says on standard error how many records were not yet written,
  // and returns false; they stay queued.
  bool Flush(int stallMs);
  const TLogSettings& Settings() const { return FSettings; }
  // True once a write failed and logging stopped.
  bool Failed();

private:
  void Run();
  void Enqueue(TLogRecord&& record, bool& wake);
  void WriteBatch(std::deque<TLogRecord>& batch, int64_t dropped);
  bool WriteOut(const std::string& text);
  bool Rotate();
  void Fail(const std::string& what);

  const TLogSettings FSettings;
  const int32_t FPid;
  int FFd = -1;           // writer thread only, after construction
  int64_t FFileBytes = 0; // writer thread only
  bool FRegularFile = false;

  std::mutex FGuard;
  std::condition_variable FWake; // records, a flush or the end are waiting
  std::condition_variable FDone; // a batch was written
  // Guarded by FGuard:
  std::deque<TLogRecord> FQueue;
  int64_t FQueuedBytes = 0;
  int64_t FDropped = 0;
  uint64_t FAdded = 0;   // records queued so far
  uint64_t FWritten = 0; // of them, handled by the writer
  bool FFlushWanted = false;
  bool FStop = false;
  std::atomic<bool> FStopping{false}; // FStop, for the writer while it writes
  // Records formatted and writes done, for a flush to tell a slow writer
  // (one that a busy machine lets run seldom) from one that is stuck.
  std::atomic<uint64_t> FProgress{0};
  bool FFailed = false;
  std::map<std::string, std::deque<TLogRecord>> FContext; // faults-only: per link name

  std::thread FWriter; // last: started once everything above exists
};

} // namespace korlink
