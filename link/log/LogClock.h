#pragma once
// The two times every log record carries.
#include <ctime>

#include "log/LogRecord.h"

namespace korlink {

// Sets the record's wall-clock and monotonic times to now.
inline void StampLogRecord(TLogRecord& record)
{
  timespec wall{};
  timespec steady{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &steady);
  record.WallUs = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  record.Ns = static_cast<int64_t>(steady.tv_sec) * 1000000000 + steady.tv_nsec;
}

} // namespace korlink
