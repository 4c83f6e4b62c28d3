#pragma once
// The "Dialogue" window: the dialogue-log records of the console's links as
// they happen, gathered from a tap on the log and added to the view in
// batches, so a busy link costs the window one update per tick.
#include <QWidget>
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

  explicit TDialogueWindow(QWidget* parent = nullptr);
  ~TDialogueWindow() override;

  // Takes the records waiting at the tap into the view (or, while paused, holds them).
  void TakeRecords();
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

  TDialogueModel* FModel; // a child: the window owns it
  QTimer* FTimer;
  std::unique_ptr<korlink::TLogTap> FTap; // only while the window is shown
  std::vector<korlink::TLogRecord> FHeld; // taken while paused
  bool FPaused = false;
};
