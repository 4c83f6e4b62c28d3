// The Plot window: numbers captured from reply lines in their base, the time
// axis drawn at every size, the replies of a korvane-sim link on a pty and of
// two NIL links plotted live, the repeat of the command last sent, and the
// CSV export.
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QSpinBox>
#include <QTest>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

using TValues = std::vector<std::vector<std::optional<double>>>;
using TFeeds = std::vector<QByteArray>;

// QTest carries the columns of a data table as QMetaType values, so each type used with addColumn
// and QFETCH below must be declared. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TValues)
Q_DECLARE_METATYPE(TFeeds)
Q_DECLARE_METATYPE(TNumberBase)

namespace {

// A bound on each wait, not a delay: the QTRY macros below return as soon as their condition
// holds.
constexpr int WaitMs = 10000;
// The names two.prb's NIL lines are expected to get as links. They differ only in the serial given
// in the probe file, and must match TPlotPoint::Link exactly.
const std::string FirstNil = "NIL:QM001003:SERIAL01:TALVENOR";
const std::string SecondNil = "NIL:QM001003:SERIAL02:TALVENOR";

// Drops the time and the link, so that a comparison with a table row is about the parsed numbers
// alone.
TValues ValuesOf(const std::vector<TPlotPoint>& points)
{
  TValues values;
  for (const TPlotPoint& point : points)
    values.push_back(point.Values);
  return values;
}

// The distinct values of the points of `link`.
std::set<double> ValuesFrom(const std::vector<TPlotPoint>& points, const std::string& link)
{
  // Looks at the first series only and skips gaps. Being a set, it tells which values came but not
  // how often; PointsFrom gives the count.
  std::set<double> values;
  for (const TPlotPoint& point : points)
    if (point.Link == link && !point.Values.empty() && point.Values[0])
      values.insert(*point.Values[0]);
  return values;
}

std::size_t PointsFrom(const std::vector<TPlotPoint>& points, const std::string& link)
{
  std::size_t count = 0;
  for (const TPlotPoint& point : points)
    count += point.Link == link;
  return count;
}

// Takes the y values as they stand in the chart, so a test can compare what is drawn with what
// Points() holds.
std::set<double> SeriesValues(const QLineSeries* series)
{
  std::set<double> values;
  for (const QPointF& point : series->points())
    values.insert(point.y());
  return values;
}

// Ink: anything clearly darker than the chart's light background.
bool Ink(QRgb pixel)
{
  return qGray(pixel) < 150;
}

// Whether the time axis is on the picture: vertical grid lines across the
// plot area, and text (the labels) under each line inside it. "" when it is,
// otherwise what is missing.
QString TimeAxisProblem(TPlotWindow& plot)
{
  // The plot area goes from chart to scene to viewport coordinates. These index the grabbed image
  // directly, which needs a device pixel ratio of 1.
  QChartView* view = plot.ChartView;
  const QRect area = view->mapFromScene(plot.Chart()->mapToScene(plot.Chart()->plotArea())).boundingRect();
  // Before the layout has settled the area can be tiny. Returning a text instead of failing lets
  // the caller's QTRY loop ask again.
  if (area.width() < 50 || area.height() < 30)
    return QStringLiteral("no plot area yet");
  const QImage image = view->viewport()->grab().toImage();
  // The plot area's own colour: the one most of it has.
  std::map<QRgb, int> colours;
  // Every third pixel each way is enough to find the commonest colour, since grid lines and series
  // cover only a small part of the area.
  for (int y = area.top(); y <= area.bottom(); y += 3)
    for (int x = area.left(); x <= area.right(); x += 3)
      ++colours[image.pixel(x, y)];
  // The size check above guarantees at least one sample, so the map is not empty and max_element
  // gives an entry that can be dereferenced.
  const QRgb background = std::max_element(colours.begin(), colours.end(), [](auto a, auto b) {
                            return a.second < b.second;
                          })->first;
  // A grid line: a column of the plot area not of the background nearly all the way down.
  std::vector<int> lines;
  // Four pixels are left out at each side so that a line on the edge of the plot area is not taken
  // for a grid line inside it.
  for (int x = area.left() + 4; x < area.right() - 4; ++x) {
    int marked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      marked += image.pixel(x, y) != background;
    // At least nine tenths of the column must differ from the background: in an area 200 high, 180
    // pixels. Horizontal grid lines and a sloping series mark far fewer. Columns within 3 pixels
    // of the last one taken belong to the same line, so 100 and 101 give one line, at 100.
    if (marked * 10 >= area.height() * 9 && (lines.empty() || x - lines.back() > 3))
      lines.push_back(x);
  }
  if (lines.size() < 2)
    return QStringLiteral("%1 vertical grid lines in the plot area %2,%3 %4x%5")
        .arg(lines.size())
        .arg(area.left())
        .arg(area.top())
        .arg(area.width())
        .arg(area.height());
  // Labels are looked for in a strip about two text lines high, starting 3 pixels below the plot
  // area so that its lower edge does not count as text.
  const int band = view->fontMetrics().height() * 2;
  for (const int x : lines) {
    // Counts dark pixels in a strip 25 columns wide centred on the grid line. The bounds tests
    // keep the strip inside the picture for lines near its sides.
    int ink = 0;
    for (int y = area.bottom() + 3; y < std::min(area.bottom() + band, image.height()); ++y)
      for (int dx = -12; dx <= 12; ++dx)
        ink += x + dx >= 0 && x + dx < image.width() && Ink(image.pixel(x + dx, y));
    if (ink < 5)
      return QStringLiteral("no label under the grid line at x %1").arg(x);
  }
  return {};
}

} // namespace

