#include "ConsoleApplication.h"

#include <QMessageBox>
#include <cstdio>
#include <exception>

TConsoleApplication::TConsoleApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TConsoleApplication::notify(QObject* receiver, QEvent* event)
{
  QString message;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    message = QString::fromLocal8Bit(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error");
  }
  try {
    ShowError(message);
  } catch (...) {
    // The dialog itself failed (out of memory): say it where it can still be seen.
    std::fprintf(stderr, "%s: %s\n", ApplicationTitle, message.toLocal8Bit().constData());
  }
  return false;
}

void TConsoleApplication::ShowError(const QString& message)
{
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle), message, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}
