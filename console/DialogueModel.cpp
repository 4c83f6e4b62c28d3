/*
 * Keeps a bounded queue of records and, beside it, the sequence numbers of those that pass the
 * filter; a table row is a position in that second list. A sequence number less FFirst is the
 * record's index in FRecords, so dropping old records moves FFirst and leaves the numbers of the
 * remaining rows valid. Append makes room first, then stores the batch and announces its visible
 * rows in one insertion. SetFilter and Clear reset the whole model instead.
 */
#include "DialogueModel.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <algorithm>
#include <iterator>
#include <utility>

using korlink::TLogEv;
using korlink::TLogRecord;

namespace {

QString HexPairs(const std::string& bytes)
{
  return QString::fromLatin1(QByteArray::fromStdString(bytes).toHex(' '));
}

QString Details(const TLogRecord& record)
{
  switch (record.Ev) {
  case TLogEv::Opened: return QStringLiteral("id ") + QString::fromStdString(record.Identity);
  case TLogEv::Echo:
    if (record.Ok == false)
      return QStringLiteral("mismatch, expected ") +
             QString::fromStdString(korlink::LogText(record.Expected.value_or(std::string())));
    return QStringLiteral("ok");
  case TLogEv::Discard: return QStringLiteral("%1 bytes discarded").arg(record.Count);
  case TLogEv::Dropped: return QStringLiteral("%1 records lost").arg(record.Dropped);
  default: break;
  }
  QString details = QString::fromStdString(record.Error);
  if (record.Cut > 0)
    details += QStringLiteral(" (%1 of %2 bytes left out)").arg(record.Cut).arg(record.Count);
  // With an empty Error the note about cut bytes would begin with a space; trimming removes it.
  return details.trimmed();
}

QString Cell(const TLogRecord& record, int column)
{
  switch (column) {
  case TDialogueModel::cTime:
    // WallUs is in microseconds and Qt wants milliseconds; the cell shows local time.
    return QDateTime::fromMSecsSinceEpoch(record.WallUs / 1000).toString(QStringLiteral("HH:mm:ss.zzz"));
  case TDialogueModel::cLink:
    return (record.Link ? QStringLiteral("[%1] ").arg(*record.Link) : QStringLiteral("[-] ")) +
           QString::fromStdString(record.Name);
  case TDialogueModel::cEvent: return QString::fromLatin1(korlink::LogEvName(record.Ev));
  case TDialogueModel::cDir: return record.Dir != 0 ? QString(QLatin1Char(record.Dir)) : QString();
  case TDialogueModel::cText:
    return record.Dir != 0 ? QString::fromStdString(korlink::LogText(record.Bytes)) : QString();
  case TDialogueModel::cHex: return HexPairs(record.Bytes);
  case TDialogueModel::cLatency:
    return record.Ms ? QStringLiteral("%1 ms").arg(*record.Ms, 0, 'f', 3) : QString();
  case TDialogueModel::cDetails: return Details(record);
  default: return {};
  }
}

} // namespace

bool IsFaultRecord(const TLogRecord& record)
{
  // Ok is optional, and only a present false compares equal to false: an Echo without a verdict is
  // no fault. A Close counts only when it carries an error text.
  return record.Ev == TLogEv::Timeout || record.Ev == TLogEv::Fault || record.Ev == TLogEv::Dropped ||
         record.Ev == TLogEv::Discard || (record.Ev == TLogEv::Echo && record.Ok == false) ||
         (record.Ev == TLogEv::Close && !record.Error.empty());
}

TDialogueModel::TDialogueModel(std::size_t limit, QObject* parent)
    : QAbstractTableModel(parent), FLimit(limit)
{
}

bool TDialogueModel::Passes(const TLogRecord& record) const
{
  return (FLink.empty() || record.Name == FLink) && (!FKind || record.Ev == *FKind);
}

void TDialogueModel::DropOldest(std::size_t count)
{
  count = std::min(count, FRecords.size());
  if (count == 0)
    return;
  // With FFirst 100, shown numbers 100, 103, 107 and a count of 5, keepFrom is 105 and the first
  // two rows go.
  const uint64_t keepFrom = FFirst + count;
  // The binary search needs FShown in ascending order; Append and SetFilter both add numbers in
  // record order.
  const auto firstKept = std::lower_bound(FShown.begin(), FShown.end(), keepFrom);
  const auto rows = static_cast<int>(std::distance(FShown.begin(), firstKept));
  // Qt's row range is inclusive and may not be empty, so when only hidden records go the views are
  // told nothing.
  if (rows > 0) {
    beginRemoveRows({}, 0, rows - 1);
    FShown.erase(FShown.begin(), firstKept);
  }
  FRecords.erase(FRecords.begin(), FRecords.begin() + static_cast<long>(count));
  // Must move together with the erase above, or ShownRecord would pick the wrong records.
  FFirst = keepFrom;
  if (rows > 0)
    endRemoveRows();
}

