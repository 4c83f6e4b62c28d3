#pragma once
// One event of the dialogue log: what went over the wire to or from an
// instrument, or what happened to a link, and when. A plain record, so that
// other front ends (a remote stream, the console) can carry it as it is; one
// line of JSON is its written form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korlink {

enum class TLogEv : uint8_t {
  Open,        // a link starts to open: its probe line
  Opened,      // the handshake is done and the link is listed
  Command,     // a command as the caller gave it, before command-pipe wrapping
  Issue,       // a chunk written toward the instrument
  Echo,        // the instrument's echo of a chunk, checked
  Reply,       // reply bytes a caller read
  Timeout,     // a wait for the instrument ran out
  Fault,       // any other failure of the link
  Discard,     // queued command bytes thrown away after a failure
  Close,       // the link is closed, or did not open
  Lost,        // the instrument went away; the link waits for it to come back
  Reconnected, // the very instrument that was lost is back and the link serves again
  Dropped,     // records the log could not keep up with
};

// The written name of an event ("open", ...), and back; nullopt for an unknown name.
std::string_view LogEvName(TLogEv ev);
std::optional<TLogEv> LogEvFromName(std::string_view name);

struct TLogRecord {
  static constexpr int Version = 1;

  int64_t WallUs = 0; // UTC wall-clock time, microseconds since the Unix epoch
  int64_t Ns = 0;     // monotonic nanoseconds, for differences
  int32_t Pid = 0;
  std::optional<int32_t> Link; // the link's index, none before it has one
  std::string Name;            // the link's name (its probe line while opening)
  TLogEv Ev = TLogEv::Open;

  // Bytes, for the events that carry them: Dir is '>' toward the instrument,
  // '<' from it, 0 for a record without bytes. Bytes holds what was kept: all
  // of them, or the first and last halves with Cut bytes between them left out.
  char Dir = 0;
  std::string Bytes;
  int64_t Count = 0; // how many bytes the event had
  int64_t Cut = 0;

  std::optional<double> Ms;                      // reply: milliseconds since the command was issued
  std::optional<bool> Ok;                        // echo: whether it matched
  std::optional<std::string> Expected, Received; // echo: a mismatch's chunk and echo
  std::string Code;                              // timeout, fault: the error code's name ("leTimeOut")
  std::string Error;                             // timeout, fault, close: the words LinkFault gives
  int64_t Dropped = 0;                           // dropped: records lost
  std::string Identity;                          // opened, reconnected: the identity the instrument gave
};

// Keeps at most `cap` of `bytes` in the record: all when they fit, otherwise
// the first and last halves, noting how many were cut.
void SetLogBytes(TLogRecord& record, char dir, std::string_view bytes, int64_t cap);

// The record as one line of JSON, without the line end.
std::string ToJsonLine(const TLogRecord& record);

// The record written on `line`, or nullopt with `error` saying what does not fit.
std::optional<TLogRecord> ParseLogLine(std::string_view line, std::string* error = nullptr);

// Bytes as the log writes them: lower-case hex without separators, and text
// with printable ASCII as it is and every other byte as \xHH.
std::string LogHex(std::string_view bytes);
std::string LogText(std::string_view bytes);

// UTC wall-clock time in RFC 3339 with microseconds ("2026-12-16T14:11:01.123456Z"), and back.
std::string Rfc3339Us(int64_t wallUs);
std::optional<int64_t> ParseRfc3339Us(std::string_view text);

} // namespace korlink
