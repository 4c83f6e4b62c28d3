/*
 * Turns log records into a file and reads them back. SaveDialogue gathers finished lines in a
 * buffer, writes it out in blocks of about 1 MiB and replaces the target only at the commit.
 * OpenDialogue goes line by line, counts the lines that do not parse instead of failing on them,
 * and slides a window over the rest so that the newest records remain.
 */
#include "DialogueFile.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <stdexcept>
#include <string>

#include "CsvField.h"

using korlink::TLogRecord;

namespace {

// The twelve names stand in the order of the AddCsvField calls in CsvLine; a column added or moved
// must change in both places.
const char* const CsvHeader = "time,link,name,event,dir,text,hex,bytes,ms,ok,code,error\n";

std::string CsvLine(const TLogRecord& record)
{
  std::string line;
  const bool bytes = record.Dir != 0;
  AddCsvField(line, korlink::Rfc3339Us(record.WallUs));
  AddCsvField(line, record.Link ? std::to_string(*record.Link) : std::string());
  AddCsvField(line, record.Name);
  AddCsvField(line, std::string(korlink::LogEvName(record.Ev)));
  AddCsvField(line, bytes ? std::string(1, record.Dir) : std::string());
  AddCsvField(line, bytes ? korlink::LogText(record.Bytes) : std::string());
  AddCsvField(line, bytes ? korlink::LogHex(record.Bytes) : std::string());
  AddCsvField(line,
              bytes || record.Ev == korlink::TLogEv::Discard ? std::to_string(record.Count) : std::string());
  // QByteArray::number ignores the locale, so the decimal mark is a point: 0.5 gives 0.500000.
  AddCsvField(line, record.Ms ? QByteArray::number(*record.Ms, 'f', 6).toStdString() : std::string());
  AddCsvField(line, record.Ok ? (*record.Ok ? "true" : "false") : std::string());
  AddCsvField(line, record.Code);
  AddCsvField(line, record.Error);
  line += '\n';
  return line;
}

} // namespace

TDialogueFormat DialogueFormatFor(const QString& path)
{
  return path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ? TDialogueFormat::Csv
                                                                    : TDialogueFormat::JsonLines;
}

void SaveDialogue(const QString& path, const std::deque<TLogRecord>& records, TDialogueFormat format)
{
  // Written beside and renamed over: a failed save leaves the old file whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot save " + path.toStdString() + ": " + file.errorString().toStdString());
  std::string text = format == TDialogueFormat::Csv ? CsvHeader : "";
  for (const TLogRecord& record : records) {
    text += format == TDialogueFormat::Csv ? CsvLine(record) : korlink::ToJsonLine(record) + '\n';
    if (text.size() >= 1 << 20) {
      // The result is not checked here: QSaveFile remembers a failed write, and commit() then
      // returns false.
      file.write(text.data(), static_cast<qint64>(text.size()));
      text.clear();
    }
  }
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (!file.commit())
    throw std::runtime_error("cannot save " + path.toStdString() + ": " + file.errorString().toStdString());
}

TOpenedDialogue OpenDialogue(const QString& path, std::size_t limit)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
  TOpenedDialogue opened;
  std::deque<TLogRecord> newest;
  // Blank lines are counted too, so the number in FirstProblem is the line's place in the file.
  for (qint64 number = 1; !file.atEnd(); ++number) {
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r'))
      line.chop(1);
    if (line.isEmpty())
      continue;
    std::string error;
    std::optional<TLogRecord> record = korlink::ParseLogLine(line.toStdString(), &error);
    if (!record) {
      if (opened.BadLines++ == 0)
        opened.FirstProblem = QStringLiteral("line %1: %2").arg(number).arg(QString::fromStdString(error));
      continue;
    }
    newest.push_back(std::move(*record));
    // With a limit of 2, records A, B, C leave B and C; no more than limit + 1 are held at once.
    if (newest.size() > limit)
      newest.pop_front();
  }
  opened.Records.assign(std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
  return opened;
}
