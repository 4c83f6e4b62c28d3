/*
 * Builds one log record per link event and hands it to LogAdd by move. Each record starts in
 * RecordFor, which stamps the times and copies the link's index and name; the caller then adds
 * what its event carries. An issued chunk leaves its monotonic time in the link's view, where a
 * later reply finds it to work out its delay.
 */
#include "log/LinkLog.h"

#include <utility>

#include "log/LogClock.h"

namespace korlink {

namespace {

TLogRecord RecordFor(const TLinkLogView& link, TLogEv ev)
{
  TLogRecord record;
  StampLogRecord(record);
  // Negative until the link is listed; the record then keeps no index.
  const int32_t index = link.Index.load(std::memory_order_relaxed);
  if (index >= 0)
    record.Link = index;
  record.Name = link.Name;
  record.Ev = ev;
  return record;
}

} // namespace

void LogLinkEvent(const TLinkLogView& link, TLogEv ev, const std::string& error, const std::string& identity)
{
  TLogRecord record = RecordFor(link, ev);
  if (ev == TLogEv::Opened || ev == TLogEv::Reconnected)
    record.Identity = identity;
  record.Error = error;
  LogAdd(std::move(record));
}

void LogLinkBytes(TLinkLogView& link, TLogEv ev, char dir, std::string_view bytes)
{
  TLogRecord record = RecordFor(link, ev);
  SetLogBytes(record, dir, bytes, LogRecordBytes());
  if (ev == TLogEv::Issue) {
    link.IssuedNs.store(record.Ns, std::memory_order_relaxed);
  } else if (ev == TLogEv::Reply) {
    // Measured from the latest issue: sent at 5,000,000 ns and answered at 7,500,000 ns gives 2.5
    // ms. Zero means no issue was recorded, and Ms stays unset.
    const int64_t issued = link.IssuedNs.load(std::memory_order_relaxed);
    if (issued > 0)
      record.Ms = static_cast<double>(record.Ns - issued) / 1e6;
  }
  LogAdd(std::move(record));
}

void LogLinkEcho(const TLinkLogView& link, std::string_view chunk, std::string_view echo)
{
  TLogRecord record = RecordFor(link, TLogEv::Echo);
  const int64_t cap = LogRecordBytes();
  SetLogBytes(record, '<', echo, cap);
  // A command-pipe chunk brings one byte more after its echo.
  const bool ok = echo.substr(0, chunk.size()) == chunk;
  record.Ok = ok;
  if (!ok) {
    // Both sides keep only their first `cap` bytes here, not the two halves SetLogBytes keeps.
    record.Expected = std::string(chunk.substr(0, static_cast<std::size_t>(cap)));
    record.Received = std::string(echo.substr(0, static_cast<std::size_t>(cap)));
  }
  LogAdd(std::move(record));
}

void LogLinkFailure(const TLinkLogView& link, EKorLinkErrno code, const std::string& words)
{
  TLogRecord record = RecordFor(link, code == leTimeOut ? TLogEv::Timeout : TLogEv::Fault);
  record.Code = ErrnoName(code);
  record.Error = words;
  LogAdd(std::move(record));
}

void LogLinkDiscard(const TLinkLogView& link, int32_t bytes)
{
  TLogRecord record = RecordFor(link, TLogEv::Discard);
  record.Count = bytes;
  LogAdd(std::move(record));
}

} // namespace korlink
