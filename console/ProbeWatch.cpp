/*
 * Runs a link scan while keeping one progress line at the end of a text area, then writes out what
 * the scan found. Scan comes first and collects outcomes through a callback; Report turns them
 * into lines. FShowing means that the area's last block is the progress line, and Waiting and the
 * destructor delete that block on its word, so nothing else may be appended while it is set, or
 * that text would be deleted instead.
 */
#include "ProbeWatch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

#include "ByteText.h"
#include "KorCon/KorLinkApi.h"
#include "ReplyLines.h"

namespace {

// A line that cannot open a link and is not meant to: nothing to tell.
bool MeantNothing(const QString& line)
{
  const QString text = line.trimmed();
  return text.isEmpty() || text.startsWith(QLatin1Char('#'));
}

QString Seconds(qint64 ms)
{
  return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace

TProbeWatch::TProbeWatch(QPlainTextEdit* area) : FArea(area)
{
  FClock.start();
}

// The callback holds `this`, so it is taken back before the object goes.
TProbeWatch::~TProbeWatch()
{
  korlink::LinkSetScanReport({}); // also when the scan failed
  if (!FShowing)
    return;
  QTextCursor cursor(FArea->document()->lastBlock());
  cursor.select(QTextCursor::BlockUnderCursor);
  cursor.removeSelectedText();
}

void TProbeWatch::Waiting(const QString& what)
{
  if (FShowing) {
    QTextCursor cursor(FArea->document()->lastBlock());
    // This selection includes the break before the block, so removing it leaves no blank line.
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.removeSelectedText();
  }
  AppendLine(FArea, what, TLineKind::Note);
  FShowing = true;
  // The scan holds the event loop: paint now, or nobody sees it.
  FArea->viewport()->repaint();
}

int32_t TProbeWatch::Scan(int32_t limit)
{
  const QJsonObject probe =
      QJsonDocument::fromJson(QByteArray::fromStdString(korlink::LinkProbeFile())).object();
  const QString located = probe.value(QStringLiteral("located")).toString();
  // Two cases leave FFile empty: no file was located, or the located one gave no lines. Either is
  // noted for Report, as the scan comes first.
  if (probe.value(QStringLiteral("from_file")).toBool()) {
    FFile = located;
  } else {
    QStringList places;
    for (const QJsonValue& place : probe.value(QStringLiteral("search_path")).toArray())
      places.append(place.toString());
    FNotFound.append(
        located.isEmpty()
            ? QStringLiteral("Probe file not found; searched %1").arg(places.join(QStringLiteral(", ")))
            : QStringLiteral("Probe file %1 has no lines").arg(located));
    FNotFound.last() += QStringLiteral("; probed the default lines instead");
  }
  const QString source = FFile.isEmpty() ? QStringLiteral("the default lines") : FFile;
  Waiting(QStringLiteral("Probing %1: waiting for the instrument of line 1 ...").arg(source));
  // Each restart() in the callback returns the time since the previous outcome, so Ms is one
  // line's own time.
  FLineClock.start();
  korlink::LinkSetScanReport([this, source](const korlink::TScanReport& report) {
    const QString line = ShownText(QByteArray::fromStdString(report.Line));
    FOutcomes.push_back({report.Index + 1, line, report.Link >= 0,
                         QString::fromLocal8Bit(report.Reason.c_str()), FLineClock.restart()});
    // Not the library: the scan holds it. Only the window is touched.
    const auto opened =
        std::count_if(FOutcomes.begin(), FOutcomes.end(), [](const TOutcome& o) { return o.Opened; });
    Waiting(QStringLiteral("Probing %1: waiting for the instrument of line %2 (links opened so far: %3) ...")
                .arg(source)
                .arg(report.Index + 2)
                .arg(opened));
  });
  return korlink::LinkScan(limit);
}

void TProbeWatch::Report()
{
  // Were it still set, the destructor would delete the last line of the report.
  FShowing = false; // the report replaced the progress line
  for (const QString& words : FNotFound)
    AppendLine(FArea, words, TLineKind::Fault);
  for (const TOutcome& outcome : FOutcomes)
    if (!outcome.Opened && !MeantNothing(outcome.Text))
      AppendLine(
          FArea,
          QStringLiteral("line %1 (%2): %3").arg(outcome.Line).arg(outcome.Text.trimmed(), outcome.Reason),
          TLineKind::Fault);
  // Counted from construction, so it can exceed the sum of the lines' times. Without outcomes
  // there is no slowest line to dereference below.
  const qint64 total = FClock.elapsed();
  if (total < SlowMs || FOutcomes.empty())
    return;
  // Of equal times, the earliest line is named.
  const auto slowest = std::max_element(FOutcomes.begin(), FOutcomes.end(),
                                        [](const TOutcome& a, const TOutcome& b) { return a.Ms < b.Ms; });
  AppendLine(FArea,
             QStringLiteral("The probe took %1; the longest, %2, was line %3 (%4)")
                 .arg(Seconds(total), Seconds(slowest->Ms))
                 .arg(slowest->Line)
                 .arg(slowest->Text.trimmed()),
             TLineKind::Note);
}
