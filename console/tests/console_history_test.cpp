// The command history: its order per link, its bound, its file form, two
// programs adding at once, and Up and Down in the console's command box
// across a restart of the console.
#include <sys/file.h>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchTestSupport.h"
#include "CommandHistory.h"
#include "CommandRecall.h"
#include "ConsoleApplication.h"
#include "KorCon/KorLinkApi.h"
#include "TestForm.h"

using korlink::TCommandHistory;
using TCommands = std::vector<std::string>;

// Checks how commands sent to a link are stored, bounded, locked and recalled. main() makes a
// temporary home and a probe file with two simulated links, then Qt Test runs the private slots
// one after another on one application. Some slots drive TCommandHistory directly on the history
// file; the others type into a real TTestForm and then read the command box, the reply display or
// the file. The tests share the history file, its lock file and the XDG_STATE_HOME variable, so
// what one changes must be put back before the next.
Q_DECLARE_METATYPE(TCommands)

namespace {

// The names the two lines of two.prb get once opened, SERIAL01 at index 0 and SERIAL02 at index 1.
// The console stores its history under these names, so they must match the probe file written in
// main().
const QString FirstLink = QStringLiteral("NIL:QM001003:SERIAL01:TALVENOR");
const QString SecondLink = QStringLiteral("NIL:QM001003:SERIAL02:TALVENOR");

} // namespace

class TConsoleHistoryTest : public QObject {
  Q_OBJECT
public:
  explicit TConsoleHistoryTest(const benchtest::THome& home) : FHome(home) {}

private slots:
  // Qt Test calls this before each test and each data row, so none sees commands of another. Only
  // the history file goes: its directory and the lock file stay.
  void init() { QFile::remove(FHome.HistoryPath()); }

  void keepsEachLinksCommandsInOrder_data();
  void keepsEachLinksCommandsInOrder();
  void keepsTheNewestThousandPerLink();
  void twoWritersKeepEveryCommand();
  void aHeldLockFailsTheAddAndKeepsTheFile();
  void upAndDownRecallAcrossARestart();
  void aFailingFileIsSaidOnceAndNeverHoldsUpTheWindow_data();
  void aFailingFileIsSaidOnceAndNeverHoldsUpTheWindow();

private:
  // Opens both links of two.prb in the given form. The first one is then the chosen link, which is
  // where the tests send their commands.
  void Probe(TTestForm& form)
  {
    form.FileName->setText(QStringLiteral("two.prb"));
    form.ProbeButtonClick();
    QCOMPARE(form.SelectScope->count(), 2);
  }

  const benchtest::THome& FHome;
};

void TConsoleHistoryTest::keepsEachLinksCommandsInOrder_data()
{
  QTest::addColumn<TCommands>("added");
  QTest::addColumn<TCommands>("kept");
  QTest::newRow("in the order sent") << TCommands{"?", "!", "r00"} << TCommands{"?", "!", "r00"};
  // The second "?" equals the newest command and is not stored again; the last one is, because "!"
  // came in between. Four added, three kept.
  QTest::newRow("a repeat of the newest once") << TCommands{"?", "?", "!", "?"} << TCommands{"?", "!", "?"};
  // Tab, CR, LF and bytes outside ASCII must come back unchanged. A backslash followed by the
  // letter t must not come back as a tab.
  QTest::newRow("any bytes on one line")
      << TCommands{"a\tb", "back\\slash\\t", "cr\rlf\n", std::string("\xff\x01", 2)}
      << TCommands{"a\tb", "back\\slash\\t", "cr\rlf\n", std::string("\xff\x01", 2)};
}

void TConsoleHistoryTest::keepsEachLinksCommandsInOrder()
{
  QFETCH(TCommands, added);
  QFETCH(TCommands, kept);
  TCommandHistory history(FHome.HistoryPath().toStdString());
  QVERIFY(history.Load("A").empty());
  for (const std::string& command : added) {
    history.Add("A", command);
    history.Add("link\twith a tab", "other " + command); // another link in between changes nothing
  }
  QCOMPARE(history.Load("A"), kept);
  // Read again by another program: the same.
  QCOMPARE(TCommandHistory(FHome.HistoryPath().toStdString()).Load("A"), kept);
  // This link got the same sequence with a prefix, so the same repeats fall away and the sizes
  // agree. A tab in the link's name must not be taken for the end of the name.
  QCOMPARE(history.Load("link\twith a tab").size(), kept.size());
}

