// The Plot window: numbers captured from reply lines, the replies of a
// korvane-sim link on a pty plotted live, the repeat, and the CSV export.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchTestSupport.h"
#include "ConsoleApplication.h"
#include "KorCon/KorLinkApi.h"
#include "PlotWindow.h"
#include "ReplyPlot.h"
#include "TestForm.h"
#include "log/LogRecord.h"
#include "platform/Regex.h"

using TValues = std::vector<std::vector<std::optional<double>>>;
using TFeeds = std::vector<std::string>;

Q_DECLARE_METATYPE(TValues)
Q_DECLARE_METATYPE(TFeeds)

namespace {

constexpr int WaitMs = 10000;

TValues ValuesOf(const std::vector<TPlotPoint>& points)
{
  TValues values;
  for (const TPlotPoint& point : points)
    values.push_back(point.Values);
  return values;
}

} // namespace

class TConsolePlotTest : public QObject {
  Q_OBJECT
public:
  explicit TConsolePlotTest(const benchtest::THome& home) : FHome(home) {}

private slots:
  void parsesReplyLines_data();
  void parsesReplyLines();
  void refusesPatternsWithoutSeries();
  void exportsTheTimeAndEverySeries();
  void plotsTheRepliesOfASimulatedInstrument();

private:
  const benchtest::THome& FHome;
};

void TConsolePlotTest::parsesReplyLines_data()
{
  QTest::addColumn<QString>("pattern");
  QTest::addColumn<TFeeds>("feeds");
  QTest::addColumn<TValues>("values");
  QTest::newRow("identity digits, two series")
      << QStringLiteral("QM(\\d{3})(\\d{3})") << TFeeds{"\rQM001003\r"} << TValues{{1.0, 3.0}};
  QTest::newRow("a reply split across two reads")
      << QStringLiteral("T=(-?[0-9.]+)") << TFeeds{"\rT=2", "1.5\r\rT=-3\r"} << TValues{{21.5}, {-3.0}};
  QTest::newRow("lines without a match give no point")
      << QStringLiteral("V(\\d+)") << TFeeds{"\rOK\r\rV7\r\n"} << TValues{{7.0}};
  QTest::newRow("a group that is no number has no value")
      << QStringLiteral("(\\w+),(\\w+)") << TFeeds{"\r12,ab\r"} << TValues{{12.0, std::nullopt}};
  QTest::newRow("an optional group that took no part")
      << QStringLiteral("(\\d+)(?:/(\\d+))?") << TFeeds{"\r5\r\r6/7\r"}
      << TValues{{5.0, std::nullopt}, {6.0, 7.0}};
  QTest::newRow("a line not ended yet waits") << QStringLiteral("(\\d+)") << TFeeds{"\r42"} << TValues{};
}

void TConsolePlotTest::parsesReplyLines()
{
  QFETCH(QString, pattern);
  QFETCH(TFeeds, feeds);
  QFETCH(TValues, values);
  TReplyParser parser(pattern.toStdString());
  std::vector<TPlotPoint> points;
  int64_t time = 1000;
  for (const std::string& feed : feeds)
    for (TPlotPoint& point : parser.Feed(feed, ++time))
      points.push_back(std::move(point));
  QCOMPARE(ValuesOf(points), values);
  for (const TPlotPoint& point : points)
    QVERIFY(point.WallUs > 1000); // the time of the read that ended the line
}

void TConsolePlotTest::refusesPatternsWithoutSeries()
{
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TReplyParser("QM\\d+"));
  QVERIFY_THROWS_EXCEPTION(korlink::ERegex, TReplyParser("QM(\\d+"));
}

void TConsolePlotTest::exportsTheTimeAndEverySeries()
{
  std::vector<TPlotPoint> points(2);
  points[0].WallUs = 1'797'000'000'000'000;
  points[0].Values = {1.5, std::nullopt};
  points[1].WallUs = 1'797'000'000'250'000;
  points[1].Values = {-2.0, 1e6};
  QCOMPARE(PlotCsv(points, 2), std::string("time,series 1,series 2\n"
                                           "2026-12-11T14:40:00.000000Z,1.5,\n"
                                           "2026-12-11T14:40:00.250000Z,-2,1000000\n"));
}

void TConsolePlotTest::plotsTheRepliesOfASimulatedInstrument()
{
  benchtest::TDialogWatcher watcher;
  const benchtest::TSimPty sim({QStringLiteral("--id"), QStringLiteral("QM042017")});
  FHome.Probe(QStringLiteral("sim.prb"), "TTY:" + QFile::encodeName(sim.Path()) + "\n");
  TTestForm form;
  form.show();
  form.FileName->setText(QStringLiteral("sim.prb"));
  form.ProbeButtonClick();
  QCOMPARE(korlink::LinkAvailable(-1), 1);

  form.PlotAction->trigger();
  TPlotWindow& plot = *form.ShowPlot();
  QVERIFY(plot.isVisible());
  plot.Pattern->setText(QStringLiteral("QM(\\d{3})(\\d{3})"));
  QTest::keyClick(plot.Pattern, Qt::Key_Return);
  form.CommandString->setText(QStringLiteral("?"));
  QTest::keyClick(form.CommandString, Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(plot.Points().size(), std::size_t{1}, WaitMs);
  QCOMPARE(ValuesOf(plot.Points()), (TValues{{42.0, 17.0}}));

  // Repeating sends the command box's text, and only while the plot is open.
  plot.SetRepeat(20);
  QVERIFY(plot.Repeating());
  QTRY_VERIFY_WITH_TIMEOUT(plot.Points().size() >= 6, WaitMs);
  plot.close();
  QVERIFY(!plot.Repeating());
  plot.show();
  QVERIFY(plot.Repeating());
  plot.SetRepeat(0);
  QVERIFY(!plot.Repeating());
  plot.SetRepeat(3); // below the least interval: the least is used
  QCOMPARE(plot.RepeatMs->value(), TPlotWindow::MinRepeatMs);
  plot.SetRepeat(0);

  // Every point is the sim's identity, in time order.
  const std::vector<TPlotPoint> points = plot.Points();
  for (std::size_t i = 0; i < points.size(); ++i) {
    QCOMPARE(points[i].Values, (std::vector<std::optional<double>>{42.0, 17.0}));
    if (i > 0)
      QVERIFY(points[i].WallUs >= points[i - 1].WallUs);
  }
  const QString csv = FHome.Path() + QStringLiteral("/points.csv");
  plot.ExportTo(csv);
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  QCOMPARE(lines.front(), QByteArray("time,series 1,series 2"));
  QVERIFY(static_cast<std::size_t>(lines.size()) >= points.size() + 2);
  QVERIFY(lines[1].endsWith(",42,17"));
  QVERIFY(lines[1].startsWith(QByteArray::fromStdString(korlink::Rfc3339Us(points[0].WallUs))));
  QVERIFY2(watcher.Dialogs.isEmpty(), qPrintable(watcher.Dialogs.join(QLatin1Char('\n'))));
  korlink::LinkCloseAll();
}

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const benchtest::THome home;
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsolePlotTest test(home);
  const int failures = QTest::qExec(&test, argc, argv);
  korlink::LinkDone();
  return failures;
}

#include "console_plot_test.moc"
