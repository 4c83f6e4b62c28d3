// Drives the real console window through its widgets: mouse clicks on the
// logo and the buttons, keys in the edits and lists, and the reply timer. The
// links are simulated instruments (NIL lines) from probe files in a temporary
// configuration directory, so no port or socket is ever opened.
#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <map>
#include <memory>
#include <stdexcept>

#include "ClickImage.h"
#include "ConsoleApplication.h"
#include "KorCon/KorLinkApi.h"
#include "ReplyLines.h"
#include "TestForm.h"

namespace {

const QString ExpectedHelp = QStringLiteral(
    "This app demonstrates the use of the Korvane Link Library.\n\n"
    "It uses a probe file (Korvane.prb) to discover how to connect with the available Korvanes. The probe "
    "file "
    "has comments in it so you can read it to learn more about how it is used. All Korvane software uses "
    "this "
    "library in the same way and your own software can too.\n\n"
    "Click the Korvane Logo (top left) to load the probe file and find available Korvane(s). The Korvanes "
    "found "
    "will be shown in the drop down list.\n\n"
    "Type in a command ('?' is the default) and press the enter key to send it. If there is a reply it will "
    "be "
    "reported below. Select a different Korvane via the drop down list (if you have more than one). The link "
    "library can open more than one at a time.\n\n"
    "Choose between Direct Link or Command Pipe to communicate with Korvane. The direct link is the default "
    "channel. The command pipe is for cascaded devices connected to the I/O pins on each Korvane (e.g. "
    "intellgent port adapters or other Korvanes).");

const QStringList TwoNames = {QStringLiteral("NIL:QM001003:SERIAL01:TALVENOR"),
                              QStringLiteral("NIL:QM001003:SERIAL02:TALVENOR")};

// Said after every probe: where the separate windows are.
const QString ToolsHint =
    QStringLiteral("Ctrl+Shift+D opens the Dialogue window, Ctrl+Shift+P the Plot window "
                   "(also on the reply area's right-click menu)");

// What a probe shows when every line that is not a comment opened a link.
QStringList ProbeReport(const QStringList& names)
{
  QStringList lines{QStringLiteral("Number of Korvanes found: %1").arg(names.size())};
  for (int i = 0; i < names.size(); ++i)
    lines.append(QStringLiteral("[%1] %2").arg(i).arg(names[i]));
  return lines << ToolsHint;
}

// How long the tests wait for replies that the 100 ms timer collects.
constexpr int ReplyWaitMs = 5000;
// Long enough for several timer ticks: used to see that nothing arrives.
constexpr int QuietMs = 400;
// An instrument takes one command at a time: its reply has to be collected
// before the next command's echo can be checked, and a command-pipe command
// ends only after the link has waited for the cascaded device's extra byte.
// A user typing commands leaves at least this much time between them.
constexpr int TypingPauseMs = 500;

// One command typed into the command box on a channel: the entry of the
// channel list to pick, or -1 to type a text that names no entry.
struct TStep {
  int layer;
  QString command;
};
using TSteps = QList<TStep>;

bool WriteFile(const QString& path, const QByteArray& content)
{
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Replaces the text of an edit the way a user does: select all, then type.
void Retype(QLineEdit* edit, const QString& text)
{
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

void Pick(QComboBox* list, int entry)
{
  if (entry < 0) {
    Retype(list->lineEdit(), QStringLiteral("no such entry"));
    return;
  }
  while (list->currentIndex() > entry)
    QTest::keyClick(list, Qt::Key_Up);
  while (list->currentIndex() < entry)
    QTest::keyClick(list, Qt::Key_Down);
}

QStringList Lines(const TTestForm& form)
{
  return form.ReplyStrings->toPlainText().split(QLatin1Char('\n'));
}

QStringList ItemsOf(const QComboBox* list)
{
  QStringList items;
  for (int i = 0; i < list->count(); ++i)
    items.append(list->itemText(i));
  return items;
}

// An object whose event handling fails, as code outside the window's own
// handlers might.
class TFailingObject : public QObject {
public:
  bool event(QEvent*) override { throw std::runtime_error("failed while handling an event"); }
};

} // namespace

Q_DECLARE_METATYPE(TSteps)

class TConsoleWindowTest : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();

  void startState();
  void placement_data();
  void placement();
  void tabOrder();
  void probeListsTheInstruments();
  void probeFindingNothingEmptiesTheList_data();
  void probeFindingNothingEmptiesTheList();
  void probeSaysWhatItDidNotOpen_data();
  void probeSaysWhatItDidNotOpen();
  void pasteIsSentWholeOrNotAtAll_data();
  void pasteIsSentWholeOrNotAtAll();
  void popupShowsWholeNames();
  void targetFollowsTheShownEntry();
  void commands_data();
  void commands();
  void editedCommandIsSentWhenTheBoxLosesFocus();
  void clearAndHelp();
  void libraryErrorIsShownAndTheProgramGoesOn();
  void errorEscapingAnEventIsShown();

private:
  void Probe(const QString& fileName);
  void Send(int layer, const QString& command);

  std::unique_ptr<TTestForm> FForm;
  // Closes every error dialog the window shows and keeps its title and text,
  // so an unexpected error fails the test instead of waiting for a user.
  QTimer FDialogWatcher;
  QStringList FDialogs;
};

void TConsoleWindowTest::init()
{
  FDialogs.clear();
  FDialogWatcher.setInterval(20);
  FDialogWatcher.callOnTimeout(this, [this] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      FDialogs.append(box->windowTitle() + QStringLiteral(": ") + box->text());
      box->accept();
    }
  });
  FDialogWatcher.start();
  FForm = std::make_unique<TTestForm>();
  korlink::LinkCloseAll(); // every test starts without links
  FForm->show();
  QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
}

