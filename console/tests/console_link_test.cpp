// The main window with instruments that fail and lines that are slow: every
// fault is said once in the reply area, a long command on a slow line never
// freezes the window, replies read late say so, and the separate windows and
// their repeats end with the main window. The instruments are korvane-sim
// processes on ptys, or simulated ones (NIL lines).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <functional>
#include <map>
#include <memory>

#include "BenchTestSupport.h"
#include "ConsoleApplication.h"
#include "DialogueWindow.h"
#include "KorCon/KorLinkApi.h"
#include "LinkWorker.h"
#include "PlotWindow.h"
#include "ReplyLines.h"
#include "TestForm.h"

namespace {

// Hang guards only: each wait ends as soon as its state is reached.
constexpr int ReplyWaitMs = 10000;
constexpr int SlowLineWaitMs = 90000;
// Several timer ticks, to see that nothing more comes.
constexpr int QuietMs = 600;

QStringList Lines(const TTestForm& form)
{
  return form.ReplyStrings->toPlainText().split(QLatin1Char('\n'));
}

// The lines holding `text`, and whether each is in the fault colour.
struct TFound {
  int Count = 0;
  bool AllFaultColoured = true;
};

TFound Find(const TTestForm& form, const QString& text)
{
  TFound found;
  const QColor fault = LineColour(TLineKind::Fault, form.ReplyStrings);
  for (QTextBlock block = form.ReplyStrings->document()->begin(); block.isValid(); block = block.next()) {
    if (!block.text().contains(text))
      continue;
    ++found.Count;
    if (block.begin().fragment().charFormat().foreground().color() != fault)
      found.AllFaultColoured = false;
  }
  return found;
}

} // namespace

class TConsoleLinkTest : public QObject {
  Q_OBJECT
public:
  explicit TConsoleLinkTest(const benchtest::THome& home) : FHome(home) {}

private slots:
  void init();
  void cleanup();

  void aSlowProbeSaysWhatTookTheTime();
  void faultsAreSaidOnce_data();
  void faultsAreSaidOnce();
  void aLongCommandOnASlowLineNeverFreezesTheWindow();
  void repliesReadLateSaySo();
  void repliesAreShownAsTheyComeWithoutATick_data();
  void repliesAreShownAsTheyComeWithoutATick();
  void closingTheMainWindowClosesEveryWindow();
  void shortcutsWorkFromEveryWindow_data();
  void shortcutsWorkFromEveryWindow();

private:
  // Probes `lines`; the number of links opened.
  int Probe(const QByteArray& lines);
  void Send(const QString& command);

  const benchtest::THome& FHome;
  std::unique_ptr<benchtest::TDialogWatcher> FDialogs;
  std::unique_ptr<TTestForm> FForm;
};

void TConsoleLinkTest::init()
{
  FDialogs = std::make_unique<benchtest::TDialogWatcher>();
  FForm = std::make_unique<TTestForm>();
  FForm->show();
  QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
}

void TConsoleLinkTest::cleanup()
{
  FForm.reset();
  korlink::LinkCloseAll();
  QVERIFY2(FDialogs->Dialogs.isEmpty(), qPrintable(FDialogs->Dialogs.join(QLatin1Char('\n'))));
  FDialogs.reset();
}

int TConsoleLinkTest::Probe(const QByteArray& lines)
{
  FHome.Probe(QStringLiteral("test.prb"), lines);
  FForm->FileName->setText(QStringLiteral("test.prb"));
  FForm->ProbeButtonClick();
  return korlink::LinkAvailable(-1);
}

void TConsoleLinkTest::Send(const QString& command)
{
  FForm->CommandString->setText(command);
  QTest::keyClick(FForm->CommandString, Qt::Key_Return);
}

