#pragma once
// An in-process view of the dialogue log, for a front end in the same
// process (the console). While a tap exists the links make their records,
// with or without a log file, and each is copied into the tap's bounded queue.
// A link never waits for the reader: past the bound a record is only counted.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "log/LogListener.h"
#include "log/LogRecord.h"

namespace korlink {

class TLogTap final : public ILogListener {
public:
  // Attaches to the process's log; at most `capacity` records wait at once.
  explicit TLogTap(std::size_t capacity);
  // Detaches; once it returns no link touches the tap any more.
  ~TLogTap();
  TLogTap(const TLogTap&) = delete;
  TLogTap& operator=(const TLogTap&) = delete;

  // Link side: keeps a copy of `record`, or counts it lost when the queue is full.
  void Offer(const TLogRecord& record) override;
  // Reader side: the records waiting, oldest first; `lost` becomes the number
  // that did not fit since the last call.
  std::vector<TLogRecord> Take(int64_t& lost);

private:
  const std::size_t FCapacity;
  std::mutex FGuard;
  std::vector<TLogRecord> FQueue; // guarded by FGuard
  int64_t FLost = 0;              // guarded by FGuard
};

} // namespace korlink