void TConsoleWindowTest::cleanup()
{
  FForm.reset();
  FDialogWatcher.stop();
  FDialogWatcher.disconnect();
  QVERIFY2(FDialogs.isEmpty(), qPrintable(FDialogs.join(QLatin1Char('\n'))));
}

void TConsoleWindowTest::Probe(const QString& fileName)
{
  Retype(FForm->FileName, fileName);
  QTest::mouseClick(FForm->Logo, Qt::LeftButton);
}

void TConsoleWindowTest::Send(int layer, const QString& command)
{
  Pick(FForm->SelectLayer, layer);
  if (FForm->CommandString->text() != command)
    Retype(FForm->CommandString, command);
  QTest::keyClick(FForm->CommandString, Qt::Key_Return);
}

void TConsoleWindowTest::startState()
{
  const TTestForm& form = *FForm;
  QCOMPARE(form.windowTitle(), QStringLiteral("KorLink Console"));
  QVERIFY(!form.windowIcon().isNull());
  QVERIFY(!form.Logo->pixmap().isNull());
  QCOMPARE(form.ReplyStrings->toPlainText(), ExpectedHelp);
  QCOMPARE(HelpText, ExpectedHelp);
  QVERIFY(!form.HelpButton->isVisible());
  QCOMPARE(form.SelectLayer->currentText(), QStringLiteral("Direct Link"));
  QCOMPARE(ItemsOf(form.SelectLayer),
           QStringList({QStringLiteral("Direct Link"), QStringLiteral("Command Pipe")}));
  QCOMPARE(form.SelectScope->count(), 0);
  QCOMPARE(form.SelectScope->currentText(), QStringLiteral("SelectScope"));
  QCOMPARE(form.FileName->text(), QStringLiteral("korvane.prb"));
  QCOMPARE(form.CommandString->text(), QStringLiteral("?"));
  QCOMPARE(form.HexButton->text(), QStringLiteral("HEX"));
  QVERIFY(form.HexButton->isCheckable());
  QVERIFY(!form.HexButton->isChecked());
  QCOMPARE(form.ClearButton->text(), QStringLiteral("CLEAR"));
  QCOMPARE(form.HelpButton->text(), QStringLiteral("HELP"));
  QCOMPARE(form.FTarget, 0);
  QCOMPARE(form.Timer->interval(), 100);
  QVERIFY(form.Timer->isActive());
  QCOMPARE(form.minimumSize(), QSize(676, 463));
  QCOMPARE(form.size(), QSize(676, 463));
  // Centred up to the window frame, whose size is known only once shown.
  const QPoint offCentre = form.geometry().center() - form.screen()->availableGeometry().center();
  const QSize frame = form.frameGeometry().size() - form.size();
  QVERIFY(offCentre.manhattanLength() <= frame.width() + frame.height() + 2);
  QCOMPARE(form.font().family(), QStringLiteral("Sans"));
  QVERIFY(form.font().bold());
  QCOMPARE(form.font().pixelSize(), 12);
  QCOMPARE(form.palette().color(QPalette::WindowText), QColor(0x00, 0x00, 0x80));
}

