#pragma once
// Up and Down in the command box step through the commands sent on the
// chosen link, newest first; Down past the newest brings back what was being
// typed. The commands live in the history file that korlink shell shares.
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "CommandHistory.h"

class QLineEdit;

class TCommandRecall : public QObject {
  Q_OBJECT
public:
  // Watches the keys of `edit`, which owns it.
  TCommandRecall(std::string historyPath, QLineEdit* edit);

  // The link whose commands are recalled; its commands are read from the file.
  void SetLink(const std::string& name);
  // `command` was sent on the current link: it becomes the newest.
  void Sent(const std::string& command);

  // One step back (older) or forward (newer); false when there is none.
  bool Older();
  bool Newer();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void Show(const std::string& command);

  QLineEdit* FEdit; // observed: the window owns it
  korlink::TCommandHistory FHistory;
  std::string FLink;
  std::vector<std::string> FCommands; // oldest first
  // How far back Up has gone: 0 while the box holds what was typed.
  std::size_t FBack = 0;
  QString FTyped;
};
