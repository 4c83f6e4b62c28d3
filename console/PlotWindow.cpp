/*
 * Turns reply bytes into live chart lines. Setting a pattern starts a capture and empties the
 * previous one; after that each reply goes through its own link's parser, and the resulting points
 * are drawn first, then moved into the one list that the time range and the CSV export read.
 * Separately, a timer hands the last command back to the callback given at construction, as long
 * as the repeat box is ticked and the window is visible.
 */
#include "PlotWindow.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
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

// Microseconds become whole milliseconds, the rest is dropped: 1'500 gives 1.
QDateTime TimeOf(int64_t wallUs)
{
  return QDateTime::fromMSecsSinceEpoch(wallUs / 1000);
}

const QString DecimalHint = QStringLiteral("regular expression, one (group) per series, e.g. QM(\\d+)");
const QString HexHint = QStringLiteral("regular expression, one (group) per series, e.g. ^([0-9a-f]{2})$");

} // namespace

TPlotWindow::TPlotWindow(std::function<bool(const TSentCommand&)> send, QWidget* parent)
    : QWidget(parent, Qt::Window), FSend(std::move(send))
{
  setWindowTitle(QStringLiteral("Plot"));
  Pattern = MakeChild<QLineEdit>(this);
  Base = MakeChild<QComboBox>(this);
  ApplyButton = MakeChild<QPushButton>(this, QStringLiteral("Plot"));
  RepeatBox = MakeChild<QCheckBox>(this, QStringLiteral("Repeat every"));
  RepeatMs = MakeChild<QSpinBox>(this);
  ExportButton = MakeChild<QPushButton>(this, QStringLiteral("Export CSV..."));
  Status = MakeChild<QLabel>(this);
  FRepeat = MakeChild<QTimer>(this);

  Pattern->setPlaceholderText(DecimalHint);
  Base->addItem(QStringLiteral("decimal"), static_cast<int>(TNumberBase::Decimal));
  Base->addItem(QStringLiteral("hex"), static_cast<int>(TNumberBase::Hex));
  Base->setToolTip(
      QStringLiteral("How the groups' numbers are written; register and memory replies are hex"));
  RepeatMs->setRange(MinRepeatMs, 3'600'000);
  RepeatMs->setValue(100);
  RepeatMs->setSuffix(QStringLiteral(" ms"));
  RepeatBox->setToolTip(QStringLiteral("Sends the command last sent from the main window again"));

  auto chart = std::make_unique<QChart>();
  FChart = chart.get();
  FChart->legend()->setAlignment(Qt::AlignBottom);
  // Given at construction: a chart set later does not free the view's default one.
  ChartView = MakeChild<QChartView>(this, chart.release()); // the view owns it now
  ChartView->setRenderHint(QPainter::Antialiasing);

  auto controls = std::make_unique<QHBoxLayout>();
  controls->addWidget(Pattern, 1);
  controls->addWidget(Base);
  controls->addWidget(ApplyButton);
  controls->addWidget(RepeatBox);
  controls->addWidget(RepeatMs);
  controls->addWidget(ExportButton);
  auto* whole = MakeChild<QVBoxLayout>(this);
  whole->addLayout(controls.release()); // the outer layout owns it now
  whole->addWidget(ChartView, 1);
  whole->addWidget(Status);
  resize(760, 460);

  // Connected last, so that filling the base list and setting the interval above run no handler.
  connect(ApplyButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { Apply(); }); });
  connect(Pattern, &QLineEdit::returnPressed, this, [this] { ReportErrors([this] { Apply(); }); });
  // Index 1 is hex, by the order of the addItem calls. This changes only the hint; a running
  // capture keeps FBase until the pattern is applied.
  connect(Base, &QComboBox::currentIndexChanged, this,
          [this] { Pattern->setPlaceholderText(Base->currentIndex() == 1 ? HexHint : DecimalHint); });
  connect(RepeatBox, &QCheckBox::toggled, this, [this] { ReportErrors([this] { UpdateRepeat(); }); });
  connect(RepeatMs, &QSpinBox::valueChanged, this, [this] { ReportErrors([this] { UpdateRepeat(); }); });
  connect(ExportButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { ChooseExport(); }); });
  connect(FRepeat, &QTimer::timeout, this, [this] { ReportErrors([this] { RepeatOnce(); }); });
}

TPlotWindow::~TPlotWindow() = default;

// Discards the previous capture even when the same pattern is applied again. Parsers are made
// later, one per link, in CaptureOf.
void TPlotWindow::SetPattern(const QString& pattern, TNumberBase base)
{
  const TReplyParser check(pattern, base); // refuses a bad pattern before anything changes
  Pattern->setText(pattern);
  Base->setCurrentIndex(Base->findData(static_cast<int>(base)));
  FPattern = pattern;
  FBase = base;
  FSeriesCount = check.SeriesCount();
  FCapturing = true;
  FPoints.clear();
  // The captures hold bare pointers to the series, which would dangle once the chart deletes them,
  // so both are emptied together.
  FLinks.clear();
  FChart->removeAllSeries(); // and deletes them
  RemoveAxes();
  // The first value of the new capture then sets both bounds instead of widening the old ones.
  FRanged = false;
  FPointsText = QStringLiteral("%1 series in %2; waiting for replies")
                    .arg(FSeriesCount)
                    .arg(base == TNumberBase::Hex ? QStringLiteral("hex") : QStringLiteral("decimal"));
  ShowStatus();
}

