/*
 * Shows log records that a timer fetches from a tap on the log. TakeRecords sends each batch
 * straight to the model while the window is visible and not paused, and otherwise into FHeld.
 * Showing the window or releasing Pause moves the held records into the model at once, ahead of
 * whatever the tap gives next, which keeps them in order. Opening a file pauses the view and
 * replaces its content. The button, filter and timer handlers run inside ReportErrors, so what
 * SaveTo or OpenFrom throws ends in an error dialog.
 */
#include "DialogueWindow.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <utility>

#include "ConsoleApplication.h"
#include "DialogueFile.h"
#include "DialogueModel.h"
#include "MakeChild.h"
#include "log/LogClock.h"
#include "log/LogTap.h"

using korlink::TLogEv;
using korlink::TLogRecord;

namespace {

constexpr TLogEv Kinds[] = {TLogEv::Open,    TLogEv::Opened, TLogEv::Command, TLogEv::Issue,
                            TLogEv::Echo,    TLogEv::Reply,  TLogEv::Timeout, TLogEv::Fault,
                            TLogEv::Discard, TLogEv::Close,  TLogEv::Lost,    TLogEv::Reconnected,
                            TLogEv::Dropped};

// ChooseSave recognises the CSV entry by the start of its text, so that entry must go on beginning
// with "CSV".
const QString Filters = QStringLiteral("Dialogue log (*.jsonl *.log);;CSV (*.csv);;All files (*)");

} // namespace

TDialogueWindow::TDialogueWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setWindowTitle(QStringLiteral("Dialogue"));
  FModel = MakeChild<TDialogueModel>(this, TDialogueModel::DefaultLimit);
  LinkFilter = MakeChild<QComboBox>(this);
  KindFilter = MakeChild<QComboBox>(this);
  PauseButton = MakeChild<QPushButton>(this, QStringLiteral("Pause"));
  ClearButton = MakeChild<QPushButton>(this, QStringLiteral("Clear"));
  SaveButton = MakeChild<QPushButton>(this, QStringLiteral("Save..."));
  OpenButton = MakeChild<QPushButton>(this, QStringLiteral("Open..."));
  Table = MakeChild<QTableView>(this);
  Status = MakeChild<QLabel>(this);
  FTimer = MakeChild<QTimer>(this);

  // The lists get their first entries before any signal is connected: the change of index this
  // causes must not run ApplyFilter.
  LinkFilter->addItem(QStringLiteral("All links"));
  KindFilter->addItem(QStringLiteral("All kinds"));
  // The kind travels as item data, so ApplyFilter does not depend on the order of Kinds.
  for (const TLogEv kind : Kinds)
    KindFilter->addItem(QString::fromLatin1(korlink::LogEvName(kind)), static_cast<int>(kind));
  PauseButton->setCheckable(true);

  Table->setModel(FModel);
  // Fixed row heights: the view never measures 100,000 rows.
  Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  Table->verticalHeader()->hide();
  Table->horizontalHeader()->setStretchLastSection(true);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setWordWrap(false);
  for (const auto& [column, width] : {std::pair{TDialogueModel::cTime, 90},
                                      {TDialogueModel::cLink, 220},
                                      {TDialogueModel::cEvent, 76},
                                      {TDialogueModel::cDir, 30},
                                      {TDialogueModel::cText, 160},
                                      {TDialogueModel::cHex, 200},
                                      {TDialogueModel::cLatency, 80}})
    Table->setColumnWidth(column, width);

  auto controls = std::make_unique<QHBoxLayout>();
  controls->addWidget(LinkFilter, 2);
  controls->addWidget(KindFilter, 1);
  controls->addWidget(PauseButton);
  controls->addWidget(ClearButton);
  controls->addWidget(SaveButton);
  controls->addWidget(OpenButton);
  auto* whole = MakeChild<QVBoxLayout>(this);
  whole->addLayout(controls.release()); // the outer layout owns it now
  whole->addWidget(Table, 1);
  whole->addWidget(Status);
  resize(980, 420);

  connect(FModel, &TDialogueModel::LinkSeen, LinkFilter,
          [this](const QString& name) { LinkFilter->addItem(name); });
  connect(LinkFilter, &QComboBox::currentIndexChanged, this,
          [this] { ReportErrors([this] { ApplyFilter(); }); });
  connect(KindFilter, &QComboBox::currentIndexChanged, this,
          [this] { ReportErrors([this] { ApplyFilter(); }); });
  connect(PauseButton, &QPushButton::toggled, this,
          [this](bool on) { ReportErrors([&] { SetPaused(on); }); });
  connect(ClearButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { Clear(); }); });
  connect(SaveButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { ChooseSave(); }); });
  connect(OpenButton, &QPushButton::clicked, this, [this] { ReportErrors([this] { ChooseOpen(); }); });
  QScrollBar* bar = Table->verticalScrollBar();
  // New rows raise the maximum but not the value, so this does not run for them and FFollow still
  // tells where the view stood before. Scrolling back to the end turns following on again.
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { FFollow = value == bar->maximum(); });
  // More rows, or a smaller view: the end moved away from a view that was there.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (FFollow)
      bar->setValue(maximum);
  });

  // Made before the timer starts, since every tick uses it. The window is not shown yet, hence the
  // slower interval.
  FTap = std::make_unique<korlink::TLogTap>(TDialogueModel::DefaultLimit);
  FTimer->setInterval(ClosedBatchMs);
  connect(FTimer, &QTimer::timeout, this, [this] { ReportErrors([this] { TakeRecords(); }); });
  FTimer->start();
}

