#pragma once
// The "Dialogue" window: the dialogue-log records of the console's links as
// they happen, gathered from a tap on the log and added to the view in
// batches, so a busy link costs the window one update per tick. It gathers
// from its making on: while it is closed it keeps the newest ClosedLimit
// records, so opening it after a fault shows the fault.
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "log/LogRecord.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class TDialogueModel;
namespace korlink {
class TLogTap;
}

class TDialogueWindow : public QWidget {
  Q_OBJECT
public:
  // How often waiting records are added to the view.
  static constexpr int BatchMs = 50;
  static constexpr int ClosedBatchMs = 250;
  // Records kept while the window is closed.
  static constexpr std::size_t ClosedLimit = 5'000;

  explicit TDialogueWindow(QWidget* parent = nullptr);
  ~TDialogueWindow() override;

  // Takes the records waiting at the tap into the view (or, while paused or
  // closed, holds them).
  void TakeRecords();
  // Whether the view keeps its newest record in sight as records come.
  bool Following() const { return FFollow; }
  void SetPaused(bool paused);
  void Clear();
  // Without a dialog, for the menu's dialogs and for tests; throw on failure.
  void SaveTo(const QString& path);
  void OpenFrom(const QString& path);

  TDialogueModel* Model() const { return FModel; }
  QComboBox* LinkFilter;
  QComboBox* KindFilter;
  QPushButton* PauseButton;
  QPushButton* ClearButton;
  QPushButton* SaveButton;
  QPushButton* OpenButton;
  QTableView* Table;
  QLabel* Status;

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void ApplyFilter();
  void ChooseSave();
  void ChooseOpen();
  void Append(std::vector<korlink::TLogRecord> batch);
  // Keeps `batch` aside, the newest `limit` records; the rest are counted.
  void Hold(std::vector<korlink::TLogRecord> batch, std::size_t limit);
  // The records held, after a "dropped" record for those that did not fit.
  std::vector<korlink::TLogRecord> TakeHeld();

  TDialogueModel* FModel; // a child: the window owns it
  QTimer* FTimer;
  std::unique_ptr<korlink::TLogTap> FTap;
  std::deque<korlink::TLogRecord> FHeld; // taken while paused or closed
  int64_t FHeldLost = 0;                 // held records that did not fit
  bool FPaused = false;
  // At the newest record: stays there as rows come and the view's size
  // changes, until the user scrolls away.
  bool FFollow = true;
};