void TConsoleHistoryTest::keepsTheNewestThousandPerLink()
{
  TCommandHistory history(FHome.HistoryPath().toStdString());
  // The oldest command in the file belongs to another link: it must outlive the trimming of A,
  // since the bound counts each link by itself.
  history.Add("B", "b0");
  const int count = static_cast<int>(TCommandHistory::PerLink) + 5;
  TCommands last;
  for (int i = 0; i < count; ++i)
    last = history.Add("A", "a" + std::to_string(i));
  const TCommands kept = history.Load("A");
  QCOMPARE(kept.size(), TCommandHistory::PerLink);
  // PerLink + 5 commands went in, counted from a0, so a0 to a4 are gone and a5 is the oldest left.
  QCOMPARE(kept.front(), std::string("a5"));
  QCOMPARE(kept.back(), "a" + std::to_string(count - 1));
  // Add returns the link's commands as they stand after the addition, already trimmed.
  QCOMPARE(last, kept);
  QCOMPARE(history.Load("B"), TCommands{"b0"});
}

void TConsoleHistoryTest::twoWritersKeepEveryCommand()
{
  // Two consoles: each its own object and its own descriptors on one file.
  constexpr int Each = 150;
  auto write = [this](const std::string& who) {
    TCommandHistory history(FHome.HistoryPath().toStdString());
    for (int i = 0; i < Each; ++i)
      history.Add("shared", who + std::to_string(i));
  };
  std::thread one(write, "one-");
  std::thread two(write, "two-");
  one.join();
  two.join();
  const TCommands kept = TCommandHistory(FHome.HistoryPath().toStdString()).Load("shared");
  // Holds only while 2 * Each, here 300, is within PerLink. The prefixes keep the two writers'
  // commands different, so none is dropped as a repeat.
  QCOMPARE(static_cast<int>(kept.size()), 2 * Each);
  // Each writer's commands are all there, in the order it sent them.
  for (const std::string who : {"one-", "two-"}) {
    // The two writers may interleave in any way, so each is followed by its own counter: a lost or
    // swapped command fails the compare, and a missing tail leaves next below Each.
    int next = 0;
    for (const std::string& command : kept)
      if (command.rfind(who, 0) == 0)
        QCOMPARE(command, who + std::to_string(next++));
    QCOMPARE(next, Each);
  }
}

void TConsoleHistoryTest::aHeldLockFailsTheAddAndKeepsTheFile()
{
  TCommandHistory history(FHome.HistoryPath().toStdString());
  history.Add("A", "kept");
  // Opened without O_CREAT, so the lock file must exist by now. A flock lock belongs to the open
  // file description, so this one shuts out the history's own descriptor even within one process,
  // as another program's would.
  const int held = ::open((FHome.HistoryPath() + QStringLiteral(".lock")).toLocal8Bit().constData(), O_RDWR);
  QVERIFY(held >= 0);
  QCOMPARE(::flock(held, LOCK_EX), 0);
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, history.Add("A", "not kept"));
  ::close(held);
  QCOMPARE(history.Load("A"), TCommands{"kept"});
  history.Add("A", "kept too");
  QCOMPARE(history.Load("A"), (TCommands{"kept", "kept too"}));
}

void TConsoleHistoryTest::upAndDownRecallAcrossARestart()
{
  {
    auto form = std::make_unique<TTestForm>();
    Probe(*form);
    for (const QString& command : {QStringLiteral("?"), QStringLiteral("XYZ"), QStringLiteral("r00")}) {
      form->CommandString->setText(command);
      QTest::keyClick(form->CommandString, Qt::Key_Return);
    }
  }
  // The first form is gone by here, so the second one opens the links afresh and can know the
  // commands only from the file.
  korlink::LinkCloseAll();
  // A new console: the same link finds its commands, newest first.
  auto form = std::make_unique<TTestForm>();
  Probe(*form);
  QTRY_VERIFY(form->Recall()->Loaded()); // read on the history's own thread
  QLineEdit* box = form->CommandString;
  box->setText(QStringLiteral("typed"));
  const QStringList expected = {QStringLiteral("r00"), QStringLiteral("XYZ"), QStringLiteral("?"),
                                QStringLiteral("?")}; // stays at the oldest
  for (const QString& text : expected) {
    QTest::keyClick(box, Qt::Key_Up);
    QCOMPARE(box->text(), text);
  }
  // Down goes back from the oldest to the newest, then to the text that was in the box before the
  // first Up, and stays there.
  for (const QString& text :
       {QStringLiteral("XYZ"), QStringLiteral("r00"), QStringLiteral("typed"), QStringLiteral("typed")}) {
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->text(), text);
  }
  // The other link has its own history, empty so far.
  form->SelectScope->setCurrentIndex(1);
  QTRY_VERIFY(form->Recall()->Loaded());
  QTest::keyClick(box, Qt::Key_Up);
  // With nothing to recall, Up leaves the box as it was.
  QCOMPARE(box->text(), QStringLiteral("typed"));
  QCOMPARE(TCommandHistory(FHome.HistoryPath().toStdString()).Load(FirstLink.toStdString()),
           (TCommands{"?", "XYZ", "r00"}));
  QVERIFY(TCommandHistory(FHome.HistoryPath().toStdString()).Load(SecondLink.toStdString()).empty());
}

