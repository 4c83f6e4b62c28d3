#pragma once
// Numbers out of replies: a regular expression with one capture group per
// series is applied to each reply line of a link (replies end in CR or LF;
// a line split across two reads is joined first), and each match becomes one
// point in time with a value per series.
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Regex.h"

struct TPlotPoint {
  int64_t WallUs = 0;                        // when the reply was read
  std::vector<std::optional<double>> Values; // one per series; none where the group was no number
};

class TReplyParser {
public:
  // ERegex when the pattern does not compile, std::invalid_argument when it has no capture group.
  explicit TReplyParser(const std::string& pattern);

  int SeriesCount() const { return FSeries; }
  // The points of the reply lines that `bytes` completes.
  std::vector<TPlotPoint> Feed(const std::string& bytes, int64_t wallUs);

private:
  std::optional<TPlotPoint> Parse(const std::string& line, int64_t wallUs) const;

  std::unique_ptr<korlink::TRegex> FRegex;
  int FSeries = 0;
  std::string FPartial; // a line not ended yet
};

// The points as CSV: a header "time" then "series 1", ...; the time in UTC
// RFC 3339 with microseconds; an empty field where a series has no value.
std::string PlotCsv(const std::vector<TPlotPoint>& points, int seriesCount);
