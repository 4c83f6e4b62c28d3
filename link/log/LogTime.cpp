// The record's wall-clock time as RFC 3339 text with microseconds, and back.
#include <cstdio>
#include <ctime>
#include <string>

#include "log/LogRecord.h"

namespace korlink {

std::string Rfc3339Us(int64_t wallUs)
{
  // Rounds down where plain division would round toward zero, keeping micros within 0 to 999999:
  // -1 gives second -1 and micros 999999, written as 23:59:59.999999 on 1969-12-31.
  const int64_t seconds = wallUs >= 0 ? wallUs / 1000000 : (wallUs - 999999) / 1000000;
  const int64_t micros = wallUs - seconds * 1000000;
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(micros));
  return text;
}

std::optional<int64_t> ParseRfc3339Us(std::string_view text)
{
  // YYYY-MM-DDTHH:MM:SS, then up to six fraction digits, then Z or +00:00.
  const std::string copy(text);
  std::tm parts{};
  int consumed = 0;
  // %n does not count toward the six fields; requiring 19 characters refuses short forms such as
  // "2026-1-5T1:02:03".
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
    return std::nullopt;
  std::size_t at = 19;
  int64_t micros = 0;
  if (at < copy.size() && copy[at] == '.') {
    ++at;
    int digits = 0;
    while (at < copy.size() && copy[at] >= '0' && copy[at] <= '9') {
      // Digits past the sixth are skipped, not rounded.
      if (digits < 6) {
        micros = micros * 10 + (copy[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0)
      return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits)
      micros *= 10;
  }
  // The whole remainder must match, so trailing text is refused too.
  const std::string_view zone = std::string_view(copy).substr(at);
  if (zone != "Z" && zone != "z" && zone != "+00:00")
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::time_t seconds = timegm(&parts);
  return static_cast<int64_t>(seconds) * 1000000 + micros;
}

} // namespace korlink
