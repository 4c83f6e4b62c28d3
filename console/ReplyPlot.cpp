#include "ReplyPlot.h"

#include <QByteArray>
#include <cstdlib>
#include <stdexcept>

#include "log/LogRecord.h"

namespace {

// The longest reply line kept while it waits for its end: a link that never
// ends its lines must not grow the buffer for ever.
constexpr std::size_t MaxLine = 64 * 1024;

std::optional<double> Number(const std::string& text)
{
  if (text.empty())
    return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

TReplyParser::TReplyParser(const std::string& pattern)
    : FRegex(std::make_unique<korlink::TRegex>(pattern, false)), FSeries(FRegex->CaptureCount())
{
  if (FSeries < 1)
    throw std::invalid_argument("the expression has no capture group: give one (...) per series");
}

std::optional<TPlotPoint> TReplyParser::Parse(const std::string& line, int64_t wallUs) const
{
  const korlink::TRegexMatch match = FRegex->Search(line);
  if (!match.Matched())
    return std::nullopt;
  TPlotPoint point;
  point.WallUs = wallUs;
  for (int group = 1; group <= FSeries; ++group)
    point.Values.push_back(Number(match.Group(group)));
  return point;
}

std::vector<TPlotPoint> TReplyParser::Feed(const std::string& bytes, int64_t wallUs)
{
  std::vector<TPlotPoint> points;
  for (const char c : bytes) {
    if (c != '\r' && c != '\n') {
      if (FPartial.size() < MaxLine)
        FPartial += c;
      continue;
    }
    if (!FPartial.empty())
      if (std::optional<TPlotPoint> point = Parse(FPartial, wallUs))
        points.push_back(std::move(*point));
    FPartial.clear();
  }
  return points;
}

std::string PlotCsv(const std::vector<TPlotPoint>& points, int seriesCount)
{
  std::string text = "time";
  for (int series = 1; series <= seriesCount; ++series)
    text += ",series " + std::to_string(series);
  text += '\n';
  for (const TPlotPoint& point : points) {
    text += korlink::Rfc3339Us(point.WallUs);
    for (int series = 0; series < seriesCount; ++series) {
      text += ',';
      const auto index = static_cast<std::size_t>(series);
      if (index < point.Values.size() && point.Values[index])
        text += QByteArray::number(*point.Values[index], 'g', 15).toStdString();
    }
    text += '\n';
  }
  return text;
}