// Tests from the parser alone up to a whole form with live links. QTest runs each slot that has a
// matching _data slot once per row, and each test builds its own windows, so they share only the
// home directory and the links that korlink holds.
class TConsolePlotTest : public QObject {
  Q_OBJECT
public:
  explicit TConsolePlotTest(const benchtest::THome& home) : FHome(home) {}

private slots:
  void parsesReplyLines_data();
  void parsesReplyLines();
  void refusesPatternsWithoutSeries_data();
  void refusesPatternsWithoutSeries();
  void registerIdiomsAreHex_data();
  void registerIdiomsAreHex();
  void exportsTheTimeTheLinkAndEverySeries();
  void drawsTheTimeAxis_data();
  void drawsTheTimeAxis();
  void plotsTheRepliesOfASimulatedInstrument();
  void keepsTheSeriesOfEachLinkApart();

private:
  // A reference: main declares the home before the test object, so it outlives it.
  const benchtest::THome& FHome;
};

void TConsolePlotTest::parsesReplyLines_data()
{
  QTest::addColumn<QString>("pattern");
  QTest::addColumn<TNumberBase>("base");
  QTest::addColumn<TFeeds>("feeds");
  QTest::addColumn<TValues>("values");
  const TNumberBase dec = TNumberBase::Decimal;
  const TNumberBase hex = TNumberBase::Hex;
  // Two capture groups give one point with two values, and leading zeros do not matter in decimal:
  // 001 and 003 are 1 and 3.
  QTest::newRow("identity digits, two series")
      << QStringLiteral("QM(\\d{3})(\\d{3})") << dec << TFeeds{"\rQM001003\r"} << TValues{{1.0, 3.0}};
  // The parser must keep an unfinished line between reads: "T=2" and "1.5" join to 21.5. The empty
  // line between the two carriage returns gives no point.
  QTest::newRow("a reply split across two reads")
      << QStringLiteral("T=(-?[0-9.]+)") << dec << TFeeds{"\rT=2", "1.5\r\rT=-3\r"}
      << TValues{{21.5}, {-3.0}};
  QTest::newRow("lines without a match give no point")
      << QStringLiteral("V(\\d+)") << dec << TFeeds{"\rOK\r\rV7\r\n"} << TValues{{7.0}};
  // The line matched, so there is still a point; only the second value is missing, which keeps the
  // later values in their own series.
  QTest::newRow("a group that is no number has no value")
      << QStringLiteral("(\\w+),(\\w+)") << dec << TFeeds{"\r12,ab\r"} << TValues{{12.0, std::nullopt}};
  // A group that took no part is a missing value, not a zero and not a shorter point: "5" gives 5
  // and a gap, "6/7" gives 6 and 7.
  QTest::newRow("an optional group that took no part")
      << QStringLiteral("(\\d+)(?:/(\\d+))?") << dec << TFeeds{"\r5\r\r6/7\r"}
      << TValues{{5.0, std::nullopt}, {6.0, 7.0}};
  // Without the closing carriage return more digits could still follow, so 42 must not be reported
  // yet.
  QTest::newRow("a line not ended yet waits")
      << QStringLiteral("(\\d+)") << dec << TFeeds{"\r42"} << TValues{};
  // Common number parsers read "inf" as infinity, which cannot be placed on an axis; here it has
  // to become a gap.
  QTest::newRow("no infinity in decimal")
      << QStringLiteral("(\\w+)") << dec << TFeeds{"\rinf\r"} << TValues{{std::nullopt}};
  // The digits are read in base 16: 12 is 18, 0a is 10 and ff is 255.
  QTest::newRow("register replies in hex")
      << QStringLiteral("^([0-9a-f]{2})$") << hex << TFeeds{"\r12\r", "\r0a\r\rff\r"}
      << TValues{{18.0}, {10.0}, {255.0}};
  // The same replies as hex digits but read as decimal: 12 stays 12, while ff matches the pattern
  // and yet is no decimal number, so it leaves a gap.
  QTest::newRow("ff in decimal is a gap") << QStringLiteral("^([0-9a-f]{2})$") << dec
                                          << TFeeds{"\r12\r\rff\r"} << TValues{{12.0}, {std::nullopt}};
  // 0x1F is 31, Ab is 171 and -10 is -16. A bare prefix has no digits and 1.5 is no hex integer,
  // so both are gaps.
  QTest::newRow("hex with a prefix, either case, signed")
      << QStringLiteral("(\\S+)") << hex << TFeeds{"\r0x1F\r\rAb\r\r-10\r\r0x\r\r1.5\r"}
      << TValues{{31.0}, {171.0}, {-16.0}, {std::nullopt}, {std::nullopt}};
  // The byte e9 must become the single character U+00E9 for the pattern to match. The feed is
  // written as two literals because a hex escape takes every hex digit that follows, so "\xe97"
  // would be one escape.
  QTest::newRow("bytes above 0x7f are one character each") << QStringLiteral("^\\xe9(\\d)$") << dec
                                                           << TFeeds{"\r\xe9"
                                                                     "7\r"}
                                                           << TValues{{7.0}};
}