void TConsoleWindowTest::placement_data()
{
  QTest::addColumn<QSize>("windowSize");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QRect>("expected");

  const QSize start(676, 463);
  const QSize large(900, 600);
  QTest::newRow("panel") << start << "LeftPanel" << QRect(4, 4, 172, 455);
  QTest::newRow("file name") << start << "FileName" << QRect(9, 88, 155, 26);
  QTest::newRow("instrument list") << start << "SelectScope" << QRect(9, 119, 155, 26);
  QTest::newRow("channel list") << start << "SelectLayer" << QRect(9, 152, 155, 26);
  QTest::newRow("hex") << start << "HexButton" << QRect(9, 187, 73, 26);
  QTest::newRow("clear") << start << "ClearButton" << QRect(93, 187, 71, 26);
  QTest::newRow("help") << start << "HelpButton" << QRect(93, 219, 71, 26);
  QTest::newRow("command box") << start << "CommandString" << QRect(180, 4, 492, 27);
  QTest::newRow("reply area") << start << "ReplyStrings" << QRect(180, 35, 492, 424);
  QTest::newRow("panel, large window") << large << "LeftPanel" << QRect(4, 4, 172, 592);
  QTest::newRow("file name, large window") << large << "FileName" << QRect(9, 88, 155, 26);
  QTest::newRow("command box, large window") << large << "CommandString" << QRect(180, 4, 716, 27);
  QTest::newRow("reply area, large window") << large << "ReplyStrings" << QRect(180, 35, 716, 561);
}

void TConsoleWindowTest::placement()
{
  QFETCH(QSize, windowSize);
  QFETCH(QString, control);
  QFETCH(QRect, expected);

  FForm->resize(windowSize);
  QTRY_COMPARE(FForm->size(), windowSize);
  const std::map<QString, QWidget*> controls = {
      {"LeftPanel", FForm->LeftPanel},       {"FileName", FForm->FileName},
      {"SelectScope", FForm->SelectScope},   {"SelectLayer", FForm->SelectLayer},
      {"HexButton", FForm->HexButton},       {"ClearButton", FForm->ClearButton},
      {"HelpButton", FForm->HelpButton},     {"CommandString", FForm->CommandString},
      {"ReplyStrings", FForm->ReplyStrings},
  };
  QCOMPARE(controls.at(control)->geometry(), expected);

  // The logo spans the top of the panel, above the file name.
  const QRect logo = FForm->Logo->geometry();
  QCOMPARE(logo.height(), 85);
  QVERIFY(logo.top() <= FForm->LeftPanel->frameWidth());
  QVERIFY(logo.bottom() < 88);
  QCOMPARE(logo.width(), 172 - 2 * FForm->LeftPanel->frameWidth());
}

void TConsoleWindowTest::tabOrder()
{
  const QList<QWidget*> expected = {FForm->ReplyStrings, FForm->CommandString, FForm->ClearButton,
                                    FForm->HelpButton,   FForm->HexButton,     FForm->SelectLayer,
                                    FForm->SelectScope,  FForm->FileName};
  QList<QWidget*> seen;
  QWidget* w = FForm->ReplyStrings;
  do {
    if (expected.contains(w) && !seen.contains(w))
      seen.append(w);
    w = w->nextInFocusChain();
  } while (w != FForm->ReplyStrings);
  QCOMPARE(seen, expected);
  QCOMPARE(FForm->focusWidget(), FForm->ReplyStrings);
}

