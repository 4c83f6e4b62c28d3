#include "TestForm.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "ByteText.h"
#include "ClickImage.h"
#include "CommandHistory.h"
#include "CommandRecall.h"
#include "ConsoleApplication.h"
#include "DialogueWindow.h"
#include "FormatReply.h"
#include "KorCon/KorLinkApi.h"
#include "LinkWorker.h"
#include "Logo.h"
#include "MakeChild.h"
#include "PlotWindow.h"
#include "ProbeWatch.h"
#include "ReplyLines.h"
#include "ReplyNotice.h"
#include "WaitCursor.h"
#include "log/LogClock.h"

TTestForm* TestForm = nullptr;
QString HelpText;

namespace {

const char* const InitialHelp =
    "This app demonstrates the use of the Korvane Link Library.\n"
    "\n"
    "It uses a probe file (Korvane.prb) to discover how to connect with the available Korvanes. The probe "
    "file has comments in it so you can read it to learn more about how it is used. All Korvane software "
    "uses this library in the same way and your own software can too.\n"
    "\n"
    "Click the Korvane Logo (top left) to load the probe file and find available Korvane(s). The Korvanes "
    "found will be shown in the drop down list.\n"
    "\n"
    "Type in a command ('?' is the default) and press the enter key to send it. If there is a reply it "
    "will be reported below. Select a different Korvane via the drop down list (if you have more than "
    "one). The link library can open more than one at a time.\n"
    "\n"
    "Choose between Direct Link or Command Pipe to communicate with Korvane. The direct link is the "
    "default channel. The command pipe is for cascaded devices connected to the I/O pins on each Korvane "
    "(e.g. intellgent port adapters or other Korvanes).";

constexpr int WindowWidth = 676;
constexpr int WindowHeight = 463;
constexpr int Gap = 4;
constexpr int PanelWidth = 172;
constexpr int LogoHeight = 85;
constexpr int CommandHeight = 27;
constexpr int NameCapacity = korlink::LinkNameCapacity;

// The entry a drop-down list shows as selected: -1 when its text, typed by the
// user, is not one of its entries.
int SelectedEntry(const QComboBox* box)
{
  const QString text = box->currentText();
  const int current = box->currentIndex();
  if (current >= 0 && box->itemText(current) == text)
    return current;
  return box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

QComboBox* MakeEditableList(QWidget* parent)
{
  QComboBox* box = MakeChild<QComboBox>(parent);
  box->setEditable(true);
  // Typing picks an entry; it never adds one.
  box->setInsertPolicy(QComboBox::NoInsert);
  return box;
}

// Names that differ only in the middle must be told apart: each entry carries
// its whole name as a tooltip, and the popup is made wide enough for the
// longest. The list itself keeps its place and size in the panel.
void AddWholeNames(QComboBox* box, const QStringList& names)
{
  auto* model = qobject_cast<QStandardItemModel*>(box->model());
  if (model == nullptr)
    throw std::logic_error("the instrument list has lost its own model");
  // The tooltip is set before the entry is listed: changing the entry shown
  // in the edit afterwards would move its cursor to the name's end.
  for (const QString& name : names) {
    auto entry = std::make_unique<QStandardItem>(name);
    entry->setToolTip(name);
    model->appendRow(entry.release()); // the model owns it now
  }
  QAbstractItemView* view = box->view();
  view->setTextElideMode(Qt::ElideNone);
  // The widest entry, and room for a scroll bar beside it.
  view->setMinimumWidth(view->sizeHintForColumn(0) + view->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                        2 * view->frameWidth());
}

// Where the separate windows are, said after every probe: the window's
// layout leaves them no button.
const char* const BenchToolsHint =
    "Ctrl+Shift+D opens the Dialogue window, Ctrl+Shift+P the Plot window (also on the reply area's "
    "right-click menu)";

// Tells when the watched window has closed.
class TCloseWatch : public QObject {
public:
  TCloseWatch(QWidget* window, std::function<void()> closed) : QObject(window), FClosed(std::move(closed))
  {
    window->installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (watched == parent() && event->type() == QEvent::Close && event->isAccepted())
      FClosed();
    return false;
  }

private:
  std::function<void()> FClosed;
};

// Connects `signal` to one of the window's handlers. The handler's errors are
// reported before control returns into the toolkit.
template <class Sender, class Signal>
void Handle(Sender* sender, Signal signal, TTestForm* form, void (TTestForm::*handler)())
{
  QObject::connect(sender, signal, form,
                   [form, handler] { ReportErrors([form, handler] { (form->*handler)(); }); });
}

} // namespace

TTestForm::TTestForm(QWidget* parent) : QWidget(parent)
{
  FLinks = MakeChild<TLinkWorker>(this);
  connect(FLinks, &TLinkWorker::Replied, this, &TTestForm::ShowReply);
  connect(FLinks, &TLinkWorker::Faulted, this, &TTestForm::ShowFault);
  FNotice = MakeChild<TReplyNotice>(this);
  connect(FNotice, &TReplyNotice::Ready, this, [this] { FLinks->Poll(FTarget); });
  // What was read may have left more waiting, or more came meanwhile.
  connect(FLinks, &TLinkWorker::Replied, FNotice, &TReplyNotice::Rearm);
  BuildControls();
  BuildBenchTools();
  FormCreate();
}

// The separate windows go before the links they watch; the links' thread
// ends with the window's children, before the library closes the links.
TTestForm::~TTestForm() = default;

void TTestForm::CloseBenchTools()
{
  FPlot->close(); // a closed plot repeats nothing
  FDialogue->close();
}

void TTestForm::BuildBenchTools()
{
  DialogueAction = MakeChild<QAction>(this, QStringLiteral("Dialogue"));
  DialogueAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")));
  PlotAction = MakeChild<QAction>(this, QStringLiteral("Plot"));
  PlotAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+P")));
  for (QAction* action : {DialogueAction, PlotAction}) {
    // The shortcuts work from every window of the console, the separate ones too.
    action->setShortcutContext(Qt::ApplicationShortcut);
    addAction(action);
    LeftPanel->addAction(action);
  }
  // Made now, hidden: the dialogue gathers records from the start, so a fault
  // that came before it was opened is there to see.
  FDialogue = std::make_unique<TDialogueWindow>();
  FPlot = std::make_unique<TPlotWindow>([this](const TSentCommand& command) { return SendAgain(command); });
  // The program ends with its main window, whatever else is open.
  FDialogue->setAttribute(Qt::WA_QuitOnClose, false);
  FPlot->setAttribute(Qt::WA_QuitOnClose, false);
  connect(DialogueAction, &QAction::triggered, this, [this] { ReportErrors([this] { ShowDialogue(); }); });
  connect(PlotAction, &QAction::triggered, this, [this] { ReportErrors([this] { ShowPlot(); }); });
  LeftPanel->setContextMenuPolicy(Qt::ActionsContextMenu);
  // The reply area keeps its own menu (copy, select all) and gains the windows.
  ReplyStrings->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ReplyStrings, &QWidget::customContextMenuRequested, this, [this](const QPoint& where) {
    std::unique_ptr<QMenu> menu(ReplyStrings->createStandardContextMenu(where));
    menu->addSeparator();
    menu->addAction(DialogueAction);
    menu->addAction(PlotAction);
    menu->exec(ReplyStrings->viewport()->mapToGlobal(where));
  });