void TDialogueModel::Append(std::vector<TLogRecord> batch)
{
  if (batch.empty())
    return;
  // Of a batch larger than the limit only its newest records can stay.
  std::size_t skip = batch.size() > FLimit ? batch.size() - FLimit : 0;
  const std::size_t incoming = batch.size() - skip;
  // With a limit of 100, 98 records held and 5 incoming, the oldest 3 go.
  if (FRecords.size() + incoming > FLimit)
    DropOldest(FRecords.size() + incoming - FLimit);

  std::vector<uint64_t> shown;
  for (std::size_t i = skip; i < batch.size(); ++i) {
    TLogRecord& record = batch[i];
    // Names stay known through Clear and dropping, so LinkSeen is emitted once per name and the
    // filter list gets no duplicates.
    if (std::find(FNames.begin(), FNames.end(), record.Name) == FNames.end() && !record.Name.empty()) {
      FNames.push_back(record.Name);
      emit LinkSeen(QString::fromStdString(record.Name));
    }
    // Taken before the push: the present size is the index the record is about to get.
    const uint64_t sequence = FFirst + FRecords.size();
    if (Passes(record))
      shown.push_back(sequence);
    FRecords.push_back(std::move(record));
  }
  if (shown.empty())
    return;
  const auto first = static_cast<int>(FShown.size());
  beginInsertRows({}, first, first + static_cast<int>(shown.size()) - 1);
  FShown.insert(FShown.end(), shown.begin(), shown.end());
  endInsertRows();
}

void TDialogueModel::Clear()
{
  beginResetModel();
  // Numbering goes on after the cleared records: with FFirst 10 and 40 records, the next one is
  // 50.
  FFirst += FRecords.size();
  FRecords.clear();
  FShown.clear();
  endResetModel();
}

void TDialogueModel::SetFilter(const std::string& link, std::optional<TLogEv> kind)
{
  beginResetModel();
  FLink = link;
  FKind = kind;
  FShown.clear();
  // Filters every record held, so those hidden by the earlier filter can come back.
  for (std::size_t i = 0; i < FRecords.size(); ++i)
    if (Passes(FRecords[i]))
      FShown.push_back(FFirst + i);
  endResetModel();
}

const TLogRecord& TDialogueModel::ShownRecord(int row) const
{
  // The row is not checked here; callers pass one from 0 to rowCount() - 1, as data() makes sure.
  return FRecords[static_cast<std::size_t>(FShown[static_cast<std::size_t>(row)] - FFirst)];
}

int TDialogueModel::rowCount(const QModelIndex& parent) const
{
  // A table has no rows below a cell, so a valid parent has no children.
  return parent.isValid() ? 0 : static_cast<int>(FShown.size());
}

int TDialogueModel::columnCount(const QModelIndex& parent) const
{
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TDialogueModel::data(const QModelIndex& index, int role) const
{
  if (!index.isValid() || index.row() >= rowCount())
    return {};
  const TLogRecord& record = ShownRecord(index.row());
  if (role == Qt::DisplayRole)
    return Cell(record, index.column());
  if (role == Qt::ToolTipRole && index.column() == cTime)
    return QString::fromStdString(korlink::Rfc3339Us(record.WallUs));
  if (role == Qt::ForegroundRole && IsFaultRecord(record))
    return QBrush(QColor(0xb0, 0x00, 0x00));
  return {};
}

QVariant TDialogueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
  // In the order of TColumn, which indexes it.
  static const char* const Titles[ColumnCount] = {"Time", "Link", "Event",         "Dir",
                                                  "Text", "Hex",  "Issue to read", "Details"};
  if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
    return {};
  if (role == Qt::DisplayRole)
    return QString::fromLatin1(Titles[section]);
  // A reply is timed when a caller reads it, not when its first byte came.
  if (role == Qt::ToolTipRole && section == cLatency)
    return QStringLiteral(
        "From the last chunk issued on the link to the read that took the reply. The console "
        "reads every 100 ms, so this is not the instrument's own latency.");
  return {};
}
