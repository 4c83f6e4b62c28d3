#include "PlotWindow.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ConsoleApplication.h"
#include "MakeChild.h"

namespace {

QDateTime TimeOf(int64_t wallUs)
{
  return QDateTime::fromMSecsSinceEpoch(wallUs / 1000);
}

} // namespace

TPlotWindow::TPlotWindow(std::function<void()> send, QWidget* parent)
    : QWidget(parent, Qt::Window), FSend(std::move(send))
{
  setWindowTitle(QStringLiteral("Plot"));
  Pattern = MakeChild<QLineEdit>(this);
  ApplyButton = MakeChild<QPushButton>(this, QStringLiteral("Plot"));
  RepeatBox = MakeChild<QCheckBox>(this, QStringLiteral("Repeat every"));
  RepeatMs = MakeChild<QSpinBox>(this);
  ExportButton = MakeChild<QPushButton>(this, QStringLiteral("Export CSV..."));
  Status = MakeChild<QLabel>(this);
  FRepeat = MakeChild<QTimer>(this);

  Pattern->setPlaceholderText(QStringLiteral("regular expression, one (group) per series, e.g. QM(\\d+)"));
  RepeatMs->setRange(MinRepeatMs, 3'600'000);
  RepeatMs->setValue(100);
  RepeatMs->setSuffix(QStringLiteral(" ms"));

  auto chart = std::make_unique<QChart>();
  FChart = chart.get();
  FChart->legend()->setAlignment(Qt::AlignBottom);
  auto timeAxis = std::make_unique<QDateTimeAxis>();
  timeAxis->setFormat(QStringLiteral("HH:mm:ss"));
  timeAxis->setTitleText(QStringLiteral("reply time"));
  FTimeAxis = timeAxis.get();
  FChart->addAxis(timeAxis.release(), Qt::AlignBottom); // the chart owns it now
  auto valueAxis = std::make_unique<QValueAxis>();
  FValueAxis = valueAxis.get();
  FChart->addAxis(valueAxis.release(), Qt::AlignLeft);
  // Given at construction: a chart set later does not free the view's default one.
  ChartView = MakeChild<QChartView>(this, chart.release()); // the view owns it now
  ChartView->setRenderHint(QPainter::Antialiasing);

  auto controls = std::make_unique<QHBoxLayout>();
  controls->addWidget(Pattern, 1);
  controls->addWidget(ApplyButton);
  controls->addWidget(RepeatBox);
  controls->addWidget(RepeatMs);
  controls->addWidget(ExportButton);
  auto* whole = MakeChild<QVBoxLayout>(this);
  whole->addLayout(controls.release()); // the outer layout owns it now
  whole->addWidget(ChartView, 1);
  whole->addWidget(Status);
  resize(760, 460);

  connect(ApplyButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { Apply(); }); });
  connect(Pattern, &QLineEdit::returnPressed, this, [this] { ReportErrors([this] { Apply(); }); });
  connect(RepeatBox, &QCheckBox::toggled, this, [this] { ReportErrors([this] { UpdateRepeat(); }); });
  connect(RepeatMs, &QSpinBox::valueChanged, this, [this] { ReportErrors([this] { UpdateRepeat(); }); });
  connect(ExportButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { ChooseExport(); }); });
  connect(FRepeat, &QTimer::timeout, this, [this] { ReportErrors([this] { RepeatOnce(); }); });
}

TPlotWindow::~TPlotWindow() = default;

void TPlotWindow::SetPattern(const QString& pattern)
{
  auto parser = std::make_unique<TReplyParser>(pattern.toStdString());
  Pattern->setText(pattern);
  FParser = std::move(parser);
  FPoints.clear();
  FChart->removeAllSeries(); // and deletes them
  FSeries.clear();
  for (int i = 1; i <= FParser->SeriesCount(); ++i) {
    auto series = std::make_unique<QLineSeries>();
    series->setName(QStringLiteral("series %1").arg(i));
    FSeries.push_back(series.get());
    FChart->addSeries(series.release()); // the chart owns it now
    FSeries.back()->attachAxis(FTimeAxis);
    FSeries.back()->attachAxis(FValueAxis);
  }
  FRanged = false;
  Status->setText(QStringLiteral("%1 series; waiting for replies").arg(FParser->SeriesCount()));
}

