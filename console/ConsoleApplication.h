#pragma once
// The application object and the console's report of errors: an exception
// raised by an event handler is shown to the user in an error dialog and the
// program goes on; it never ends the program.
#include <QApplication>
#include <exception>

class TConsoleApplication : public QApplication {
  Q_OBJECT
public:
  TConsoleApplication(int& argc, char** argv);

  // The last line of defence, for an exception that escaped a handler's own
  // report (see ReportErrors).
  bool notify(QObject* receiver, QEvent* event) override;

  // Shows `message` in a modal error dialog titled with the application title.
  static void ShowError(const QString& message);
  // Shows the message of `error` in the error dialog; on standard error when
  // the dialog is open already or cannot be shown.
  static void ReportException(const std::exception_ptr& error) noexcept;
};

// The application title.
inline constexpr char ApplicationTitle[] = "Korvane Console";

// Runs an event handler and reports an exception it raises. The toolkit's
// event delivery is not built to be unwound by exceptions (it leaks and can
// keep stale mouse state), so handlers report their errors before returning
// into it.
template <class Handler> void ReportErrors(Handler&& handler) noexcept
{
  try {
    handler();
  } catch (...) {
    TConsoleApplication::ReportException(std::current_exception());
  }
}