void TConsoleLinkTest::aSlowProbeSaysWhatTookTheTime()
{
  // An instrument on UDP that never answers: the probe waits for it to its bounds.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  QVERIFY(silent >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  QVERIFY(::bind(silent, reinterpret_cast<sockaddr*>(&address), size) == 0);
  QVERIFY(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size) == 0);
  const QString line =
      QStringLiteral("UDP:127.0.0.1:%1").arg(ntohs(address.sin_port), 4, 16, QLatin1Char('0'));
  const int opened = Probe("NIL: :SERIAL01\n" + line.toLatin1() + "\n");
  ::close(silent);
  QCOMPARE(opened, 1);

  const QStringList lines = Lines(*FForm);
  QVERIFY2(lines.size() == 5, qPrintable(lines.join(QLatin1Char('\n'))));
  const QString unopened = QStringLiteral("line 2 (%1): ").arg(line);
  QVERIFY2(lines[2].startsWith(unopened), qPrintable(lines[2]));
  QCOMPARE(Find(*FForm, unopened).Count, 1);
  QVERIFY(Find(*FForm, unopened).AllFaultColoured);
  QVERIFY2(lines[3].startsWith(QStringLiteral("The probe took ")) &&
               lines[3].endsWith(QStringLiteral(", was line 2 (%1)").arg(line)),
           qPrintable(lines[3]));
  QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TConsoleLinkTest::faultsAreSaidOnce_data()
{
  QTest::addColumn<QStringList>("simOptions");
  QTest::addColumn<bool>("hangUp");
  // The line names the link and says what went wrong, ending with the code.
  QTest::addColumn<QString>("words");
  QTest::addColumn<QString>("code");

  QTest::newRow("the instrument hangs up")
      << QStringList{} << true << QStringLiteral("instrument hung up") << QStringLiteral("(leBroken)");
  // Far past what opening the link sends, well inside the long command.
  QTest::newRow("an echo does not match")
      << QStringList{QStringLiteral("--corrupt-echo"), QStringLiteral("3000")} << false
      << QStringLiteral("echo did not match") << QStringLiteral("(leProtocol)");
}

void TConsoleLinkTest::faultsAreSaidOnce()
{
  QFETCH(QStringList, simOptions);
  QFETCH(bool, hangUp);
  QFETCH(QString, words);
  QFETCH(QString, code);

  auto sim = std::make_unique<benchtest::TSimPty>(simOptions);
  QCOMPARE(Probe("TTY:" + sim->Path().toLocal8Bit() + "\n"), 1);
  const QString name = FForm->SelectScope->itemText(0);
  if (hangUp)
    sim.reset();
  else
    Send(QString(4000, QLatin1Char(' ')));
  // Later commands meet the same fault, or none.
  for (int i = 0; i < 3; ++i) {
    QTest::qWait(QuietMs);
    Send(QStringLiteral("?"));
  }

  const QString line = QStringLiteral("[0] ") + name + QStringLiteral(": ") + words;
  QTRY_VERIFY2_WITH_TIMEOUT(Find(*FForm, code).Count > 0, qPrintable(Lines(*FForm).join(QLatin1Char('\n'))),
                            ReplyWaitMs);
  QTest::qWait(QuietMs);
  QTRY_VERIFY_WITH_TIMEOUT(!FForm->Links()->Busy(), ReplyWaitMs);
  const TFound found = Find(*FForm, code);
  QVERIFY2(found.Count == 1, qPrintable(Lines(*FForm).join(QLatin1Char('\n'))));
  QVERIFY(found.AllFaultColoured);
  const QStringList said = Lines(*FForm).filter(code);
  QVERIFY2(said.first().startsWith(line) && said.first().endsWith(code), qPrintable(said.first()));
}

void TConsoleLinkTest::aLongCommandOnASlowLineNeverFreezesTheWindow()
{
  // 500 register reads of 11 bytes each at 1 ms a byte take over five
  // seconds to go out; a window that read on its own thread froze for all of it.
  const benchtest::TSimPty sim({QStringLiteral("--byte-delay-us"), QStringLiteral("1000")});
  QCOMPARE(Probe("TTY:" + sim.Path().toLocal8Bit() + "\n"), 1);
  const int before = static_cast<int>(Lines(*FForm).size());
  const benchtest::TLongestGap gap;
  Send(QStringLiteral("[11]@[aa]sr").repeated(500));
  QTRY_VERIFY_WITH_TIMEOUT(Lines(*FForm).size() > before, SlowLineWaitMs);
  QTRY_VERIFY_WITH_TIMEOUT(!FForm->Links()->Busy() && korlink::LinkAvailable(0) == 0, SlowLineWaitMs);
  // A bound for a busy machine, far below the whole send's time.
  QVERIFY2(gap.Ms() < 3000, qPrintable(QStringLiteral("the window stood still for %1 ms").arg(gap.Ms())));
}

void TConsoleLinkTest::repliesReadLateSaySo()
{
  QCOMPARE(Probe("NIL: :SERIAL01\nNIL: :SERIAL02\n"), 2);
  const int before = static_cast<int>(Lines(*FForm).size());
  // A reply comes on link 1 while link 0 is selected: it waits unread.
  FForm->SelectScope->setCurrentIndex(1);
  Send(QStringLiteral("?"));
  FForm->SelectScope->setCurrentIndex(0);
  QTRY_VERIFY_WITH_TIMEOUT(korlink::LinkAvailable(1) > 0, ReplyWaitMs);
  QTest::qWait(QuietMs);
  QCOMPARE(Lines(*FForm).size(), before); // nothing shown for link 1 meanwhile

  FForm->SelectScope->setCurrentIndex(1);
  QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm).size(), before + 1, ReplyWaitMs);
  const QString late = Lines(*FForm).last();
  QVERIFY2(late.startsWith(QStringLiteral(".QM001003.   (waited since ")) &&
               late.endsWith(QStringLiteral(" while another link was selected)")),
           qPrintable(late));

  // A reply read as it comes carries no such note.
  Send(QStringLiteral("?"));
  QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm).size(), before + 2, ReplyWaitMs);
  QCOMPARE(Lines(*FForm).last(), QStringLiteral(".QM001003."));
}