void TConsoleWindowTest::probeListsTheInstruments()
{
  Probe(QStringLiteral("two.prb"));
  QCOMPARE(Lines(*FForm), ProbeReport(TwoNames));
  QCOMPARE(ItemsOf(FForm->SelectScope), TwoNames);
  QCOMPARE(FForm->SelectScope->currentIndex(), 0);
  QCOMPARE(FForm->SelectScope->currentText(), TwoNames[0]);
  QCOMPARE(FForm->SelectScope->lineEdit()->cursorPosition(), 0); // the name is shown from its start
  QCOMPARE(FForm->FTarget, 0);
  QVERIFY(FForm->HelpButton->isVisible());
  QCOMPARE(QGuiApplication::overrideCursor(), nullptr); // the wait cursor is gone again
}

void TConsoleWindowTest::probeFindingNothingEmptiesTheList_data()
{
  QTest::addColumn<QString>("before");
  QTest::newRow("at start") << QString();
  QTest::newRow("after a probe that found two") << QStringLiteral("two.prb");
}

void TConsoleWindowTest::probeFindingNothingEmptiesTheList()
{
  QFETCH(QString, before);
  if (!before.isEmpty())
    Probe(before);

  Probe(QStringLiteral("none.prb"));
  QCOMPARE(korlink::LinkAvailable(-1), 0); // the earlier links are closed
  // So the list offers none of them, and the count says so.
  QCOMPARE(Lines(*FForm), ProbeReport({}));
  QCOMPARE(FForm->SelectScope->count(), 0);
  QCOMPARE(FForm->SelectScope->currentText(), QString());
  QCOMPARE(FForm->FTarget, -1);
  QVERIFY(FForm->HelpButton->isVisible());

  // A command now goes nowhere and shows nothing.
  Send(0, QStringLiteral("?"));
  QTest::qWait(QuietMs);
  QCOMPARE(Lines(*FForm), ProbeReport({}));

  // The next probe that finds instruments lists them as usual.
  Probe(QStringLiteral("two.prb"));
  QCOMPARE(ItemsOf(FForm->SelectScope), TwoNames);
  QCOMPARE(FForm->FTarget, 0);
}

void TConsoleWindowTest::probeSaysWhatItDidNotOpen_data()
{
  QTest::addColumn<QString>("fileName");
  QTest::addColumn<int>("opened");
  // The first lines after the names start so, in the fault colour.
  QTest::addColumn<QStringList>("findings");
  QTest::addColumn<QString>("mentions");

  QTest::newRow("a bad line") << "bad.prb" << 1
                              << QStringList{"line 3 (XYZ: nonsense): not a valid probe line ("} << QString();
  QTest::newRow("a duplicate line") << "duplicate.prb" << 1
                                    << QStringList{"line 2 (NIL: :SERIAL01): duplicate of line 1"}
                                    << QString();
  // Where it was looked for: the configuration directory among the places.
  QTest::newRow("no probe file") << "absent.prb" << -1 << QStringList{"Probe file not found; searched "}
                                 << qEnvironmentVariable("XDG_CONFIG_HOME");
}

