/*
 * Keeps the current link's commands in memory for stepping with Up and Down, while file loads and
 * additions run as jobs posted to FFile. A job works on FHistory and its own copies, turns an
 * exception into text, and returns a delivery that updates the members or reports through Outcome.
 * FBack counts back from the end of FCommands.
 */
#include "CommandRecall.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <exception>

#include "ByteText.h"
#include "ConsoleApplication.h"

TCommandRecall::TCommandRecall(std::string historyPath, QLineEdit* edit)
    : QObject(edit), FEdit(edit), FHistory(std::move(historyPath))
{
  FEdit->installEventFilter(this);
}

TCommandRecall::~TCommandRecall() = default;

void TCommandRecall::SetLink(const std::string& name)
{
  FLink = name;
  FBack = 0;
  FCommands.clear(); // stays empty when the file cannot be read
  FSentWhileLoading.clear();
  FLoaded = false;
  // Choosing two links quickly gives loads 1 and 2; when load 1 delivers, FLoadNumber is 2, so its
  // commands and any failure are dropped.
  const uint64_t number = ++FLoadNumber;
  FFile.Post([this, name, number]() -> TWorkerThread::TDelivery {
    std::vector<std::string> commands;
    std::string failure;
    try {
      commands = FHistory.Load(name);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return [this, number, commands = std::move(commands), failure = std::move(failure)] {
      if (number != FLoadNumber)
        return;
      FCommands = commands;
      FLoaded = true;
      // The assignment above discarded what Remember had added during loading, so those commands
      // are replayed on top, still newest.
      const std::vector<std::string> sent = std::move(FSentWhileLoading);
      FSentWhileLoading.clear();
      for (const std::string& command : sent)
        Remember(command);
      Outcome(failure);
    };
  });
}

void TCommandRecall::Sent(const std::string& command)
{
  FBack = 0;
  Remember(command);
  if (!FLoaded)
    FSentWhileLoading.push_back(command);
  // The link name is copied, so a later SetLink cannot move this command to another link.
  FFile.Post([this, link = FLink, command]() -> TWorkerThread::TDelivery {
    std::string failure;
    try {
      FHistory.Add(link, command);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return [this, failure = std::move(failure)] { Outcome(failure); };
  });
}

// As the file keeps them: not twice in a row, and only the newest.
void TCommandRecall::Remember(const std::string& command)
{
  if (!FCommands.empty() && FCommands.back() == command)
    return;
  FCommands.push_back(command);
  if (FCommands.size() > korlink::TCommandHistory::PerLink)
    FCommands.erase(FCommands.begin());
}

void TCommandRecall::Outcome(const std::string& failure)
{
  if (failure.empty()) {
    FFailing = false;
    return;
  }
  if (FFailing)
    return;
  FFailing = true;
  emit Failed(QString::fromLocal8Bit(failure));
}

bool TCommandRecall::Older()
{
  if (FBack >= FCommands.size())
    return false;
  if (FBack == 0)
    FTyped = FEdit->text();
  ++FBack;
  // With three commands, FBack 1 shows index 2 and FBack 3 shows index 0.
  Show(FCommands[FCommands.size() - FBack]);
  return true;
}

bool TCommandRecall::Newer()
{
  if (FBack == 0)
    return false;
  --FBack;
  if (FBack == 0)
    FEdit->setText(FTyped);
  else
    Show(FCommands[FCommands.size() - FBack]);
  return true;
}

void TCommandRecall::Show(const std::string& command)
{
  FEdit->setText(ShownText(QByteArray::fromStdString(command)));
}

bool TCommandRecall::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == FEdit && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      ReportErrors([&] {
        if (key == Qt::Key_Up)
          Older();
        else
          Newer();
      });
      // The key is consumed even when there was no step to take.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
