#pragma once
// The "Plot" window: numbers captured from the replies of the chosen link,
// plotted against the time each reply was read, live; the points export as
// CSV. Optionally the console's current command is sent again every N ms
// while the window is open.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "ReplyPlot.h"

class QCheckBox;
class QChart;
class QChartView;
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

  // `send` sends the console's current command once, for the repeat.
  explicit TPlotWindow(std::function<void()> send, QWidget* parent = nullptr);
  ~TPlotWindow() override;

  // Starts a new plot with `pattern`; throws when it does not compile or has no group.
  void SetPattern(const QString& pattern);
  // Reply bytes the console read from `link` at `wallUs`.
  void AddReply(const QString& link, const QByteArray& bytes, int64_t wallUs);
  void ExportTo(const QString& path) const;
  // Sending again every `ms` (at least MinRepeatMs) while the window is open; 0 stops it.
  void SetRepeat(int ms);

  const std::vector<TPlotPoint>& Points() const { return FPoints; }
  bool Repeating() const;

  QLineEdit* Pattern;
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
  void Apply();
  void ChooseExport();
  void UpdateRepeat();
  // Sends once for the repeat; a failure stops the repeat.
  void RepeatOnce();
  void Plot(const std::vector<TPlotPoint>& points);

  std::function<void()> FSend;
  std::unique_ptr<TReplyParser> FParser;
  QString FLink; // the link the parser's partial line belongs to
  std::vector<TPlotPoint> FPoints;
  QChart* FChart;                    // owned by the chart view
  std::vector<QLineSeries*> FSeries; // owned by the chart
  QDateTimeAxis* FTimeAxis;
  QValueAxis* FValueAxis;
  bool FRanged = false; // FLow and FHigh hold a value
  double FLow = 0, FHigh = 0;
  QTimer* FRepeat;
};
