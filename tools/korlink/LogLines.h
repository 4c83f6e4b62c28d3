#pragma once
// Reads a dialogue log line by line, as it is or as it grows, and says which
// lines are no record.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "log/LogRecord.h"

namespace korlink::cli {

struct TLogLine {
  int64_t Number = 0; // from 1
  std::string Text;   // the line without its end
  std::optional<TLogRecord> Record;
  std::string Error; // why it is no record
};

class TLogLines {
public:
  // Opens `path`; ECommandFailed when it cannot be read.
  explicit TLogLines(std::string path);
  ~TLogLines();
  TLogLines(const TLogLines&) = delete;
  TLogLines& operator=(const TLogLines&) = delete;

  // Hands every line to `take`. With `follow`, goes on as the file grows,
  // and from the start of a new file when it was rotated, until `stop` says so
  // (asked about every 100 ms).
  void Read(
      const std::function<void(const TLogLine&)>& take, bool follow,
      const std::function<bool()>& stop = [] { return false; });

private:
  bool Reopened();

  std::string FPath;
  std::FILE* FFile = nullptr;
  int64_t FNumber = 0;
};

} // namespace korlink::cli
