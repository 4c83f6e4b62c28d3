#pragma once
// Something in this process that sees each dialogue-log record as it is
// made, beside the file: the console's dialogue view, the server's watchers.
#include "log/LogRecord.h"

namespace korlink {

class ILogListener {
public:
  // Runs on the thread that made the record, inside a link's sending and
  // reading: it must not block.
  virtual void Offer(const TLogRecord& record) = 0;

protected:
  ILogListener() = default;
  ~ILogListener() = default;
  ILogListener(const ILogListener&) = default;
  ILogListener& operator=(const ILogListener&) = default;
};

} // namespace korlink