void TConsoleHistoryTest::aFailingFileIsSaidOnceAndNeverHoldsUpTheWindow_data()
{
  QTest::addColumn<bool>("lockHeld");
  QTest::newRow("another program holds the lock") << true;
  QTest::newRow("the state directory cannot be made") << false;
}

void TConsoleHistoryTest::aFailingFileIsSaidOnceAndNeverHoldsUpTheWindow()
{
  QFETCH(bool, lockHeld);

  // Kept to be put back at the end, because one of the rows points the variable elsewhere.
  const QByteArray state = qgetenv("XDG_STATE_HOME");
  int held = -1;
  if (lockHeld) {
    // init() does not make the directory, and this test may be the first or only one to run.
    QVERIFY(QDir().mkpath(QFileInfo(FHome.HistoryPath()).path()));
    held = ::open((FHome.HistoryPath() + QStringLiteral(".lock")).toLocal8Bit().constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
  } else {
    // Below a plain file, where no directory can be.
    QVERIFY(benchtest::WriteFile(FHome.Path() + QStringLiteral("/plain"), "a file\n"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(FHome.Path() + QStringLiteral("/plain/state")));
  }
  // Watches until the end: a failing history must be told in the reply display, never in a dialog.
  const benchtest::TDialogWatcher dialogs;
  {
    auto form = std::make_unique<TTestForm>();
    Probe(*form);
    // Made after the probe, so the time spent opening the links does not count.
    const benchtest::TLongestGap gap;
    // The instrument takes one command at a time: each reply is in before the next goes.
    // Replies begin with the instrument's CR, shown as ".".
    const auto replies = [&form] {
      return form->ReplyStrings->toPlainText()
          .split(QLatin1Char('\n'))
          .filter(QRegularExpression("^\\."))
          .size();
    };
    for (const QString& command : {QStringLiteral("?"), QStringLiteral("r00"), QStringLiteral("?")}) {
      // Counted before the key press, so that a larger count can only mean a new reply.
      const auto shown = replies();
      form->CommandString->setText(command);
      QTest::keyClick(form->CommandString, Qt::Key_Return);
      QTRY_VERIFY(replies() > shown);
    }
    // Each write waits for the lock up to its bound, on the history's thread.
    QTRY_VERIFY_WITH_TIMEOUT(form->Recall()->Settled(), 30000);
    // Generous for a busy machine; a write on the window's thread stood still for the lock's 2 s.
    QVERIFY2(gap.Ms() < 1500, qPrintable(QStringLiteral("the window stood still for %1 ms").arg(gap.Ms())));
    const QStringList said =
        form->ReplyStrings->toPlainText().split(QLatin1Char('\n')).filter(QStringLiteral("command history"));
    // Three commands were sent and none could be written, yet the display says so once.
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().endsWith(QStringLiteral("; commands are remembered in this window only")),
             qPrintable(said.first()));
    // The window went on: replies came, and Up recalls what was sent.
    QVERIFY2(form->ReplyStrings->toPlainText().contains(QStringLiteral(".QM001003.")),
             qPrintable(form->ReplyStrings->toPlainText()));
    QVERIFY(!form->ReplyStrings->toPlainText().contains(QStringLiteral("(le")));
    // Sent were "?", "r00", "?", so two presses of Up give "?" and then "r00", from memory alone.
    QTest::keyClick(form->CommandString, Qt::Key_Up);
    QCOMPARE(form->CommandString->text(), QStringLiteral("?"));
    QTest::keyClick(form->CommandString, Qt::Key_Up);
    QCOMPARE(form->CommandString->text(), QStringLiteral("r00"));
  }
  // Released only after the form is gone, so no late write can get the lock. In the other row held
  // is still -1.
  if (held >= 0)
    ::close(held);
  qputenv("XDG_STATE_HOME", state);
  QVERIFY(dialogs.Dialogs.isEmpty());
}

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // Made before the application and any window, because its constructor sets the environment they
  // read, and destroyed after them, so the directory outlasts its users.
  const benchtest::THome home;
  home.Probe(QStringLiteral("two.prb"), "NIL: :SERIAL01\nNIL: :SERIAL02\n");
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsoleHistoryTest test(home);
  // The number of failed tests becomes the exit code, so 0 means that all passed.
  const int failures = QTest::qExec(&test, argc, argv);
  korlink::LinkDone();
  return failures;
}

#include "console_history_test.moc"