TDialogueWindow::~TDialogueWindow()
{
  // The children outlive this part of the window: the table's scroll bar
  // changes its range while they go, and must not call back into it.
  for (QObject* child : findChildren<QObject*>())
    child->disconnect(this);
}

void TDialogueWindow::showEvent(QShowEvent* event)
{
  FTimer->setInterval(BatchMs);
  QWidget::showEvent(event);
  // While paused the held records stay aside until SetPaused(false).
  if (!FPaused)
    Append(TakeHeld());
}

void TDialogueWindow::hideEvent(QHideEvent* event)
{
  // Minimised (a hide the system sends) it goes on as it was; closed, it
  // gathers less often and keeps fewer.
  if (!event->spontaneous())
    FTimer->setInterval(ClosedBatchMs);
  QWidget::hideEvent(event);
}

void TDialogueWindow::TakeRecords()
{
  int64_t lost = 0;
  std::vector<TLogRecord> batch = FTap->Take(lost);
  if (lost > 0) {
    // Told in the view as the log file tells it.
    TLogRecord dropped;
    korlink::StampLogRecord(dropped);
    dropped.Ev = TLogEv::Dropped;
    dropped.Dropped = lost;
    batch.push_back(std::move(dropped));
  }
  // Being closed outranks being paused. If 20,000 records are held by a paused window that is then
  // closed, the next tick keeps the newest 5,000 and counts 15,000 as lost.
  if (!isVisible())
    Hold(std::move(batch), ClosedLimit);
  else if (FPaused)
    Hold(std::move(batch), TDialogueModel::DefaultLimit); // no more than the view would keep
  else
    Append(std::move(batch));
}

void TDialogueWindow::Hold(std::vector<TLogRecord> batch, std::size_t limit)
{
  for (TLogRecord& record : batch)
    FHeld.push_back(std::move(record));
  // With a limit of 5,000, 4,990 held and 30 new, the 20 oldest go and FHeldLost grows by 20. An
  // empty batch still applies the limit.
  if (FHeld.size() > limit) {
    const std::size_t excess = FHeld.size() - limit;
    FHeldLost += static_cast<int64_t>(excess);
    FHeld.erase(FHeld.begin(), FHeld.begin() + static_cast<long>(excess));
  }
}

