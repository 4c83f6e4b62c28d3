#include "CommandRecall.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "ByteText.h"
#include "ConsoleApplication.h"

TCommandRecall::TCommandRecall(std::string historyPath, QLineEdit* edit)
    : QObject(edit), FEdit(edit), FHistory(std::move(historyPath))
{
  FEdit->installEventFilter(this);
}

void TCommandRecall::SetLink(const std::string& name)
{
  FLink = name;
  FBack = 0;
  FCommands.clear(); // stays empty when the file cannot be read
  FCommands = FHistory.Load(name);
}

void TCommandRecall::Sent(const std::string& command)
{
  FBack = 0;
  FCommands = FHistory.Add(FLink, command);
}

bool TCommandRecall::Older()
{
  if (FBack >= FCommands.size())
    return false;
  if (FBack == 0)
    FTyped = FEdit->text();
  ++FBack;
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
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
