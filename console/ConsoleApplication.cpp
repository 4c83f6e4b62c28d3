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
  QString message;
  try {
    message = MessageOf(error);
    ShowError(message);
  } catch (...) {
    // The dialog itself failed (out of memory): say it where it can still be seen.
    std::fprintf(stderr, "%s: %s\n", ApplicationTitle, message.toLocal8Bit().constData());
  }
}
