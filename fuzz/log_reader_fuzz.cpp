// Feeds arbitrary bytes to the dialogue log reader as one line. Besides the
// sanitizers' checks it asserts what korlink log and the replaying simulator
// rely on: a line read as a record is written back as a line that reads as
// the same record, and showing it to people or putting it in a capture never
// fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "LogForPeople.h"
#include "LogPcapng.h"
#include "log/LogRecord.h"

namespace {

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<korlink::TLogRecord> record = korlink::ParseLogLine(line, &error);
  if (!record) {
    Check(!error.empty());
    return 0;
  }
  const std::string written = korlink::ToJsonLine(*record);
  Check(written.find('\n') == std::string::npos);
  const std::optional<korlink::TLogRecord> again = korlink::ParseLogLine(written);
  Check(again.has_value());
  Check(again->Ev == record->Ev && again->Bytes == record->Bytes && again->Link == record->Link &&
        again->WallUs == record->WallUs && again->Dir == record->Dir);
  Check(!korlink::cli::ForPeople(*record).empty());
  korlink::cli::TLogPcapng capture;
  capture.Add(*record);
  Check(capture.Bytes().size() % 4 == 0);
  return 0;
}
