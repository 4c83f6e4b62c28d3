#pragma once
// What the tests of the console's bench tools share: a home of their own
// (configuration, state and serial locks in a temporary directory), probe
// files in it, a korvane-sim on a pty, and error dialogs closed and counted.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/KorvaneSim.h"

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
// Started as the library's tests start it (posix_spawn), which
// ThreadSanitizer follows where a fork from a threaded program is refused.
class TSimPty {
public:
  explicit TSimPty(const QStringList& options = {})
  {
    std::vector<std::string> args;
    for (const QString& option : options)
      args.push_back(option.toStdString());
    FSim = std::make_unique<korlink::test::TPtySim>(std::move(args));
    FPath = QString::fromStdString(FSim->Slave());
  }
  const QString& Path() const { return FPath; }

private:
  std::unique_ptr<korlink::test::TPtySim> FSim;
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

// The longest time the event loop went without running a 10 ms timer since
// the object was made: how long the window was frozen at worst.
class TLongestGap {
public:
  TLongestGap()
  {
    FTimer.setInterval(10);
    FTimer.callOnTimeout([this] { FLongest = std::max(FLongest, FSince.restart()); });
    FSince.start();
    FTimer.start();
  }
  qint64 Ms() const { return std::max(FLongest, FSince.elapsed()); }

private:
  QTimer FTimer;
  QElapsedTimer FSince;
  qint64 FLongest = 0;
};

} // namespace benchtest