void TConsolePlotTest::parsesReplyLines()
{
  QFETCH(QString, pattern);
  QFETCH(TNumberBase, base);
  QFETCH(TFeeds, feeds);
  QFETCH(TValues, values);
  TReplyParser parser(pattern, base);
  std::vector<TPlotPoint> points;
  // Raised before each feed, so the first read carries 1001. A point left with a default time of
  // 0, or with the starting value, fails the check at the end.
  int64_t time = 1000;
  for (const QByteArray& feed : feeds)
    for (TPlotPoint& point : parser.Feed(feed, ++time))
      points.push_back(std::move(point));
  QCOMPARE(ValuesOf(points), values);
  for (const TPlotPoint& point : points)
    QVERIFY(point.WallUs > 1000); // the time of the read that ended the line
}

void TConsolePlotTest::refusesPatternsWithoutSeries_data()
{
  QTest::addColumn<QString>("pattern");
  QTest::addColumn<QString>("words");
  QTest::newRow("no group") << QStringLiteral("QM\\d+") << QStringLiteral("no capture group");
  // The pattern is six characters long and its parenthesis is never closed, which the regex
  // compiler notices only at the end, offset 6.
  QTest::newRow("does not compile") << QStringLiteral("QM(\\d+")
                                    << QStringLiteral("does not compile at offset 6");
}

void TConsolePlotTest::refusesPatternsWithoutSeries()
{
  QFETCH(QString, pattern);
  QFETCH(QString, words);
  try {
    TReplyParser parser(pattern, TNumberBase::Decimal);
    // Reached only if the constructor did not throw; QFAIL records the failure and leaves the
    // test.
    QFAIL("the pattern was taken");
  } catch (const std::invalid_argument& e) {
    QVERIFY2(QString::fromUtf8(e.what()).contains(words), e.what());
  }
  // And the window keeps the capture it had.
  TPlotWindow plot([](const TSentCommand&) { return true; });
  // The refused SetPattern must change nothing: the point from before it stays, and the reply
  // after it is still read with the old pattern. Losing either would break the comparison with 5
  // and 6.
  plot.SetPattern(QStringLiteral("(\\d+)"), TNumberBase::Decimal);
  plot.AddReply("A", "\r5\r", 1);
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, plot.SetPattern(pattern, TNumberBase::Hex));
  plot.AddReply("A", "\r6\r", 2);
  QCOMPARE(ValuesOf(plot.Points()), (TValues{{5.0}, {6.0}}));
}

