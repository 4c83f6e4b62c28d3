#pragma once
// The application object. An exception that leaves an event handler is shown
// to the user in an error dialog and the program goes on; it never ends the
// program.
#include <QApplication>

class TConsoleApplication : public QApplication {
  Q_OBJECT
public:
  TConsoleApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // Shows `message` in a modal error dialog titled with the application title.
  static void ShowError(const QString& message);
};

// The application title.
inline constexpr char ApplicationTitle[] = "Korvane Console";