void TPlotWindow::CommandSent(const TSentCommand& command)
{
  // A repeat already running sends this command from its next timeout on.
  FCommand = command;
  // Before a capture starts, the base follows what the command's replies are.
  if (!FCapturing)
    Base->setCurrentIndex(Base->findData(static_cast<int>(NaturalBase(command.Text))));
  // The waiting note spoke of the earlier command; RepeatOnce sets it again if a reason to wait
  // remains.
  if (!FRepeatText.isEmpty()) {
    FRepeatText.clear();
    ShowStatus();
  }
}

// Finds the link's capture or adds one with its own parser, so bytes of two links never mix in one
// parser. A later call may add to FLinks and move its elements, so the reference must not be kept.
TPlotWindow::TLinkCapture& TPlotWindow::CaptureOf(const std::string& link)
{
  for (TLinkCapture& capture : FLinks)
    if (capture.Link == link)
      return capture;
  TLinkCapture& capture = FLinks.emplace_back();
  capture.Link = link;
  capture.Parser = std::make_unique<TReplyParser>(FPattern, FBase);
  return capture;
}

void TPlotWindow::AddAxes()
{
  auto timeAxis = std::make_unique<QDateTimeAxis>();
  timeAxis->setTitleText(QStringLiteral("reply time"));
  FTimeAxis = timeAxis.get();
  FChart->addAxis(timeAxis.release(), Qt::AlignBottom); // the chart owns it now
  auto valueAxis = std::make_unique<QValueAxis>();
  FValueAxis = valueAxis.get();
  FChart->addAxis(valueAxis.release(), Qt::AlignLeft);
}

void TPlotWindow::RemoveAxes()
{
  // axes() returns the list by value, so taking axes off the chart does not disturb the loop.
  for (QAbstractAxis* axis : FChart->axes()) {
    FChart->removeAxis(axis);
    std::unique_ptr<QAbstractAxis> released(axis); // ours again after the removal
  }
  // Null makes AddReply create axes again and keeps TimeAxis() from returning a deleted one.
  FTimeAxis = nullptr;
  FValueAxis = nullptr;
}

void TPlotWindow::AddReply(const QString& linkName, const QByteArray& bytes, int64_t wallUs)
{
  if (!FCapturing)
    return;
  const std::string link = linkName.toStdString();
  TLinkCapture& capture = CaptureOf(link);
  // Without points the link still has no series, but its capture stays, so the same parser gets
  // the next bytes.
  std::vector<TPlotPoint> points = capture.Parser->Feed(bytes, wallUs);
  if (points.empty())
    return;
  // The parser is never told the link's name, so it is filled in here, before the points are
  // stored.
  for (TPlotPoint& point : points)
    point.Link = link;
  // Series are made at the link's first points. With two groups, link A gets "A: series 1" and "A:
  // series 2"; with one group, just "A".
  if (capture.Series.empty()) {
    for (int i = 1; i <= FSeriesCount; ++i) {
      auto series = std::make_unique<QLineSeries>();
      series->setName(FSeriesCount > 1 ? QStringLiteral("%1: series %2").arg(linkName).arg(i) : linkName);
      capture.Series.push_back(series.get());
      FChart->addSeries(series.release()); // the chart owns it now
    }
    // One pair of axes serves all links. Both axes and series must be on the chart before they can
    // be attached.
    if (FTimeAxis == nullptr)
      AddAxes();
    for (QLineSeries* series : capture.Series) {
      series->attachAxis(FTimeAxis);
      series->attachAxis(FValueAxis);
    }
  }
  // Must come before the insert, which moves the points away; Plot also expects FPoints not to
  // hold this batch yet.
  Plot(capture, points);
  FPoints.insert(FPoints.end(), std::make_move_iterator(points.begin()),
                 std::make_move_iterator(points.end()));
  // With 100'050 points the oldest 50 go. Each series is then cut by its own count, whereas
  // FPoints counts the points of all links together.
  if (FPoints.size() > PointLimit) {
    const std::size_t excess = FPoints.size() - PointLimit;
    FPoints.erase(FPoints.begin(), FPoints.begin() + static_cast<long>(excess));
    for (const TLinkCapture& each : FLinks)
      for (QLineSeries* series : each.Series)
        if (series->count() > static_cast<int>(PointLimit))
          series->removePoints(0, series->count() - static_cast<int>(PointLimit));
  }
  FPointsText = QStringLiteral("%1 points; the last from %2").arg(FPoints.size()).arg(linkName);
  ShowStatus();
}

