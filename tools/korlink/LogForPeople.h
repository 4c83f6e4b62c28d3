#pragma once
// A dialogue log record as korlink log shows it to people.
#include <string>

#include "log/LogRecord.h"

namespace korlink::cli {

// One line: time, [link] name, event, and what the event carries: direction
// with the bytes as text and hex side by side, latency, echo check, words.
std::string ForPeople(const TLogRecord& record);

} // namespace korlink::cli
