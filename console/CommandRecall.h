#pragma once
// Up and Down in the command box step through the commands sent on the
// chosen link, newest first; Down past the newest brings back what was being
// typed. The commands live in the history file that korlink shell shares.
// The file is read and written on a thread of its own: another program's
// lock, a slow disk or a large file never holds up the window.
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "CommandHistory.h"
#include "WorkerThread.h"

class QLineEdit;

class TCommandRecall : public QObject {
  Q_OBJECT
public:
  // Watches the keys of `edit`, which owns it.
  TCommandRecall(std::string historyPath, QLineEdit* edit);
  // Writes the commands still waiting to be written before it goes.
  ~TCommandRecall() override;

  // The link whose commands are recalled; its commands are read from the
  // file, and recalled once they are read.
  void SetLink(const std::string& name);
  // `command` was sent on the current link: it becomes the newest at once,
  // and goes into the file soon.
  void Sent(const std::string& command);
  // The current link's commands have been read from the file (or could not be).
  bool Loaded() const { return FLoaded; }
  // Nothing is waiting to be read or written.
  bool Settled() const { return FLoaded && !FFile.Busy(); }

  // One step back (older) or forward (newer); false when there is none.
  bool Older();
  bool Newer();

signals:
  // The file could not be read or written, in words; said once, and again
  // only after it has worked in between.
  void Failed(const QString& words);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void Show(const std::string& command);
  void Remember(const std::string& command);
  void Outcome(const std::string& failure);

  QLineEdit* FEdit; // observed: the window owns it
  std::string FLink;
  std::vector<std::string> FCommands; // oldest first
  // Sent since the current link's commands were asked for; they are not in
  // what the reading finds, which the file held before them.
  std::vector<std::string> FSentWhileLoading;
  bool FLoaded = true;
  uint64_t FLoadNumber = 0; // a reading whose number is not this one is stale
  bool FFailing = false;
  // How far back Up has gone: 0 while the box holds what was typed.
  std::size_t FBack = 0;
  QString FTyped;
  korlink::TCommandHistory FHistory; // used on FFile's thread only
  TWorkerThread FFile;               // last: its jobs use FHistory
};