void TConsoleWindowTest::probeSaysWhatItDidNotOpen()
{
  QFETCH(QString, fileName);
  QFETCH(int, opened);
  QFETCH(QStringList, findings);
  QFETCH(QString, mentions);

  Probe(fileName);
  const int count = korlink::LinkAvailable(-1);
  if (opened >= 0)
    QCOMPARE(count, opened);
  const QStringList lines = Lines(*FForm);
  QCOMPARE(lines.first(), QStringLiteral("Number of Korvanes found: %1").arg(count));
  QCOMPARE(lines.last(), ToolsHint);
  const QColor fault = LineColour(TLineKind::Fault, FForm->ReplyStrings);
  for (int i = 0; i < findings.size(); ++i) {
    const int at = 1 + count + i;
    QVERIFY2(at < lines.size() && lines[at].startsWith(findings[i]),
             qPrintable(lines.join(QLatin1Char('\n'))));
    const QTextBlock block = FForm->ReplyStrings->document()->findBlockByNumber(at);
    QCOMPARE(block.begin().fragment().charFormat().foreground().color(), fault);
  }
  QVERIFY(lines[1 + count].contains(mentions));
  QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TConsoleWindowTest::pasteIsSentWholeOrNotAtAll_data()
{
  QTest::addColumn<int>("length");
  QTest::addColumn<bool>("sent");
  // Past the line edit's own limit of 32767, still sent whole.
  QTest::newRow("40000 characters") << 40000 << true;
  // Past what the box holds: refused, never sent cut.
  QTest::newRow("70000 characters") << 70000 << false;
}

void TConsoleWindowTest::pasteIsSentWholeOrNotAtAll()
{
  QFETCH(int, length);
  QFETCH(bool, sent);

  Probe(QStringLiteral("two.prb"));
  // Spaces the instrument passes over, and "?" at the very end: its reply
  // shows that the end was sent.
  QGuiApplication::clipboard()->setText(QString(length - 1, QLatin1Char(' ')) + QLatin1Char('?'));
  FForm->CommandString->clear();
  QTest::keyClick(FForm->CommandString, Qt::Key_V, Qt::ControlModifier);
  QVERIFY(FForm->CommandString->text().size() > TTestForm::CommandLimit / 2);
  QTest::keyClick(FForm->CommandString, Qt::Key_Return);

  const QStringList report = ProbeReport(TwoNames);
  if (sent) {
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm), report + QStringList{".QM001003."}, ReplyWaitMs);
    return;
  }
  const QString refusal = QStringLiteral("Command not sent: it is longer than 65536 characters, the most the "
                                         "command box holds, so a paste may have been cut");
  QCOMPARE(Lines(*FForm), report + QStringList{refusal});
  QTest::qWait(QuietMs);
  QCOMPARE(Lines(*FForm), report + QStringList{refusal});
  QCOMPARE(korlink::LinkAvailable(0), 0);
}

void TConsoleWindowTest::popupShowsWholeNames()
{
  // The two names differ only in their middle, which a narrow popup would cut.
  Probe(QStringLiteral("two.prb"));
  QComboBox* list = FForm->SelectScope;
  list->showPopup();
  QAbstractItemView* view = list->view();
  QTRY_VERIFY(view->isVisible());
  for (int i = 0; i < list->count(); ++i) {
    QCOMPARE(list->itemData(i, Qt::ToolTipRole).toString(), TwoNames[i]);
    const QModelIndex entry = view->model()->index(i, 0);
    QVERIFY2(view->viewport()->width() >= view->sizeHintForIndex(entry).width(),
             qPrintable(TwoNames[i] + QStringLiteral(" is cut in the popup")));
  }
  list->hidePopup();
  // The list itself keeps its place in the panel.
  QCOMPARE(list->geometry(), QRect(9, 119, 155, 26));
}

void TConsoleWindowTest::targetFollowsTheShownEntry()
{
  Probe(QStringLiteral("two.prb"));
  Pick(FForm->SelectScope, 1);
  QCOMPARE(FForm->FTarget, 1);

  // Text that names no instrument: commands and polls go nowhere.
  Pick(FForm->SelectScope, -1);
  QCOMPARE(FForm->FTarget, -1);
  Send(0, QStringLiteral("?"));
  QTest::qWait(QuietMs);
  QCOMPARE(korlink::LinkAvailable(0), 0);
  QCOMPARE(korlink::LinkAvailable(1), 0);
  QCOMPARE(Lines(*FForm), ProbeReport(TwoNames));

  // Typing a listed name selects that instrument again.
  Retype(FForm->SelectScope->lineEdit(), TwoNames[1]);
  QCOMPARE(FForm->FTarget, 1);

  // A new probe selects the first instrument, and the target follows.
  Probe(QStringLiteral("two.prb"));
  QCOMPARE(FForm->SelectScope->currentText(), TwoNames[0]);
  QCOMPARE(FForm->FTarget, 0);
}

