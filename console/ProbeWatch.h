#pragma once
// A probe blocks the window while the scan runs. This says meanwhile what it
// is waiting for, and afterwards what became of the lines that opened no link,
// where the probe file was looked for when it was not found, and what took
// the time.
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class QPlainTextEdit;

class TProbeWatch {
public:
  // A probe that takes longer says what took the time.
  static constexpr qint64 SlowMs = 1000;

  explicit TProbeWatch(QPlainTextEdit* area);
  // Takes its progress line away again unless the report replaced it.
  ~TProbeWatch();
  TProbeWatch(const TProbeWatch&) = delete;
  TProbeWatch& operator=(const TProbeWatch&) = delete;

  // Shows `what` as the one progress line, painted at once.
  void Waiting(const QString& what);
  // LinkScan(limit), watching each line's outcome and time.
  int32_t Scan(int32_t limit);
  // Appends the findings below the probe's report, which has replaced the
  // progress line.
  void Report();

private:
  struct TOutcome {
    std::size_t Line; // from 1
    QString Text;
    bool Opened;
    QString Reason;
    qint64 Ms;
  };

  QPlainTextEdit* FArea;
  bool FShowing = false;
  QString FFile;         // the probe file located, or "" for the default lines
  QStringList FNotFound; // the search when it was not found: what to say
  std::vector<TOutcome> FOutcomes;
  QElapsedTimer FClock;     // since the probe began
  QElapsedTimer FLineClock; // since the last line's outcome
};
