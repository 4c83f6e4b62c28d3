#pragma once
// The process-wide dialogue log: on or off, and where it goes. A link asks
// LogOn() before it builds a record, so with the log off each event costs one
// relaxed atomic load and nothing else.
#include <atomic>
#include <cstdint>
#include <string>

#include "log/LogRecord.h"

namespace korlink {

extern std::atomic<bool> GLogOn;

inline bool LogOn()
{
  return GLogOn.load(std::memory_order_relaxed);
}

// Starts logging to `path` in place of any log before, with the settings of
// the environment (KORLINK_LOG_MAX, ...); an empty path stops logging. A log
// being replaced is written out first. std::runtime_error or
// std::invalid_argument when the file cannot be opened or a setting is
// wrong; logging is then off.
void LogTo(const std::string& path);
// KORLINK_LOG at initialisation: starts logging there unless a log is on. A
// file that cannot be opened is told on standard error; nothing else changes.
void LogFromEnvironment();
// Waits until every record made so far is in the file, while the writer
// moves; a writer stuck for 2 s is given up on, and that said on standard error.
void LogFlush();
// Hands a stamped record to the log, when one is on.
void LogAdd(TLogRecord&& record);
// The most bytes one record keeps.
int64_t LogRecordBytes();

class ILogListener;
// Records go to `listener` (see LogListener.h) as well as to the file, and
// the links log while either is there. Once LogDetach returns, no link is
// inside the listener any more.
void LogAttach(ILogListener* listener);
void LogDetach(ILogListener* listener);

} // namespace korlink
