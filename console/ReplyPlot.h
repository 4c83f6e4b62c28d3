#pragma once
// Numbers out of replies: a regular expression with one capture group per
// series is applied to each reply line of a link (replies end in CR or LF;
// a line split across two reads is joined first), and each match becomes one
// point in time with a value per series, read in the capture's number base.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Register and memory replies are two hexadecimal digits ("\r12\r" is 0x12).
enum class TNumberBase { Decimal, Hex };

struct TPlotPoint {
  int64_t WallUs = 0;                        // when the reply was read
  std::string Link;                          // the name of the link that sent it
  std::vector<std::optional<double>> Values; // one per series; none where the group was no number
};

class TReplyParser {
public:
  // std::invalid_argument when the pattern does not compile or has no capture group.
  TReplyParser(const QString& pattern, TNumberBase base);

  int SeriesCount() const { return FSeries; }
  // The points of the reply lines that `bytes` completes.
  std::vector<TPlotPoint> Feed(const QByteArray& bytes, int64_t wallUs);

private:
  std::optional<TPlotPoint> Parse(const QByteArray& line, int64_t wallUs) const;

  QRegularExpression FRegex;
  TNumberBase FBase;
  int FSeries = 0;
  QByteArray FPartial; // a line not ended yet
};

// The base a command's replies are written in: hexadecimal for the register
// and memory idioms (the last thing they do is print, read or write), decimal
// for any other.
TNumberBase NaturalBase(const QByteArray& command);

// The points as CSV: a header "time", "link", then "series 1", ...; the time
// in UTC RFC 3339 with microseconds; an empty field where a series has no value.
std::string PlotCsv(const std::vector<TPlotPoint>& points, int seriesCount);
