#pragma once
// The records the Dialogue window holds, at most a fixed number (the oldest
// go first), and the rows it shows of them: those that pass the filter by
// link name and by kind. Records arrive in batches, one model change each.
#include <QAbstractTableModel>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "log/LogRecord.h"

class TDialogueModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { cTime, cLink, cEvent, cDir, cText, cHex, cLatency, cDetails, ColumnCount };
  static constexpr std::size_t DefaultLimit = 100'000;

  explicit TDialogueModel(std::size_t limit = DefaultLimit, QObject* parent = nullptr);

  void Append(std::vector<korlink::TLogRecord> batch);
  void Clear();
  // Shows only records of `link` (any when empty) and of `kind` (any when none).
  void SetFilter(const std::string& link, std::optional<korlink::TLogEv> kind);

  // Every record held, oldest first, whether shown or not.
  const std::deque<korlink::TLogRecord>& Records() const { return FRecords; }
  const korlink::TLogRecord& ShownRecord(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
  // A link name not seen before, for the link filter's list.
  void LinkSeen(const QString& name);

private:
  bool Passes(const korlink::TLogRecord& record) const;
  void DropOldest(std::size_t count);

  const std::size_t FLimit;
  std::deque<korlink::TLogRecord> FRecords;
  uint64_t FFirst = 0;         // the sequence number of FRecords.front()
  std::deque<uint64_t> FShown; // sequence numbers of the records that pass, in order
  std::string FLink;
  std::optional<korlink::TLogEv> FKind;
  std::vector<std::string> FNames; // link names seen, for LinkSeen
};

// Whether a record tells of something that went wrong.
bool IsFaultRecord(const korlink::TLogRecord& record);