void TConsoleWindowTest::commands_data()
{
  QTest::addColumn<TSteps>("steps");
  QTest::addColumn<bool>("hex");
  QTest::addColumn<QStringList>("replies");

  const QString identity = QStringLiteral(".QM001003.");
  QTest::newRow("identity on the direct link") << TSteps{{0, "?"}} << false << QStringList{identity};
  QTest::newRow("identity in hex") << TSteps{{0, "?"}} << true
                                   << QStringList{QStringLiteral("0D,51,4D,30,30,31,30,30,33,0D,")};
  QTest::newRow("enter sends the same command again")
      << TSteps{{0, "?"}, {0, "?"}} << false << QStringList{identity, identity};
  QTest::newRow("empty command, direct link") << TSteps{{0, ""}} << false << QStringList{};
  QTest::newRow("empty command, command pipe") << TSteps{{1, ""}} << false << QStringList{};
  // The instrument ignores "A" but takes the command pipe's wrapping [41]| as
  // two hex digits; "p" then prints the accumulator. No device is cascaded
  // behind it, so the pipe's own answer never comes, and the window says so.
  QTest::newRow("command pipe wraps the command")
      << TSteps{{0, "00@"}, {1, "A"}, {0, "p"}} << false
      << QStringList{QStringLiteral("[0] ") + TwoNames[0] +
                         QStringLiteral(": no echo within 100 ms (leTimeOut)"),
                     QStringLiteral(".41.")};
  QTest::newRow("direct link sends it unchanged")
      << TSteps{{0, "00@"}, {0, "A"}, {0, "p"}} << false << QStringList{QStringLiteral(".00.")};
  QTest::newRow("typed channel text means the direct link")
      << TSteps{{0, "00@"}, {-1, "A"}, {0, "p"}} << false << QStringList{QStringLiteral(".00.")};
}

void TConsoleWindowTest::commands()
{
  QFETCH(TSteps, steps);
  QFETCH(bool, hex);
  QFETCH(QStringList, replies);

  Probe(QStringLiteral("two.prb"));
  if (hex)
    QTest::mouseClick(FForm->HexButton, Qt::LeftButton);
  QCOMPARE(FForm->HexButton->isChecked(), hex);
  for (const TStep& step : steps) {
    Send(step.layer, step.command);
    QTest::qWait(TypingPauseMs);
  }

  const QStringList expected = ProbeReport(TwoNames) + replies;
  QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm), expected, ReplyWaitMs);
  QTest::qWait(QuietMs); // and nothing more arrives
  QCOMPARE(Lines(*FForm), expected);
  QCOMPARE(FForm->CommandString->text(), steps.last().command); // kept for sending again
}

void TConsoleWindowTest::editedCommandIsSentWhenTheBoxLosesFocus()
{
  Probe(QStringLiteral("two.prb"));
  QApplication::setActiveWindow(FForm.get());
  FForm->CommandString->setFocus();
  QTRY_VERIFY(FForm->CommandString->hasFocus());
  Retype(FForm->CommandString, QStringLiteral("?"));
  QTest::mouseClick(FForm->ReplyStrings->viewport(), Qt::LeftButton);
  QTRY_VERIFY(FForm->ReplyStrings->hasFocus());
  QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm).last(), QStringLiteral(".QM001003."), ReplyWaitMs);
}

