/*
 * Turns the raw bytes a link sends into plot points, and points into CSV text. The constructor
 * fixes the number of series from the pattern's capture groups; Feed gathers bytes into lines,
 * Parse matches each finished line, and Number reads the captured texts. An unfinished line stays
 * in the parser between Feed calls, so bytes must arrive in order, and two links sharing one
 * parser would mix their lines.
 */
#include "ReplyPlot.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "CsvField.h"
#include "log/LogRecord.h"

namespace {

// The longest reply line kept while it waits for its end: a link that never
// ends its lines must not grow the buffer for ever.
constexpr qsizetype MaxLine = 64 * 1024;

// Parsed without the locale: Qt sets the user's, in which "21.5" may be no number.
std::optional<double> Number(const QByteArray& text, TNumberBase base)
{
  const char* first = text.constData();
  const char* const last = first + text.size();
  if (first == last)
    return std::nullopt;
  // "-0x1F" loses its sign, then its prefix, and "1F" gives 31, returned as -31. A bare "0x" keeps
  // its prefix, so parsing stops at the x and yields no number.
  if (base == TNumberBase::Hex) {
    const bool negative = *first == '-';
    first += negative ? 1 : 0;
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X'))
      first += 2;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc() || end != last || first == last)
      return std::nullopt;
    // Negated only after conversion, because negating the unsigned value would wrap round.
    return negative ? -static_cast<double>(value) : static_cast<double>(value);
  }
  if (last - first > 1 && *first == '+') // from_chars takes no plus sign
    ++first;
  double value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // Trailing characters refuse the whole text, and from_chars also accepts "inf" and "nan", which
  // isfinite keeps out.
  if (error != std::errc() || end != last || !std::isfinite(value))
    return std::nullopt;
  return value;
}

} // namespace

TReplyParser::TReplyParser(const QString& pattern, TNumberBase base) : FRegex(pattern), FBase(base)
{
  if (!FRegex.isValid())
    throw std::invalid_argument(QStringLiteral("the expression does not compile at offset %1: %2")
                                    .arg(FRegex.patternErrorOffset())
                                    .arg(FRegex.errorString())
                                    .toStdString());
  FSeries = FRegex.captureCount();
  if (FSeries < 1)
    throw std::invalid_argument("the expression has no capture group: give one (...) per series");
  FRegex.optimize();
}

std::optional<TPlotPoint> TReplyParser::Parse(const QByteArray& line, int64_t wallUs) const
{
  // One character per byte, so the expression sees every byte as it came.
  const QRegularExpressionMatch match = FRegex.match(QString::fromLatin1(line));
  if (!match.hasMatch())
    return std::nullopt;
  TPlotPoint point;
  point.WallUs = wallUs;
  // Group 0 is the whole match, so series start at 1. A group without a number still takes its
  // slot, keeping later values in their own series.
  for (int group = 1; group <= FSeries; ++group)
    point.Values.push_back(Number(match.captured(group).toLatin1(), FBase));
  return point;
}

std::vector<TPlotPoint> TReplyParser::Feed(const QByteArray& bytes, int64_t wallUs)
{
  std::vector<TPlotPoint> points;
  for (const char c : bytes) {
    if (c != '\r' && c != '\n') {
      if (FPartial.size() < MaxLine)
        FPartial += c;
      continue;
    }
    // CR LF ends a line twice; the second end finds nothing gathered and is skipped.
    if (!FPartial.isEmpty())
      if (std::optional<TPlotPoint> point = Parse(FPartial, wallUs))
        points.push_back(std::move(*point));
    FPartial.clear();
  }
  return points;
}

TNumberBase NaturalBase(const QByteArray& command)
{
  const QByteArray acting = command.trimmed();
  if (acting.isEmpty())
    return TNumberBase::Decimal;
  // Case counts: "12 p" gives Hex, "12 P" Decimal.
  const char last = acting.back();
  return last == 'p' || last == 'r' || last == 'w' ? TNumberBase::Hex : TNumberBase::Decimal;
}

std::string PlotCsv(const std::vector<TPlotPoint>& points, int seriesCount)
{
  std::string text = "time,link";
  for (int series = 1; series <= seriesCount; ++series)
    text += ",series " + std::to_string(series);
  text += '\n';
  for (const TPlotPoint& point : points) {
    std::string line;
    AddCsvField(line, korlink::Rfc3339Us(point.WallUs));
    AddCsvField(line, point.Link);
    for (int series = 0; series < seriesCount; ++series) {
      const auto index = static_cast<std::size_t>(series);
      // The comma comes before the test, so columns stay aligned: 1.5, none, 3 becomes ",1.5,,3".
      line += ',';
      if (index < point.Values.size() && point.Values[index])
        line += QByteArray::number(*point.Values[index], 'g', 15).toStdString();
    }
    text += line + '\n';
  }
  return text;
}