void TConsolePlotTest::registerIdiomsAreHex_data()
{
  QTest::addColumn<QByteArray>("command");
  QTest::addColumn<TNumberBase>("base");
  QTest::newRow("print a register") << QByteArray("00@78p") << TNumberBase::Hex;
  QTest::newRow("read memory") << QByteArray("[11]@[aa]sr") << TNumberBase::Hex;
  // The carriage return at the end must not hide the command's last letters from NaturalBase.
  QTest::newRow("write memory") << QByteArray("[11]@[aa]s[10]@[41]sw\r") << TNumberBase::Hex;
  QTest::newRow("identity") << QByteArray("?") << TNumberBase::Decimal;
  // Uses the same @ form as the register print, so @ alone must not be taken as a sign of hex.
  QTest::newRow("store only") << QByteArray("20@05s") << TNumberBase::Decimal;
}

void TConsolePlotTest::registerIdiomsAreHex()
{
  QFETCH(QByteArray, command);
  QFETCH(TNumberBase, base);
  QCOMPARE(NaturalBase(command), base);
  // Offered by the window for a new capture, not forced on one running.
  TPlotWindow plot([](const TSentCommand&) { return true; });
  // With no capture running, a sent command sets the base box to its natural base. Once SetPattern
  // has chosen decimal, the later "00@12p", which is hex by nature, must leave the box alone.
  plot.CommandSent(TSentCommand{0, "A", command, 0});
  QCOMPARE(static_cast<TNumberBase>(plot.Base->currentData().toInt()), base);
  plot.SetPattern(QStringLiteral("(\\d+)"), TNumberBase::Decimal);
  plot.CommandSent(TSentCommand{0, "A", "00@12p", 0});
  QCOMPARE(static_cast<TNumberBase>(plot.Base->currentData().toInt()), TNumberBase::Decimal);
}

void TConsolePlotTest::exportsTheTimeTheLinkAndEverySeries()
{
  std::vector<TPlotPoint> points(2);
  // Microseconds since 1970: 1,797,000,000 s is 2026-12-11 14:40:00 UTC. The second point lies
  // 250,000 µs later, which shows as .250000.
  points[0].WallUs = 1'797'000'000'000'000;
  points[0].Link = "NIL:QM001003:SERIAL01:TALVENOR";
  points[0].Values = {1.5, std::nullopt};
  points[1].WallUs = 1'797'000'000'250'000;
  // A comma and quotes in a link name test the quoting: the field is put in quotes and each inner
  // quote is doubled. The simple name of the first point stays unquoted.
  points[1].Link = "UDP:host,\"x\"";
  // 1e6 has to be written out as 1000000, without an exponent. The missing value of the first
  // point becomes an empty field, so its row ends in a comma.
  points[1].Values = {-2.0, 1e6};
  QCOMPARE(PlotCsv(points, 2),
           std::string("time,link,series 1,series 2\n"
                       "2026-12-11T14:40:00.000000Z,NIL:QM001003:SERIAL01:TALVENOR,1.5,\n"
                       "2026-12-11T14:40:00.250000Z,\"UDP:host,\"\"x\"\"\",-2,1000000\n"));
}

void TConsolePlotTest::drawsTheTimeAxis_data()
{
  QTest::addColumn<QSize>("size");
  QTest::newRow("as it opens") << QSize(760, 460);
  QTest::newRow("small") << QSize(460, 300);
  QTest::newRow("large") << QSize(1400, 900);
}