  std::string historyPath;
  try {
    historyPath = korlink::TCommandHistory::DefaultPath();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s; commands are not remembered\n", ApplicationTitle, e.what());
    return;
  }
  FRecall = MakeChild<TCommandRecall>(CommandString, std::move(historyPath));
  connect(FRecall, &TCommandRecall::Failed, this, [this](const QString& words) {
    AppendLine(ReplyStrings, words + QStringLiteral("; commands are remembered in this window only"),
               TLineKind::Fault);
  });
}

TDialogueWindow* TTestForm::ShowDialogue()
{
  FDialogue->show();
  FDialogue->raise();
  return FDialogue.get();
}

TPlotWindow* TTestForm::ShowPlot()
{
  FPlot->show();
  FPlot->raise();
  return FPlot.get();
}

std::string TTestForm::TargetName() const
{
  if (FTarget < 0)
    return {};
  char buffer[NameCapacity] = {};
  korlink::LinkName(FTarget, buffer);
  return buffer;
}

void TTestForm::BuildControls()
{
  setWindowTitle(QStringLiteral("KorLink Console"));
  setWindowIcon(WindowIcon());
  QFont font(QStringLiteral("Sans"));
  font.setPixelSize(12);
  font.setBold(true);
  setFont(font);
  QPalette colours = palette();
  const QColor navy(0x00, 0x00, 0x80);
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    colours.setColor(role, navy);
  setPalette(colours);

  // Created in the order of the field list; placed below.
  LeftPanel = MakeChild<QFrame>(this);
  ClearButton = MakeChild<QPushButton>(LeftPanel, QStringLiteral("CLEAR"));
  FileName = MakeChild<QLineEdit>(LeftPanel);
  HelpButton = MakeChild<QPushButton>(LeftPanel, QStringLiteral("HELP"));
  HexButton = MakeChild<QPushButton>(LeftPanel, QStringLiteral("HEX"));
  Logo = MakeChild<TClickImage>(LeftPanel);
  CommandString = MakeChild<QLineEdit>(this);
  ReplyStrings = MakeChild<QPlainTextEdit>(this);
  SelectLayer = MakeEditableList(LeftPanel);
  SelectScope = MakeEditableList(LeftPanel);
  Timer = MakeChild<QTimer>(this);

  // The left panel keeps its width and the window's full height; its
  // controls sit at fixed places inside it.
  LeftPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  LeftPanel->setLineWidth(1);
  LeftPanel->setFixedWidth(PanelWidth);
  const int inner = LeftPanel->frameWidth();
  Logo->setGeometry(inner, inner, PanelWidth - 2 * inner, LogoHeight);
  Logo->setAlignment(Qt::AlignCenter);
  Logo->setScaledContents(false);
  Logo->setPixmap(LogoPixmap(devicePixelRatioF()));
  Logo->setCursor(Qt::PointingHandCursor);
  FileName->setGeometry(9, 88, 155, 26);
  SelectScope->setGeometry(9, 119, 155, 26);
  SelectScope->setEditText(QStringLiteral("SelectScope"));
  SelectLayer->setGeometry(9, 152, 155, 26);
  SelectLayer->setEditText(QStringLiteral("SelectLayer"));
  HexButton->setGeometry(9, 187, 73, 26);
  HexButton->setCheckable(true);
  HexButton->setChecked(false);
  ClearButton->setGeometry(93, 187, 71, 26);
  ClearButton->setContentsMargins(Gap, Gap, Gap, Gap);
  HelpButton->setGeometry(93, 219, 71, 26);
  HelpButton->setContentsMargins(Gap, Gap, Gap, Gap);
  HelpButton->hide();

  // The command box and the reply display follow the window's size.
  CommandString->setFixedHeight(CommandHeight);
  CommandString->setMaxLength(CommandLimit + 1);
  CommandString->setText(QStringLiteral("?"));
  ReplyStrings->setPlainText(QString::fromLatin1(InitialHelp));
  ReplyStrings->setTabChangesFocus(true);
  auto* whole = MakeChild<QHBoxLayout>(this);
  whole->setContentsMargins(Gap, Gap, Gap, Gap);
  whole->setSpacing(Gap);
  whole->addWidget(LeftPanel);
  auto right = std::make_unique<QVBoxLayout>();
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(Gap);
  right->addWidget(CommandString);
  right->addWidget(ReplyStrings, 1);
  whole->addLayout(right.release(), 1); // the outer layout owns it now

  setTabOrder(ReplyStrings, CommandString);
  setTabOrder(CommandString, ClearButton);
  setTabOrder(ClearButton, HelpButton);
  setTabOrder(HelpButton, HexButton);
  setTabOrder(HexButton, SelectLayer);
  setTabOrder(SelectLayer, SelectScope);
  setTabOrder(SelectScope, FileName);
  ReplyStrings->setFocus();

  setMinimumSize(WindowWidth, WindowHeight);
  resize(WindowWidth, WindowHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()).topLeft());

  Timer->setInterval(100);

  Handle(Logo, &TClickImage::clicked, this, &TTestForm::ProbeButtonClick);
  Handle(CommandString, &QLineEdit::editingFinished, this, &TTestForm::SendCommand);
  Handle(ClearButton, &QPushButton::clicked, this, &TTestForm::ClearDisplay);
  Handle(HelpButton, &QPushButton::clicked, this, &TTestForm::HelpButtonClick);
  // A typed text changes the selection as much as a picked entry does.
  Handle(SelectScope, &QComboBox::currentIndexChanged, this, &TTestForm::SelectTarget);
  Handle(SelectScope, &QComboBox::editTextChanged, this, &TTestForm::SelectTarget);
  // Link names are longer than the list is wide: show where a chosen name begins.
  QLineEdit* scopeText = SelectScope->lineEdit();
  connect(SelectScope, &QComboBox::currentIndexChanged, scopeText,
          [scopeText] { scopeText->setCursorPosition(0); });
  Handle(Timer, &QTimer::timeout, this, &TTestForm::ReceiveReply);
  Timer->start();
  new TCloseWatch(this, [this] { CloseBenchTools(); }); // the window owns it
}