void TPlotWindow::AddReply(const QString& link, const QByteArray& bytes, int64_t wallUs)
{
  if (!FParser)
    return;
  if (link != FLink) {
    // Another link: a partial line of the last one is no start for this one's.
    FParser = std::make_unique<TReplyParser>(Pattern->text().toStdString());
    FLink = link;
  }
  std::vector<TPlotPoint> points = FParser->Feed(bytes.toStdString(), wallUs);
  if (points.empty())
    return;
  Plot(points);
  FPoints.insert(FPoints.end(), std::make_move_iterator(points.begin()),
                 std::make_move_iterator(points.end()));
  if (FPoints.size() > PointLimit) {
    const std::size_t excess = FPoints.size() - PointLimit;
    FPoints.erase(FPoints.begin(), FPoints.begin() + static_cast<long>(excess));
    for (QLineSeries* series : FSeries)
      if (series->count() > static_cast<int>(PointLimit))
        series->removePoints(0, series->count() - static_cast<int>(PointLimit));
  }
  Status->setText(QStringLiteral("%1 points from %2").arg(FPoints.size()).arg(link));
}

void TPlotWindow::Plot(const std::vector<TPlotPoint>& points)
{
  for (std::size_t s = 0; s < FSeries.size(); ++s) {
    QList<QPointF> added;
    for (const TPlotPoint& point : points) {
      if (s >= point.Values.size() || !point.Values[s])
        continue;
      const double value = *point.Values[s];
      added.append(QPointF(static_cast<double>(point.WallUs / 1000), value));
      FLow = FRanged ? std::min(FLow, value) : value;
      FHigh = FRanged ? std::max(FHigh, value) : value;
      FRanged = true;
    }
    FSeries[s]->append(added); // one change per series and batch
  }
  const int64_t from = FPoints.empty() ? points.front().WallUs : FPoints.front().WallUs;
  const int64_t to = points.back().WallUs;
  // At least a second wide, so a first point is not on the edge.
  FTimeAxis->setRange(TimeOf(from), TimeOf(std::max(to, from + 1'000'000)));
  const double margin = FHigh > FLow ? (FHigh - FLow) * 0.05 : 1.0;
  FValueAxis->setRange(FLow - margin, FHigh + margin);
}

void TPlotWindow::ExportTo(const QString& path) const
{
  QSaveFile file(path);
  const std::string text = PlotCsv(FPoints, FParser ? FParser->SeriesCount() : 0);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit())
    throw std::runtime_error("cannot export to " + path.toStdString() + ": " +
                             file.errorString().toStdString());
}

void TPlotWindow::SetRepeat(int ms)
{
  if (ms > 0)
    RepeatMs->setValue(std::max(ms, MinRepeatMs));
  RepeatBox->setChecked(ms > 0);
  UpdateRepeat();
}

bool TPlotWindow::Repeating() const
{
  return FRepeat->isActive();
}

void TPlotWindow::UpdateRepeat()
{
  FRepeat->setInterval(std::max(RepeatMs->value(), MinRepeatMs));
  if (RepeatBox->isChecked() && isVisible())
    FRepeat->start();
  else
    FRepeat->stop();
}

void TPlotWindow::RepeatOnce()
{
  try {
    FSend();
  } catch (...) {
    // One report, not one every few milliseconds.
    RepeatBox->setChecked(false);
    throw;
  }
}

void TPlotWindow::Apply()
{
  SetPattern(Pattern->text());
}

void TPlotWindow::ChooseExport()
{
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export points"), {},
                                                    QStringLiteral("CSV (*.csv);;All files (*)"));
  if (!path.isEmpty())
    ExportTo(path);
}

void TPlotWindow::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  UpdateRepeat();
}

void TPlotWindow::hideEvent(QHideEvent* event)
{
  // The repeat runs while the plot is open, minimised too (a hide the system sends).
  if (!event->spontaneous())
    FRepeat->stop();
  QWidget::hideEvent(event);
}