// Needs at least one point and existing axes; AddReply sees to both.
void TPlotWindow::Plot(const TLinkCapture& capture, const std::vector<TPlotPoint>& points)
{
  for (std::size_t s = 0; s < capture.Series.size(); ++s) {
    QList<QPointF> added;
    for (const TPlotPoint& point : points) {
      // A group without a value in this point adds nothing to its series, and the line joins the
      // neighbouring points.
      if (s >= point.Values.size() || !point.Values[s])
        continue;
      const double value = *point.Values[s];
      // The time axis counts milliseconds since the epoch, which a double holds exactly.
      added.append(QPointF(static_cast<double>(point.WallUs / 1000), value));
      // Values 5 then 3 give bounds 5 and 5, then 3 and 5. They only widen during a capture;
      // dropping old points does not narrow them.
      FLow = FRanged ? std::min(FLow, value) : value;
      FHigh = FRanged ? std::max(FHigh, value) : value;
      FRanged = true;
    }
    capture.Series[s]->append(added); // one change per series and batch
  }
  // The range starts at the oldest point kept, or at this batch's first when none is stored yet.
  const int64_t from = FPoints.empty() ? points.front().WallUs : FPoints.front().WallUs;
  const int64_t to = points.back().WallUs;
  // At least a second wide, so a first point is not on the edge.
  const int64_t until = std::max(to, from + 1'000'000);
  // A lone point at 12:00:05 gives an axis from 12:00:05 to 12:00:06, labelled with milliseconds
  // as it spans under 20 s.
  FTimeAxis->setRange(TimeOf(from), TimeOf(until));
  // Ticks less than a few seconds apart would read alike in whole seconds.
  FTimeAxis->setFormat(until - from < 20'000'000 ? QStringLiteral("HH:mm:ss.zzz")
                                                 : QStringLiteral("HH:mm:ss"));
  // Bounds 10 and 30 are shown as 9 to 31. When all values are equal the margin is 1, so 7 is
  // shown as 6 to 8 and the axis keeps a height.
  const double margin = FHigh > FLow ? (FHigh - FLow) * 0.05 : 1.0;
  FValueAxis->setRange(FLow - margin, FHigh + margin);
}

// The pointers are good until the next SetPattern, which deletes the series.
std::vector<QLineSeries*> TPlotWindow::SeriesOf(const std::string& link) const
{
  for (const TLinkCapture& capture : FLinks)
    if (capture.Link == link)
      return capture.Series;
  return {};
}

void TPlotWindow::ShowStatus()
{
  Status->setText(FRepeatText.isEmpty() ? FPointsText : FPointsText + QStringLiteral("; ") + FRepeatText);
}

// QSaveFile replaces the target only in commit(), so a failed write leaves an existing file as it
// was. Any failing step ends in the exception.
void TPlotWindow::ExportTo(const QString& path) const
{
  QSaveFile file(path);
  const std::string text = PlotCsv(FPoints, FSeriesCount);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit())
    throw std::runtime_error("cannot export to " + path.toStdString() + ": " +
                             file.errorString().toStdString());
}

// A request for 3 ms becomes 10; 0 or less unticks the box and leaves the interval alone.
// UpdateRepeat is called directly because setChecked signals nothing when the box already has that
// state.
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

// The only place that starts the timer. start() restarts a running one, so a changed interval
// counts from now.
void TPlotWindow::UpdateRepeat()
{
  FRepeat->setInterval(std::max(RepeatMs->value(), MinRepeatMs));
  if (RepeatBox->isChecked() && isVisible())
    FRepeat->start();
  else
    FRepeat->stop();
}

// Handles one timeout; `waiting` stays empty when the command was sent, which also clears an
// earlier note.
void TPlotWindow::RepeatOnce()
{
  QString waiting;
  try {
    if (!FCommand)
      waiting = QStringLiteral("the repeat waits for a command sent from the main window");
    else if (!FSend(*FCommand))
      waiting = QStringLiteral("the repeat waits while %1 is not the link selected")
                    .arg(QString::fromStdString(FCommand->Name));
  } catch (...) {
    // One report, not one every few milliseconds.
    RepeatBox->setChecked(false);
    // Unticking has already stopped the timer through UpdateRepeat, so the error goes on to the
    // handler around the timeout once.
    throw;
  }
  // The status is rewritten only when the reason changes, not at every timeout.
  if (waiting != FRepeatText) {
    FRepeatText = waiting;
    ShowStatus();
  }
}

// When the pattern is refused the exception passes through and the running capture goes on
// unchanged.
void TPlotWindow::Apply()
{
  SetPattern(Pattern->text(), static_cast<TNumberBase>(Base->currentData().toInt()));
}

void TPlotWindow::ChooseExport()
{
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export points"), {},
                                                    QStringLiteral("CSV (*.csv);;All files (*)"));
  // The path is empty when the dialog was cancelled.
  if (!path.isEmpty())
    ExportTo(path);
}

// A repeat requested while the window was hidden starts here, since UpdateRepeat needs a visible
// window.
void TPlotWindow::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  UpdateRepeat();
}

void TPlotWindow::hideEvent(QHideEvent* event)
{
  // Minimised (a hide the system sends) the repeat goes on; closed, it ends,
  // and opening the window again does not start it by itself.
  if (!event->spontaneous()) {
    RepeatBox->setChecked(false);
    FRepeat->stop();
  }
  QWidget::hideEvent(event);
}