void TTestForm::FormCreate()
{
  korlink::LinkInit();
  FileName->setText(QStringLiteral("korvane.prb"));
  HelpText = ReplyStrings->toPlainText();
  SelectLayer->clear();
  SelectLayer->addItems({QStringLiteral("Direct Link"), QStringLiteral("Command Pipe")});
  SelectLayer->setCurrentIndex(0);
}

void TTestForm::ProbeButtonClick()
{
  // The scan runs on this thread and can take seconds per absent instrument.
  TWaitCursor wait;
  TProbeWatch watch(ReplyStrings);
  if (FLinks->Busy())
    watch.Waiting(QStringLiteral("Probing: waiting for the link calls under way to end ..."));
  FLinks->Forget(); // nothing queued for the old links reaches the new ones
  FNotice->Stop();
  korlink::LinkCloseAll();
  korlink::LinkLoadProbe(QFile::encodeName(FileName->text()).constData());
  watch.Scan(100);
  // Even a probe that finds nothing has closed the earlier links, so the list
  // is refilled whatever the count: it must never offer a link that is gone.
  const int32_t count = korlink::LinkAvailable(-1);

  QStringList lines{QStringLiteral("Number of Korvanes found: %1").arg(count)};
  QStringList names;
  for (int32_t i = 0; i < count; ++i) {
    char buffer[NameCapacity] = {};
    korlink::LinkName(i, buffer);
    names.append(ShownText(QByteArray(buffer)));
    lines.append(QStringLiteral("[%1] %2").arg(i).arg(names.last()));
  }
  ReplyStrings->setPlainText(lines.join(QLatin1Char('\n')));
  watch.Report();
  AppendLine(ReplyStrings, QString::fromLatin1(BenchToolsHint), TLineKind::Note);
  SelectScope->clear();
  SelectScope->clearEditText();
  AddWholeNames(SelectScope, names);
  if (count > 0)
    SelectScope->setCurrentIndex(0);
  HelpButton->show();
}

