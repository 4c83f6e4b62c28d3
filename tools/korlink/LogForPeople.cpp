/*
 * Builds one line for a log record by appending to a string in a fixed order: time, link, name and
 * event come first, then just the parts the record carries. The caller adds the newline.
 */
#include "LogForPeople.h"

#include <cstdio>

#include "TextForms.h"

namespace korlink::cli {

std::string ForPeople(const TLogRecord& record)
{
  std::string line = Rfc3339Us(record.WallUs);
  // A record that belongs to no link shows "[-]" in the index's place.
  line += record.Link ? " [" + std::to_string(*record.Link) + "] " : " [-] ";
  line += Printable(record.Name);
  line += ' ';
  line += LogEvName(record.Ev);
  // Zero means the record has no direction, and then its bytes are not shown.
  if (record.Dir != 0) {
    line += ' ';
    line += record.Dir;
    line += ' ';
    line += LogText(record.Bytes);
    line += " | ";
    line += LogHex(record.Bytes);
    if (record.Cut > 0)
      line += " (" + std::to_string(record.Cut) + " of " + std::to_string(record.Count) +
              " bytes cut from the middle)";
  }
  if (record.Ms) {
    char ms[32];
    std::snprintf(ms, sizeof ms, " (%.3f ms)", *record.Ms);
    line += ms;
  }
  // Three cases: unset means no echo was checked and adds nothing, true adds "ok", and false shows
  // both sides, a missing one as empty.
  if (record.Ok)
    line += *record.Ok ? " ok"
                       : " MISMATCH: expected " + LogText(record.Expected.value_or("")) + " received " +
                             LogText(record.Received.value_or(""));
  if ((record.Ev == TLogEv::Opened || record.Ev == TLogEv::Reconnected) && !record.Identity.empty())
    line += " " + Printable(record.Identity);
  if (record.Ev == TLogEv::Discard)
    line += " " + std::to_string(record.Count) + " queued bytes";
  if (record.Ev == TLogEv::Dropped)
    line += " " + std::to_string(record.Dropped) + " records the log could not keep up with";
  if (!record.Error.empty())
    line += ": " + Printable(record.Error);
  return line;
}

} // namespace korlink::cli