std::vector<TLogRecord> TDialogueWindow::TakeHeld()
{
  std::vector<TLogRecord> batch;
  batch.reserve(FHeld.size() + 1);
  if (FHeldLost > 0) {
    // Where the lost ones were: just before the oldest kept.
    TLogRecord dropped;
    korlink::StampLogRecord(dropped);
    if (!FHeld.empty()) {
      // Borrows the time of the oldest record kept, so that times do not run backwards in the
      // view.
      dropped.WallUs = FHeld.front().WallUs;
      dropped.Ns = FHeld.front().Ns;
    }
    dropped.Ev = TLogEv::Dropped;
    // Reads the count and zeroes it in one step: a loss is told once.
    dropped.Dropped = std::exchange(FHeldLost, 0);
    batch.push_back(std::move(dropped));
  }
  for (TLogRecord& record : FHeld)
    batch.push_back(std::move(record));
  FHeld.clear();
  return batch;
}

void TDialogueWindow::Append(std::vector<TLogRecord> batch)
{
  // An idle tick stops here and leaves the status line alone, so a message from SaveTo or OpenFrom
  // stays until records arrive.
  if (batch.empty())
    return;
  FModel->Append(std::move(batch));
  if (FFollow)
    Table->scrollToBottom();
  // Counts the records held by the model, including those the filter hides.
  Status->setText(QStringLiteral("%1 records").arg(FModel->Records().size()));
}

void TDialogueWindow::SetPaused(bool paused)
{
  FPaused = paused;
  // For calls from code, such as OpenFrom. setChecked emits toggled, which enters SetPaused again;
  // by then the button agrees, so it goes no deeper. On release the inner call has already emptied
  // FHeld, and the outer Append finds nothing to do.
  if (PauseButton->isChecked() != paused)
    PauseButton->setChecked(paused);
  if (!paused)
    Append(TakeHeld());
}

void TDialogueWindow::Clear()
{
  // Held records go too, or releasing Pause would bring back records from before the clearing.
  FHeld.clear();
  FHeldLost = 0;
  FModel->Clear();
  Status->clear();
}

void TDialogueWindow::ApplyFilter()
{
  // Index 0 is "All links" and -1 means no selection; both give the empty name that lets every
  // link pass.
  const std::string link =
      LinkFilter->currentIndex() > 0 ? LinkFilter->currentText().toStdString() : std::string();
  std::optional<TLogEv> kind;
  if (KindFilter->currentIndex() > 0)
    kind = static_cast<TLogEv>(KindFilter->currentData().toInt());
  FModel->SetFilter(link, kind);
}

void TDialogueWindow::SaveTo(const QString& path)
{
  // Saves all the model's records whatever the filter shows; those held aside during a pause are
  // not among them.
  SaveDialogue(path, FModel->Records(), DialogueFormatFor(path));
  Status->setText(QStringLiteral("%1 records saved to %2").arg(FModel->Records().size()).arg(path));
}

void TDialogueWindow::OpenFrom(const QString& path)
{
  // Read before anything is changed: if this throws, the view, the held records and the pause
  // state stay as they were.
  TOpenedDialogue opened = OpenDialogue(path, TDialogueModel::DefaultLimit);
  // A saved log is read alone: live records wait until Pause is released.
  SetPaused(true);
  FHeld.clear();
  FHeldLost = 0;
  FModel->Clear();
  // Goes to the model directly, not through Append, since the status text is composed below.
  FModel->Append(std::move(opened.Records));
  QString status = QStringLiteral("%1 records from %2").arg(FModel->Records().size()).arg(path);
  if (opened.BadLines > 0)
    status += QStringLiteral("; %1 lines are no record (%2)").arg(opened.BadLines).arg(opened.FirstProblem);
  Status->setText(status);
}

void TDialogueWindow::ChooseSave()
{
  QString selected;
  const QString path =
      QFileDialog::getSaveFileName(this, QStringLiteral("Save dialogue"), {}, Filters, &selected);
  // An empty path means the dialog was cancelled.
  if (path.isEmpty())
    return;
  // The CSV filter with a name that does not say so still means CSV.
  SaveTo(selected.startsWith(QStringLiteral("CSV")) && DialogueFormatFor(path) != TDialogueFormat::Csv
             ? path + QStringLiteral(".csv")
             : path);
}

void TDialogueWindow::ChooseOpen()
{
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open dialogue log"), {}, Filters);
  if (!path.isEmpty())
    OpenFrom(path);
}