void TTestForm::SendCommand()
{
  Send();
}

void TTestForm::Send()
{
  if (korlink::LinkAvailable(-1) == 0)
    return;
  const QString text = CommandString->text();
  if (text.isEmpty())
    return;
  if (FTarget < 0) // the typed text names no link
    return;
  if (text.size() > CommandLimit) {
    AppendLine(ReplyStrings,
               QStringLiteral("Command not sent: it is longer than %1 characters, the most the command box "
                              "holds, so a paste may have been cut")
                   .arg(CommandLimit),
               TLineKind::Fault);
    return;
  }
  const QByteArray command = CommandBytes(text);
  const int32_t layer = SelectedEntry(SelectLayer);
  FLinks->Command(FTarget, command.toStdString(), layer);
  if (FRecall != nullptr)
    FRecall->Sent(command.toStdString());
  FPlot->CommandSent(TSentCommand{FTarget, TargetName(), command, layer});
}

bool TTestForm::SendAgain(const TSentCommand& command)
{
  if (FTarget != command.Link || TargetName() != command.Name)
    return false;
  // A repeat faster than its link takes commands is not queued without
  // bound: it sends again once the last one has reached the link.
  if (FLinks->CommandsWaiting() == 0)
    FLinks->Command(command.Link, command.Text.toStdString(), command.Layer);
  return true;
}

void TTestForm::ReceiveReply()
{
  FNotice->Rearm();
  if (korlink::LinkAvailable(-1) == 0)
    return;
  // Only asks: the read waits on the links' thread, never on this one.
  FLinks->Poll(FTarget);
}

void TTestForm::ShowReply(int32_t link, const QByteArray& reply, qint64 waitedSinceMs)
{
  const QString line = ShownText(FormatReply(reply));
  if (waitedSinceMs == 0) {
    AppendLine(ReplyStrings, line);
  } else {
    // Read only now: it came while another link was selected.
    const QString came =
        QDateTime::fromMSecsSinceEpoch(waitedSinceMs).toString(QStringLiteral("HH:mm:ss.zzz"));
    AppendNotedLine(ReplyStrings, line,
                    QStringLiteral("   (waited since %1 while another link was selected)").arg(came));
  }
  korlink::TLogRecord now;
  korlink::StampLogRecord(now);
  const int64_t wallUs = waitedSinceMs == 0 ? now.WallUs : waitedSinceMs * 1000;
  char buffer[NameCapacity] = {};
  korlink::LinkName(link, buffer);
  FPlot->AddReply(ShownText(QByteArray(buffer)), reply, wallUs); // named as the list shows it
}

void TTestForm::ShowFault(int32_t link, const QByteArray& name, const QString& words)
{
  AppendLine(ReplyStrings, QStringLiteral("[%1] %2: %3").arg(link).arg(ShownText(name), words),
             TLineKind::Fault);
}

void TTestForm::ClearDisplay()
{
  ReplyStrings->clear();
  HelpButton->show();
}

void TTestForm::SelectTarget()
{
  FTarget = SelectedEntry(SelectScope);
  FNotice->Watch(FTarget);
  if (FRecall != nullptr)
    FRecall->SetLink(TargetName());
}

void TTestForm::HelpButtonClick()
{
  ReplyStrings->clear();
  ReplyStrings->setPlainText(HelpText);
  HelpButton->hide();
}

QByteArray TTestForm::FormatReply(const QByteArray& reply) const
{
  return ::FormatReply(reply, HexButton->isChecked());
}