void TConsolePlotTest::drawsTheTimeAxis()
{
  QFETCH(QSize, size);
  TPlotWindow plot([](const TSentCommand&) { return true; });
  plot.SetPattern(QStringLiteral("^([0-9a-f]{2})$"), TNumberBase::Hex);
  plot.show();
  plot.resize(size);
  QVERIFY(QTest::qWaitForWindowExposed(&plot));
  // Points a few seconds apart, after the window is up, as a live capture gets them.
  const int64_t start = 1'797'000'000'000'000;
  // Five points 2 s apart span 8 s. The values alternate between 18 and 64 (hex 12 and 40), so the
  // value axis has a range too.
  for (int i = 0; i < 5; ++i)
    plot.AddReply("NIL:A", i % 2 == 0 ? "\r12\r" : "\r40\r", start + i * 2'000'000);
  QVERIFY(plot.TimeAxis() != nullptr);
  QCOMPARE(plot.TimeAxis()->titleText(), QStringLiteral("reply time"));
  // The chart is laid out and painted while events are handled, so the picture is taken again
  // until nothing is missing. Comparing with an empty string makes a failure print what was.
  QTRY_COMPARE_WITH_TIMEOUT(TimeAxisProblem(plot), QString(), WaitMs);
  // A new capture starts with an empty chart and draws its axis again.
  plot.SetPattern(QStringLiteral("^([0-9a-f]{2})$"), TNumberBase::Hex);
  // The axis goes at once with the old capture and is made again when points arrive, so a pointer
  // to it must not be kept across SetPattern.
  QVERIFY(plot.TimeAxis() == nullptr);
  // All the values are 32 this time: a flat series must get its time axis as well.
  for (int i = 0; i < 5; ++i)
    plot.AddReply("NIL:B", "\r20\r", start + i * 2'000'000);
  QTRY_COMPARE_WITH_TIMEOUT(TimeAxisProblem(plot), QString(), WaitMs);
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
  char name[korlink::LinkNameCapacity] = {};
  korlink::LinkName(0, name);

  form.PlotAction->trigger();
  TPlotWindow& plot = *form.ShowPlot();
  QVERIFY(plot.isVisible());
  // A register read: its replies are hex, and the window offers hex.
  form.CommandString->setText(QStringLiteral("00@78p"));
  // Sent before any pattern is set, because the base is offered only while no capture runs. The
  // pattern is entered next, and the command is sent once more so that a reply comes with the
  // capture running.
  QTest::keyClick(form.CommandString, Qt::Key_Return);
  QCOMPARE(plot.Base->currentText(), QStringLiteral("hex"));
  plot.Pattern->setText(QStringLiteral("^([0-9a-f]{2})$"));
  QTest::keyClick(plot.Pattern, Qt::Key_Return);
  QTest::keyClick(form.CommandString, Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(!plot.Points().empty(), WaitMs);
  // The reply 78 read as hex is 120; read as decimal it would be 78.
  QCOMPARE(plot.Points().front().Values, (std::vector<std::optional<double>>{120.0}));

  // The repeat sends the command last sent, not the one being typed.
  form.CommandString->setText(QStringLiteral("00@ffp"));
  plot.SetRepeat(20);
  QVERIFY(plot.Repeating());
  // Only two commands were sent by hand, so six points prove that the repeat is sending.
  QTRY_VERIFY_WITH_TIMEOUT(plot.Points().size() >= 6, WaitMs);
  // Closed, it stops; opened again, it does not start by itself.
  plot.close();
  QVERIFY(!plot.Repeating());
  plot.show();
  QVERIFY(!plot.Repeating());
  QVERIFY(!plot.RepeatBox->isChecked());
  plot.SetRepeat(3); // below the least interval: the least is used
  QCOMPARE(plot.RepeatMs->value(), TPlotWindow::MinRepeatMs);
  plot.SetRepeat(0);
  QVERIFY(!plot.Repeating());

  // Every point is register 0's value, in time order, from the sim's link.
  const std::vector<TPlotPoint> points = plot.Points();
  // Checks every point, not just the first, so a single repeat with the wrong command or a wrong
  // link name is caught.
  for (std::size_t i = 0; i < points.size(); ++i) {
    QCOMPARE(points[i].Values, (std::vector<std::optional<double>>{120.0}));
    QCOMPARE(points[i].Link, std::string(name));
    if (i > 0)
      QVERIFY(points[i].WallUs >= points[i - 1].WallUs);
  }
  const QString csv = FHome.Path() + QStringLiteral("/points.csv");
  plot.ExportTo(csv);
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  QCOMPARE(lines.front(), QByteArray("time,link,series 1"));
  // One heading, one row per point, and the empty piece that split leaves after the last newline:
  // hence the 2.
  QVERIFY(static_cast<std::size_t>(lines.size()) >= points.size() + 2);
  QCOMPARE(lines[1], QByteArray::fromStdString(korlink::Rfc3339Us(points[0].WallUs) + "," + name + ",120"));
  QVERIFY2(watcher.Dialogs.isEmpty(), qPrintable(watcher.Dialogs.join(QLatin1Char('\n'))));
  // korlink holds the links apart from the form, so they are closed here and the next test starts
  // with none open.
  korlink::LinkCloseAll();
}

void TConsolePlotTest::keepsTheSeriesOfEachLinkApart()
{
  benchtest::TDialogWatcher watcher;
  FHome.Probe(QStringLiteral("two.prb"), "NIL: :SERIAL01\nNIL: :SERIAL02\n");
  TTestForm form;
  form.show();
  form.FileName->setText(QStringLiteral("two.prb"));
  form.ProbeButtonClick();
  QCOMPARE(korlink::LinkAvailable(-1), 2);
  TPlotWindow& plot = *form.ShowPlot();
  plot.SetPattern(QStringLiteral("^([0-9a-f]{2})$"), TNumberBase::Hex);

  // Repeating on the first link...
  form.CommandString->setText(QStringLiteral("00@12p"));
  QTest::keyClick(form.CommandString, Qt::Key_Return);
  plot.SetRepeat(20);
  // One command was sent by hand, so at least three of the four points come from the repeat.
  QTRY_VERIFY_WITH_TIMEOUT(PointsFrom(plot.Points(), FirstNil) >= 4, WaitMs);
  // ...another link chosen: the repeat waits, and sends nothing to it.
  form.SelectScope->setCurrentIndex(1);
  // Waiting is not stopping: the status says that the repeat waits, while Repeating() stays true.
  QTRY_VERIFY_WITH_TIMEOUT(plot.Status->text().contains(QStringLiteral("repeat waits")), WaitMs);
  QVERIFY(plot.Repeating());
  QCOMPARE(PointsFrom(plot.Points(), SecondNil), std::size_t{0});
  // A command sent there is what the repeat sends from then on, to that link.
  form.CommandString->setText(QStringLiteral("00@34p"));
  QTest::keyClick(form.CommandString, Qt::Key_Return);
  // Again only one of these comes from the command typed, so the repeat has moved to the second
  // link.
  QTRY_VERIFY_WITH_TIMEOUT(PointsFrom(plot.Points(), SecondNil) >= 4, WaitMs);
  QVERIFY(!plot.Status->text().contains(QStringLiteral("repeat waits")));
  // Stopped first, so that no new commands go out while the points, the chart and the exported
  // file are compared.
  plot.SetRepeat(0);

  // The two commands print different values, hex 12 (18) and hex 34 (52). One value alone for each
  // link shows that no command went to the wrong link and no reply was filed under the other.
  QCOMPARE(ValuesFrom(plot.Points(), FirstNil), (std::set<double>{18.0}));
  QCOMPARE(ValuesFrom(plot.Points(), SecondNil), (std::set<double>{52.0}));
  const std::vector<QLineSeries*> first = plot.SeriesOf(FirstNil);
  const std::vector<QLineSeries*> second = plot.SeriesOf(SecondNil);
  // The pattern has one capture group, so each link has exactly one series, named after the link.
  QCOMPARE(first.size(), std::size_t{1});
  QCOMPARE(second.size(), std::size_t{1});
  QCOMPARE(SeriesValues(first[0]), (std::set<double>{18.0}));
  QCOMPARE(SeriesValues(second[0]), (std::set<double>{52.0}));
  QCOMPARE(second[0]->name(), QString::fromStdString(SecondNil));

  const QString csv = FHome.Path() + QStringLiteral("/two.csv");
  plot.ExportTo(csv);
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  // Counts rows by their ending, link and value together. When the count equals the link's number
  // of points, none was lost, repeated or written with another value.
  const auto rowsEnding = [&](const std::string& end) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const QByteArray& line) {
      return line.endsWith(QByteArray::fromStdString(end));
    }));
  };
  QCOMPARE(rowsEnding("," + FirstNil + ",18"), PointsFrom(plot.Points(), FirstNil));
  QCOMPARE(rowsEnding("," + SecondNil + ",52"), PointsFrom(plot.Points(), SecondNil));
  QVERIFY2(watcher.Dialogs.isEmpty(), qPrintable(watcher.Dialogs.join(QLatin1Char('\n'))));
  korlink::LinkCloseAll();
}

int main(int argc, char** argv)
{
  // Qt picks its platform plugin when the application is constructed, so this must come first. A
  // platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Declared before the application and the test, so it is destroyed after both.
  const benchtest::THome home;
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsolePlotTest test(home);
  const int failures = QTest::qExec(&test, argc, argv);
  // Runs after the last test, while the application still exists. The return value is the number
  // of failed tests, so 0 means success.
  korlink::LinkDone();
  return failures;
}

#include "console_plot_test.moc"
