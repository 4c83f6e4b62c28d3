#pragma once
// The "Plot" window: numbers captured from the replies the console reads,
// plotted against the time each reply was read, live, one set of series per
// link; the points export as CSV. Optionally the command last sent from the
// main window is sent again every N ms while the window is open.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ReplyPlot.h"
#include "SentCommand.h"

class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QSpinBox;
class QTimer;
class QValueAxis;

class TPlotWindow : public QWidget {
  Q_OBJECT
public:
  static constexpr int MinRepeatMs = 10;
  // Points kept; the oldest go first.
  static constexpr std::size_t PointLimit = 100'000;

  // `send` sends a command again for the repeat; it gives false, sending
  // nothing, while the command's link is not the one the console reads.
  explicit TPlotWindow(std::function<bool(const TSentCommand&)> send, QWidget* parent = nullptr);
  ~TPlotWindow() override;

  // Starts a new capture; std::invalid_argument when the pattern does not
  // compile or has no group.
  void SetPattern(const QString& pattern, TNumberBase base);
  // The command the main window sent last; the repeat sends it again.
  void CommandSent(const TSentCommand& command);
  // Reply bytes the console read from the link named `link` at `wallUs`.
  void AddReply(const QString& link, const QByteArray& bytes, int64_t wallUs);
  void ExportTo(const QString& path) const;
  // Sending again every `ms` (at least MinRepeatMs) while the window is open; 0 stops it.
  void SetRepeat(int ms);

  const std::vector<TPlotPoint>& Points() const { return FPoints; }
  bool Repeating() const;
  // The series of the link named `link`, one per group; none before its first point.
  std::vector<QLineSeries*> SeriesOf(const std::string& link) const;
  QChart* Chart() const { return FChart; }
  // The time axis, once there is a point to show on it.
  QDateTimeAxis* TimeAxis() const { return FTimeAxis; }

  QLineEdit* Pattern;
  QComboBox* Base;
  QPushButton* ApplyButton;
  QCheckBox* RepeatBox;
  QSpinBox* RepeatMs;
  QPushButton* ExportButton;
  QChartView* ChartView;
  QLabel* Status;

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  // What one link's replies have given: its own line parser and series.
  struct TLinkCapture {
    std::string Link;
    std::unique_ptr<TReplyParser> Parser;
    std::vector<QLineSeries*> Series; // owned by the chart
  };

  void Apply();
  void ChooseExport();
  void UpdateRepeat();
  // Sends once for the repeat; a failure stops the repeat.
  void RepeatOnce();
  TLinkCapture& CaptureOf(const std::string& link);
  void AddAxes();
  void RemoveAxes();
  void Plot(const TLinkCapture& capture, const std::vector<TPlotPoint>& points);
  void ShowStatus();

  std::function<bool(const TSentCommand&)> FSend;
  std::optional<TSentCommand> FCommand;
  bool FCapturing = false;
  QString FPattern;
  TNumberBase FBase = TNumberBase::Decimal;
  int FSeriesCount = 0;
  std::vector<TLinkCapture> FLinks;
  std::vector<TPlotPoint> FPoints;
  QChart* FChart; // owned by the chart view
  // Owned by the chart; made with the first series, since an axis added to a
  // chart without series is never drawn.
  QDateTimeAxis* FTimeAxis = nullptr;
  QValueAxis* FValueAxis = nullptr;
  bool FRanged = false; // FLow and FHigh hold a value
  double FLow = 0, FHigh = 0;
  QTimer* FRepeat;
  QString FPointsText, FRepeatText;
};