void TConsoleLinkTest::repliesAreShownAsTheyComeWithoutATick_data()
{
  QTest::addColumn<bool>("pty");
  QTest::newRow("simulated") << false;
  QTest::newRow("serial") << true;
}

void TConsoleLinkTest::repliesAreShownAsTheyComeWithoutATick()
{
  QFETCH(bool, pty);
  std::unique_ptr<benchtest::TSimPty> sim;
  QByteArray lines = "NIL: :SERIAL01\n";
  if (pty) {
    sim = std::make_unique<benchtest::TSimPty>();
    lines += "TTY:" + sim->Path().toLocal8Bit() + "\n";
  } else {
    lines += "NIL: :SERIAL02\n";
  }
  QCOMPARE(Probe(lines), 2);
  // Only the link's event descriptor can tell the window now; it follows the
  // link selected, the second one.
  FForm->Timer->stop();
  FForm->SelectScope->setCurrentIndex(1);
  const int before = static_cast<int>(Lines(*FForm).size());
  const auto identities = [&] {
    return Lines(*FForm).mid(before).join(QString()).count(QStringLiteral("QM001003"));
  };
  for (int i = 1; i <= 3; ++i) {
    Send(QStringLiteral("?"));
    QTRY_COMPARE_WITH_TIMEOUT(identities(), i, ReplyWaitMs);
  }
}

void TConsoleLinkTest::closingTheMainWindowClosesEveryWindow()
{
  QCOMPARE(Probe("NIL: :SERIAL01\n"), 1);
  TDialogueWindow* dialogue = FForm->ShowDialogue();
  TPlotWindow* plot = FForm->ShowPlot();
  Send(QStringLiteral("?")); // what the repeat sends again
  plot->SetRepeat(50);
  QVERIFY(plot->Repeating());
  QTRY_VERIFY_WITH_TIMEOUT(Lines(*FForm).size() > 6, ReplyWaitMs); // the repeat runs

  QVERIFY(FForm->close());
  QVERIFY(!dialogue->isVisible());
  QVERIFY(!plot->isVisible());
  QVERIFY(!plot->Repeating());

  // Nothing more is sent: once the last replies are in, no more come.
  QTRY_VERIFY_WITH_TIMEOUT(!FForm->Links()->Busy() && korlink::LinkAvailable(0) == 0, ReplyWaitMs);
  QTest::qWait(QuietMs);
  QCOMPARE(korlink::LinkAvailable(0), 0);
}

void TConsoleLinkTest::shortcutsWorkFromEveryWindow_data()
{
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("opens");
  QTest::newRow("the main window opens the dialogue") << "KorLink Console"
                                                      << "Dialogue";
  QTest::newRow("the main window opens the plot") << "KorLink Console"
                                                  << "Plot";
  QTest::newRow("the dialogue opens the plot") << "Dialogue"
                                               << "Plot";
  QTest::newRow("the plot opens the dialogue") << "Plot"
                                               << "Dialogue";
}

void TConsoleLinkTest::shortcutsWorkFromEveryWindow()
{
  QFETCH(QString, from);
  QFETCH(QString, opens);

  const std::map<QString, std::function<QWidget*()>> windows = {
      {"KorLink Console", [this] { return FForm.get(); }},
      {"Dialogue", [this] { return FForm->ShowDialogue(); }},
      {"Plot", [this] { return FForm->ShowPlot(); }},
  };
  QWidget* start = windows.at(from)();
  QApplication::setActiveWindow(start);
  QTRY_COMPARE(QApplication::activeWindow(), start);
  const int key = opens == QStringLiteral("Plot") ? Qt::Key_P : Qt::Key_D;
  QTest::keyClick(start, static_cast<Qt::Key>(key), Qt::ControlModifier | Qt::ShiftModifier);
  bool shown = false;
  for (QWidget* window : QApplication::topLevelWidgets())
    shown = shown || (window->windowTitle() == opens && window->isVisible());
  QVERIFY(shown);
}

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const benchtest::THome home;
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsoleLinkTest test(home);
  const int failures = QTest::qExec(&test, argc, argv);
  korlink::LinkDone();
  return failures;
}

#include "console_link_test.moc"