void TConsoleWindowTest::clearAndHelp()
{
  Probe(QStringLiteral("two.prb"));
  QTest::mouseClick(FForm->ClearButton, Qt::LeftButton);
  QCOMPARE(FForm->ReplyStrings->toPlainText(), QString());
  QVERIFY(FForm->HelpButton->isVisible());

  // Replies land in the emptied area.
  Send(0, QStringLiteral("?"));
  QTRY_COMPARE_WITH_TIMEOUT(FForm->ReplyStrings->toPlainText(), QStringLiteral(".QM001003."), ReplyWaitMs);

  QTest::mouseClick(FForm->HelpButton, Qt::LeftButton);
  QCOMPARE(FForm->ReplyStrings->toPlainText(), ExpectedHelp);
  QVERIFY(!FForm->HelpButton->isVisible());

  // CLEAR before any probe shows HELP as well.
  QTest::mouseClick(FForm->ClearButton, Qt::LeftButton);
  QCOMPARE(FForm->ReplyStrings->toPlainText(), QString());
  QVERIFY(FForm->HelpButton->isVisible());
}

void TConsoleWindowTest::libraryErrorIsShownAndTheProgramGoesOn()
{
  // A directory where the probe file should be: the library cannot read it
  // and raises an error out of the logo's click handler.
  Probe(QStringLiteral("unreadable.prb"));
  QCOMPARE(FDialogs.size(), 1);
  const QString dialog = FDialogs.takeFirst();
  QVERIFY2(dialog.startsWith(QStringLiteral("Korvane Console: ")), qPrintable(dialog));
  QVERIFY2(dialog.contains(QStringLiteral("unreadable.prb")), qPrintable(dialog));
  QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
  QCOMPARE(FForm->ReplyStrings->toPlainText(), ExpectedHelp);

  // The window still works.
  Probe(QStringLiteral("two.prb"));
  QCOMPARE(Lines(*FForm).first(), QStringLiteral("Number of Korvanes found: 2"));
  Send(0, QStringLiteral("?"));
  QTRY_COMPARE_WITH_TIMEOUT(Lines(*FForm).last(), QStringLiteral(".QM001003."), ReplyWaitMs);
}

void TConsoleWindowTest::errorEscapingAnEventIsShown()
{
  TFailingObject failing;
  QEvent event(QEvent::User);
  QCOMPARE(QCoreApplication::sendEvent(&failing, &event), false);
  QCOMPARE(FDialogs, QStringList{QStringLiteral("Korvane Console: failed while handling an event")});
  FDialogs.clear();

  // A second failure while the dialog is open goes to standard error: a
  // handler failing on every timer tick cannot pile up dialogs.
  QTimer::singleShot(0, &failing, [&failing] {
    QEvent again(QEvent::User);
    QCoreApplication::sendEvent(&failing, &again);
  });
  QCoreApplication::sendEvent(&failing, &event);
  QCOMPARE(FDialogs, QStringList{QStringLiteral("Korvane Console: failed while handling an event")});
  FDialogs.clear();
}

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  // The library searches the configuration directory it sees when the first
  // window is created; give it one of our own before that.
  QTemporaryDir home;
  if (!home.isValid())
    return 1;
  const QString probeDir = home.path() + QStringLiteral("/korvane");
  if (!QDir().mkpath(probeDir + QStringLiteral("/unreadable.prb")))
    return 1;
  const bool written =
      WriteFile(probeDir + QStringLiteral("/two.prb"), "# two simulated instruments\n"
                                                       "NIL: :SERIAL01\n"
                                                       "NIL: :SERIAL02 # the second one\n") &&
      WriteFile(probeDir + QStringLiteral("/none.prb"), "# no instrument here\n\n") &&
      WriteFile(probeDir + QStringLiteral("/bad.prb"),
                "NIL: :SERIAL01\n# a comment says nothing\nXYZ: nonsense\n") &&
      WriteFile(probeDir + QStringLiteral("/duplicate.prb"), "NIL: :SERIAL01\nNIL: :SERIAL01\n");
  if (!written)
    return 1;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_STATE_HOME", QFile::encodeName(home.path() + QStringLiteral("/state")));

  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsoleWindowTest test;
  const int failures = QTest::qExec(&test, argc, argv);
  korlink::LinkDone();
  return failures;
}

#include "console_window_test.moc"
