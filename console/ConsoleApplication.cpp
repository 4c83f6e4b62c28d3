#include "ConsoleApplication.h"

#include <QMessageBox>
#include <cstdio>

namespace {

QString MessageOf(const std::exception_ptr& error)
{
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

} // namespace

TConsoleApplication::TConsoleApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TConsoleApplication::notify(QObject* receiver, QEvent* event)
{
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportException(std::current_exception());
  }
  return false;
}

void TConsoleApplication::ShowError(const QString& message)
{
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle), message, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

void TConsoleApplication::ReportException(const std::exception_ptr& error) noexcept
{
  // The timer goes on ticking while a dialog is open: a handler that fails on
  // every tick must not stack one dialog on another.
  static bool showing = false;
  QString message;
  try {
    message = MessageOf(error);
    if (!showing) {
      showing = true;
      struct TDone {
        ~TDone() { showing = false; }
      } done;
      ShowError(message);
      return;
    }
  } catch (...) {
    // The dialog itself failed (out of memory); fall through.
  }
  // Said where it can still be seen.
  std::fprintf(stderr, "%s: %s\n", ApplicationTitle, message.toLocal8Bit().constData());
}
