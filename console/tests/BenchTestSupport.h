#pragma once
// What the tests of the console's bench tools share: a home of their own
// (configuration, state and serial locks in a temporary directory), probe
// files in it, a korvane-sim on a pty, and error dialogs closed and counted.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <stdexcept>

namespace benchtest {

inline bool WriteFile(const QString& path, const QByteArray& content)
{
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Must exist before the first window: the library reads the configuration
// directory when it is first initialised.
class THome {
public:
  THome()
  {
    if (!FDir.isValid() || !QDir().mkpath(FDir.path() + QStringLiteral("/korvane")) ||
        !QDir().mkpath(FDir.path() + QStringLiteral("/locks")))
      throw std::runtime_error("cannot make a test home");
    qputenv("HOME", QFile::encodeName(FDir.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FDir.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(FDir.path() + QStringLiteral("/state")));
    qputenv("KORLINK_LOCK_DIR", QFile::encodeName(FDir.path() + QStringLiteral("/locks")));
  }
  QString Path() const { return FDir.path(); }
  QString HistoryPath() const { return FDir.path() + QStringLiteral("/state/korlink/history"); }
  // Writes a probe file the console finds by `name`.
  void Probe(const QString& name, const QByteArray& lines) const
  {
    if (!WriteFile(FDir.path() + QStringLiteral("/korvane/") + name, lines))
      throw std::runtime_error("cannot write a probe file");
  }

private:
  QTemporaryDir FDir;
};

// korvane-sim serving one instrument on a new pty, stopped with the object.
class TSimPty {
public:
  explicit TSimPty(const QStringList& options = {})
  {
    FProcess.setProgram(QString::fromLatin1(KORVANE_SIM_PATH));
    FProcess.setArguments(QStringList{QStringLiteral("--pty")} + options);
    FProcess.start();
    if (!FProcess.waitForStarted(5000))
      throw std::runtime_error("korvane-sim did not start");
    // It names its pty on its first line; bounded, as every wait here.
    while (!FProcess.canReadLine())
      if (!FProcess.waitForReadyRead(10000))
        throw std::runtime_error("korvane-sim named no pty");
    FPath = QString::fromLocal8Bit(FProcess.readLine()).trimmed();
  }
  ~TSimPty()
  {
    FProcess.terminate();
    if (!FProcess.waitForFinished(5000))
      FProcess.kill();
    FProcess.waitForFinished(5000);
  }
  TSimPty(const TSimPty&) = delete;
  TSimPty& operator=(const TSimPty&) = delete;
  const QString& Path() const { return FPath; }

private:
  QProcess FProcess;
  QString FPath;
};

// Closes every error dialog the console shows, keeping its text, so that an
// unexpected error fails a test instead of waiting for a user.
class TDialogWatcher {
public:
  TDialogWatcher()
  {
    FTimer.setInterval(20);
    FTimer.callOnTimeout([this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Dialogs.append(box->text());
        box->accept();
      }
    });
    FTimer.start();
  }
  QStringList Dialogs;

private:
  QTimer FTimer;
};

} // namespace benchtest
