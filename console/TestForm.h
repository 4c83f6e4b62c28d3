#pragma once
// The console's main window: a probe button (the logo), the instrument and
// channel lists, the command box and the reply display.
#include <QByteArray>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SentCommand.h"

class QAction;
class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TClickImage;
class TCommandRecall;
class TDialogueWindow;
class TLinkWorker;
class TPlotWindow;
class TReplyNotice;

class TTestForm : public QWidget {
  Q_OBJECT
public:
  explicit TTestForm(QWidget* parent = nullptr);

  // The controls; the window owns them through Qt's parent chain.
  QPushButton* ClearButton;
  QLineEdit* FileName;
  QPushButton* HelpButton;
  QPushButton* HexButton;
  TClickImage* Logo;
  QFrame* LeftPanel;
  QLineEdit* CommandString;
  QPlainTextEdit* ReplyStrings;
  QComboBox* SelectLayer;
  QComboBox* SelectScope;
  QTimer* Timer;
  // The link the console talks to; -1 while the typed text names no link.
  int32_t FTarget = 0;

  void FormCreate();
  void ProbeButtonClick();
  void SendCommand();
  void ReceiveReply();
  void ClearDisplay();
  void SelectTarget();
  void HelpButtonClick();

  // The line shown for one reply, in the form the HEX button selects now.
  QByteArray FormatReply(const QByteArray& reply) const;

  // The longest command the box holds and the console sends. The box takes
  // one character more, so a paste cut at the box's limit is seen and
  // refused, never sent short.
  static constexpr int CommandLimit = 65536;
  // The links are called on a thread of their own; see TLinkWorker.
  TLinkWorker* Links() const { return FLinks; }

  // The bench tools, outside the window's layout: separate windows opened
  // from the reply area's and the panel's context menus and by shortcuts,
  // and the command history on Up and Down.
  ~TTestForm() override;
  QAction* DialogueAction;
  QAction* PlotAction;
  TDialogueWindow* ShowDialogue();
  TPlotWindow* ShowPlot();
  TCommandRecall* Recall() const { return FRecall; }

private:
  void BuildControls();
  void BuildBenchTools();
  // Sends the command box's text; it goes into the history and is what the
  // Plot window's repeat sends.
  void Send();
  // The Plot window's repeat: sends `command` again while its link is the one
  // selected, whose replies the console reads; false when it did not.
  bool SendAgain(const TSentCommand& command);
  // The name of the link FTarget names, "" when none.
  std::string TargetName() const;
  // A reply or a fault from the links' thread.
  void ShowReply(int32_t link, const QByteArray& reply, qint64 waitedSinceMs);
  void ShowFault(int32_t link, const QByteArray& name, const QString& words);
  // Closes the separate windows along with this one; their repeats stop.
  void CloseBenchTools();

  TLinkWorker* FLinks = nullptr; // a child of the window
  // Reads a reply of the selected link as it comes; the tick reads what it
  // missed and takes every link's faults. A child of the window.
  TReplyNotice* FNotice = nullptr;

  TCommandRecall* FRecall = nullptr; // a child of the command box; none without a history file
  std::unique_ptr<TDialogueWindow> FDialogue;
  std::unique_ptr<TPlotWindow> FPlot;
};

// The one main window, while it exists.
extern TTestForm* TestForm;
// The help text, saved from the reply display when the window is created.
extern QString HelpText;
