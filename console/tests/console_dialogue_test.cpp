// The Dialogue window: its bounded store and filter, live records of two
// links with filter, pause and clear, and a saved log that `korlink log`
// reads and the window opens again.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchTestSupport.h"
#include "ConsoleApplication.h"
#include "DialogueModel.h"
#include "DialogueWindow.h"
#include "KorCon/KorLinkApi.h"
#include "TestForm.h"
#include "log/LogSwitch.h"

using korlink::TLogEv;
using korlink::TLogRecord;

namespace {

const std::string FirstLink = "NIL:QM001003:SERIAL01:TALVENOR";
const std::string SecondLink = "NIL:QM001003:SERIAL02:TALVENOR";
constexpr int WaitMs = 5000;

TLogRecord Record(const std::string& name, TLogEv ev, int64_t count = 0)
{
  TLogRecord record;
  record.WallUs = 1'797'000'000'000'000 + count;
  record.Name = name;
  record.Ev = ev;
  record.Count = count;
  return record;
}

std::vector<int64_t> ShownCounts(const TDialogueModel& model)
{
  std::vector<int64_t> counts;
  for (int row = 0; row < model.rowCount(); ++row)
    counts.push_back(model.ShownRecord(row).Count);
  return counts;
}

// Replies to "?" of one link.
int RepliesOf(const TDialogueModel& model, const std::string& name)
{
  int replies = 0;
  for (const TLogRecord& record : model.Records())
    replies += record.Name == name && record.Ev == TLogEv::Reply &&
               record.Bytes.find("QM001003") != std::string::npos;
  return replies;
}

int ShownReplies(const TTestForm& form)
{
  return static_cast<int>(form.ReplyStrings->toPlainText().count(QStringLiteral(".QM001003.")));
}

} // namespace

Q_DECLARE_METATYPE(TLogRecord)

class TConsoleDialogueTest : public QObject {
  Q_OBJECT
public:
  explicit TConsoleDialogueTest(const benchtest::THome& home) : FHome(home) {}

private slots:
  void init();
  void cleanup();

  void storeKeepsTheNewestAndFilters();
  void faultsHaveTheirOwnColour_data();
  void faultsHaveTheirOwnColour();
  void showsBothLinksLiveAndFilters();
  void pauseHoldsRecordsAndClearEmpties();
  void savedLogIsReadByKorlinkLogAndOpensAgain();
  void followsTheNewestWhateverTheSize();
  void keepsWhatCameWhileClosed();
  void showsWhatCameBeforeItWasFirstOpened();

private:
  // Sends `command` to link `index` as the console's user does.
  void Send(int index, const QString& command);
  void WaitForReplies(int first, int second);

  const benchtest::THome& FHome;
  std::unique_ptr<benchtest::TDialogWatcher> FWatcher;
  std::unique_ptr<TTestForm> FForm;
  TDialogueWindow* FWindow = nullptr;
  // Replies of the links' handshakes, before a test sends anything.
  int FFirstBefore = 0;
  int FSecondBefore = 0;
};

void TConsoleDialogueTest::init()
{
  FWatcher = std::make_unique<benchtest::TDialogWatcher>();
  FForm = std::make_unique<TTestForm>();
  FForm->show();
  FForm->DialogueAction->trigger();
  FWindow = FForm->ShowDialogue();
  QVERIFY(FWindow->isVisible());
  FForm->FileName->setText(QStringLiteral("two.prb"));
  FForm->ProbeButtonClick();
  QCOMPARE(korlink::LinkAvailable(-1), 2);
  // The handshake's records were all made while the probe ran.
  FWindow->TakeRecords();
  FFirstBefore = RepliesOf(*FWindow->Model(), FirstLink);
  FSecondBefore = RepliesOf(*FWindow->Model(), SecondLink);
}

void TConsoleDialogueTest::cleanup()
{
  FForm.reset();
  korlink::LinkCloseAll();
  QVERIFY2(FWatcher->Dialogs.isEmpty(), qPrintable(FWatcher->Dialogs.join(QLatin1Char('\n'))));
  FWatcher.reset();
}

void TConsoleDialogueTest::Send(int index, const QString& command)
{
  FForm->SelectScope->setCurrentIndex(index);
  FForm->CommandString->setText(command);
  QTest::keyClick(FForm->CommandString, Qt::Key_Return);
}

void TConsoleDialogueTest::WaitForReplies(int first, int second)
{
  const TDialogueModel& model = *FWindow->Model();
  // The console's timer reads the replies; the window's own timer shows them.
  const bool came = QTest::qWaitFor(
      [&] {
        return RepliesOf(model, FirstLink) >= FFirstBefore + first &&
               RepliesOf(model, SecondLink) >= FSecondBefore + second;
      },
      WaitMs);
  if (!came)
    for (const TLogRecord& record : model.Records())
      qWarning("%s", korlink::ToJsonLine(record).c_str());
  QVERIFY2(came, "the replies were not shown in time");
}

void TConsoleDialogueTest::storeKeepsTheNewestAndFilters()
{
  TDialogueModel model(5);
  std::vector<TLogRecord> batch;
  for (int i = 0; i < 4; ++i)
    batch.push_back(Record(i % 2 == 0 ? "A" : "B", i % 2 == 0 ? TLogEv::Issue : TLogEv::Reply, i));
  model.Append(batch);
  model.SetFilter("A", std::nullopt);
  QCOMPARE(ShownCounts(model), (std::vector<int64_t>{0, 2}));
  batch.clear();
  for (int i = 4; i < 8; ++i)
    batch.push_back(Record(i % 2 == 0 ? "A" : "B", i % 2 == 0 ? TLogEv::Issue : TLogEv::Reply, i));
  model.Append(batch); // 8 records, 5 kept: 3 to 7
  QCOMPARE(model.Records().size(), std::size_t{5});
  QCOMPARE(model.Records().front().Count, 3);
  QCOMPARE(ShownCounts(model), (std::vector<int64_t>{4, 6}));
  model.SetFilter("", TLogEv::Reply);
  QCOMPARE(ShownCounts(model), (std::vector<int64_t>{3, 5, 7}));
  model.SetFilter("", std::nullopt);
  QCOMPARE(ShownCounts(model), (std::vector<int64_t>{3, 4, 5, 6, 7}));
  // A batch larger than the store keeps its newest records.
  batch.clear();
  for (int i = 10; i < 22; ++i)
    batch.push_back(Record("A", TLogEv::Issue, i));
  model.Append(batch);
  QCOMPARE(ShownCounts(model), (std::vector<int64_t>{17, 18, 19, 20, 21}));
  model.Clear();
  QCOMPARE(model.rowCount(), 0);
  QVERIFY(model.Records().empty());
}

void TConsoleDialogueTest::faultsHaveTheirOwnColour_data()
{
  QTest::addColumn<TLogRecord>("record");
  QTest::addColumn<bool>("fault");
  TLogRecord badEcho = Record("A", TLogEv::Echo);
  badEcho.Ok = false;
  TLogRecord goodEcho = Record("A", TLogEv::Echo);
  goodEcho.Ok = true;
  TLogRecord refused = Record("A", TLogEv::Close);
  refused.Error = "no answer within 101 ms";
  QTest::newRow("reply") << Record("A", TLogEv::Reply) << false;
  QTest::newRow("good echo") << goodEcho << false;
  QTest::newRow("close") << Record("A", TLogEv::Close) << false;
  QTest::newRow("timeout") << Record("A", TLogEv::Timeout) << true;
  QTest::newRow("fault") << Record("A", TLogEv::Fault) << true;
  QTest::newRow("wrong echo") << badEcho << true;
  QTest::newRow("discard") << Record("A", TLogEv::Discard) << true;
  QTest::newRow("dropped") << Record("", TLogEv::Dropped) << true;
  QTest::newRow("did not open") << refused << true;
}

void TConsoleDialogueTest::faultsHaveTheirOwnColour()
{
  QFETCH(TLogRecord, record);
  QFETCH(bool, fault);
  TDialogueModel model;
  model.Append({record});
  const QVariant colour = model.data(model.index(0, TDialogueModel::cEvent), Qt::ForegroundRole);
  QCOMPARE(colour.isValid(), fault);
}

void TConsoleDialogueTest::showsBothLinksLiveAndFilters()
{
  Send(0, QStringLiteral("?"));
  WaitForReplies(1, 0);
  Send(1, QStringLiteral("?"));
  WaitForReplies(1, 1);
  TDialogueModel& model = *FWindow->Model();
  // The row of the command's reply shows time, link, bytes as text and hex, and latency.
  int replyRow = -1;
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.ShownRecord(row).Ev == TLogEv::Reply)
      replyRow = row;
  QVERIFY(replyRow >= 0);
  const auto cell = [&](int column) {
    return model.data(model.index(replyRow, column), Qt::DisplayRole).toString();
  };
  QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$"))
              .match(cell(TDialogueModel::cTime))
              .hasMatch());
  QCOMPARE(cell(TDialogueModel::cLink), QStringLiteral("[1] ") + QString::fromStdString(SecondLink));
  QCOMPARE(cell(TDialogueModel::cText), QStringLiteral("\\x0dQM001003\\x0d"));
  QCOMPARE(cell(TDialogueModel::cHex), QStringLiteral("0d 51 4d 30 30 31 30 30 33 0d"));
  QVERIFY(cell(TDialogueModel::cLatency).endsWith(QStringLiteral(" ms")));

  // By link: the list offers each link seen.
  const int second = FWindow->LinkFilter->findText(QString::fromStdString(SecondLink));
  QVERIFY(second > 0);
  FWindow->LinkFilter->setCurrentIndex(second);
  QVERIFY(model.rowCount() > 0);
  for (int row = 0; row < model.rowCount(); ++row)
    QCOMPARE(model.ShownRecord(row).Name, SecondLink);
  // And by kind.
  FWindow->KindFilter->setCurrentIndex(FWindow->KindFilter->findText(QStringLiteral("reply")));
  const auto repliesOfSecond = [&] {
    int replies = 0;
    for (const TLogRecord& record : model.Records())
      replies += record.Name == SecondLink && record.Ev == TLogEv::Reply;
    return replies;
  };
  QCOMPARE(model.rowCount(), repliesOfSecond());
  for (int row = 0; row < model.rowCount(); ++row)
    QCOMPARE(model.ShownRecord(row).Ev, TLogEv::Reply);
  // New records pass the same filter as they come. The console reads the
  // replies of the chosen link only: each is read before the next is chosen.
  Send(0, QStringLiteral("?"));
  WaitForReplies(2, 1);
  Send(1, QStringLiteral("?"));
  WaitForReplies(2, 2);
  QCOMPARE(model.rowCount(), repliesOfSecond());
  FWindow->LinkFilter->setCurrentIndex(0);
  FWindow->KindFilter->setCurrentIndex(0);
  QCOMPARE(static_cast<std::size_t>(model.rowCount()), model.Records().size());
}

void TConsoleDialogueTest::pauseHoldsRecordsAndClearEmpties()
{
  Send(0, QStringLiteral("?"));
  WaitForReplies(1, 0);
  TDialogueModel& model = *FWindow->Model();
  QTest::mouseClick(FWindow->PauseButton, Qt::LeftButton);
  QVERIFY(FWindow->PauseButton->isChecked());
  const int rows = model.rowCount();
  Send(0, QStringLiteral("?"));
  // The reply reaches the console's own display, not the paused window.
  QTRY_COMPARE_WITH_TIMEOUT(ShownReplies(*FForm), 2, WaitMs);
  FWindow->TakeRecords();
  QCOMPARE(model.rowCount(), rows);
  QTest::mouseClick(FWindow->PauseButton, Qt::LeftButton);
  QCOMPARE(RepliesOf(model, FirstLink), FFirstBefore + 2);
  QTest::mouseClick(FWindow->ClearButton, Qt::LeftButton);
  QCOMPARE(model.rowCount(), 0);
  FFirstBefore = FSecondBefore = 0;
  Send(1, QStringLiteral("?"));
  WaitForReplies(0, 1);
  QCOMPARE(RepliesOf(model, FirstLink), 0);
}

void TConsoleDialogueTest::savedLogIsReadByKorlinkLogAndOpensAgain()
{
  Send(0, QStringLiteral("?"));
  WaitForReplies(1, 0);
  Send(1, QStringLiteral("XYZ")); // echoed, never answered
  QTRY_VERIFY_WITH_TIMEOUT(FWindow->Model()->Records().back().Ev == TLogEv::Echo, WaitMs);
  const int firstReplies = RepliesOf(*FWindow->Model(), FirstLink);
  const std::size_t held = FWindow->Model()->Records().size();
  const QString jsonl = FHome.Path() + QStringLiteral("/saved.jsonl");
  const QString csv = FHome.Path() + QStringLiteral("/saved.csv");
  FWindow->SaveTo(jsonl);
  FWindow->SaveTo(csv);

  // Started as the sim is, not by QProcess: Qt's child shares this process's
  // memory until it runs the program, which ThreadSanitizer takes for a fork
  // of a threaded process, refusing every thread started after it.
  const QString out = FHome.Path() + QStringLiteral("/korlink-log.out");
  const QString err = FHome.Path() + QStringLiteral("/korlink-log.err");
  {
    QFile outFile(out), errFile(err);
    QVERIFY(outFile.open(QIODevice::WriteOnly) && errFile.open(QIODevice::WriteOnly));
    korlink::test::TChildProcess korlink({KORLINK_PATH, "log", QFile::encodeName(jsonl).toStdString()},
                                         outFile.handle(), errFile.handle());
    QCOMPARE(korlink.Wait(), 0);
  }
  QFile outFile(out), errFile(err);
  QVERIFY(outFile.open(QIODevice::ReadOnly) && errFile.open(QIODevice::ReadOnly));
  QVERIFY2(errFile.readAll().isEmpty(), "every saved line is a record");
  const QStringList lines =
      QString::fromLocal8Bit(outFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QCOMPARE(static_cast<std::size_t>(lines.size()), held);
  QVERIFY(lines
              .filter(QStringLiteral("[0] ") + QString::fromStdString(FirstLink) +
                      QStringLiteral(" reply < \\x0dQM001003\\x0d"))
              .size() >= 1);
  QVERIFY(lines.filter(QStringLiteral(" command > XYZ")).size() == 1);

  QFile table(csv);
  QVERIFY(table.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = table.readAll().split('\n');
  QCOMPARE(rows.front(), QByteArray("time,link,name,event,dir,text,hex,bytes,ms,ok,code,error"));
  QCOMPARE(static_cast<std::size_t>(rows.size()),
           held + 2); // the header, and nothing after the last line end

  // A colleague's log, opened: the same records, and live ones wait.
  FWindow->Clear();
  FWindow->OpenFrom(jsonl);
  QVERIFY(FWindow->PauseButton->isChecked());
  QCOMPARE(FWindow->Model()->Records().size(), held);
  QCOMPARE(RepliesOf(*FWindow->Model(), FirstLink), firstReplies);
  // A line that is no record is passed over and told.
  QFile broken(jsonl);
  QVERIFY(broken.open(QIODevice::Append));
  broken.write("not a record\n");
  broken.close();
  FWindow->OpenFrom(jsonl);
  QCOMPARE(FWindow->Model()->Records().size(), held);
  QVERIFY(FWindow->Status->text().contains(QStringLiteral("1 lines are no record")));
}

void TConsoleDialogueTest::followsTheNewestWhateverTheSize()
{
  FWindow->resize(900, 500);
  QVERIFY(QTest::qWaitForWindowExposed(FWindow));
  QScrollBar* bar = FWindow->Table->verticalScrollBar();
  int64_t next = 0;
  const auto add = [&](int count) {
    for (int i = 0; i < count; ++i) {
      korlink::LogAdd(Record(FirstLink, TLogEv::Issue, ++next));
    }
    FWindow->TakeRecords();
  };
  // The newest row is in sight: the scroll bar is at its end.
  const auto atEnd = [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };
  add(300);
  QTRY_VERIFY_WITH_TIMEOUT(atEnd(), WaitMs);
  // Smaller, then larger: it goes on following.
  for (const QSize size : {QSize(700, 260), QSize(1000, 700), QSize(600, 220)}) {
    const int height = FWindow->Table->viewport()->height();
    FWindow->resize(size);
    QTRY_VERIFY_WITH_TIMEOUT(FWindow->Table->viewport()->height() != height, WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(atEnd(), WaitMs);
    add(50);
    QTRY_VERIFY_WITH_TIMEOUT(atEnd(), WaitMs);
    QVERIFY(FWindow->Following());
  }
  // Scrolled back by the user, it stays where the user is.
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int kept = bar->value();
  QVERIFY(kept < bar->maximum());
  QVERIFY(!FWindow->Following());
  add(50);
  FWindow->resize(700, 300);
  add(50);
  QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > kept + 50, WaitMs);
  QCOMPARE(bar->value(), kept);
  // Back at the end, it follows again.
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  add(50);
  QTRY_VERIFY_WITH_TIMEOUT(atEnd(), WaitMs);
}

void TConsoleDialogueTest::keepsWhatCameWhileClosed()
{
  // A reply while the window is closed is there when it opens again.
  FWindow->close();
  const std::size_t before = FWindow->Model()->Records().size();
  Send(0, QStringLiteral("?"));
  QTRY_COMPARE_WITH_TIMEOUT(ShownReplies(*FForm), 1, WaitMs);
  FWindow->TakeRecords();
  QCOMPARE(FWindow->Model()->Records().size(), before);
  FForm->ShowDialogue();
  QCOMPARE(RepliesOf(*FWindow->Model(), FirstLink), FFirstBefore + 1);

  // More than a closed window keeps: the newest stay, and the rest are told.
  FWindow->close();
  const auto extra = static_cast<int64_t>(TDialogueWindow::ClosedLimit) + 25;
  for (int64_t i = 0; i < extra; ++i)
    korlink::LogAdd(Record(SecondLink, TLogEv::Issue, i));
  FWindow->TakeRecords();
  FForm->ShowDialogue();
  const auto& records = FWindow->Model()->Records();
  QCOMPARE(records.back().Count, extra - 1);
  const auto dropped = std::find_if(records.begin(), records.end(),
                                    [](const TLogRecord& record) { return record.Ev == TLogEv::Dropped; });
  QVERIFY(dropped != records.end());
  const auto kept = std::count_if(dropped, records.end(), [](const TLogRecord& record) {
    return record.Name == SecondLink && record.Ev == TLogEv::Issue && record.Bytes.empty();
  });
  QCOMPARE(static_cast<std::size_t>(kept), TDialogueWindow::ClosedLimit);
  // Every record is accounted for: kept, or counted lost where they were.
  QCOMPARE(dropped->Dropped, extra - kept);
  QCOMPARE((dropped + 1)->Count, extra - kept);
}

void TConsoleDialogueTest::showsWhatCameBeforeItWasFirstOpened()
{
  // A console whose Dialogue window was never opened, and a probe with a line
  // that opens nothing.
  FForm.reset();
  FHome.Probe(QStringLiteral("bad.prb"),
              "NIL: :SERIAL01\nTTY:" + QFile::encodeName(FHome.Path()) + "/no-such-port\n");
  FForm = std::make_unique<TTestForm>();
  FForm->show();
  FForm->FileName->setText(QStringLiteral("bad.prb"));
  FForm->ProbeButtonClick();
  QCOMPARE(korlink::LinkAvailable(-1), 1);
  FWindow = FForm->ShowDialogue();
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        const auto& records = FWindow->Model()->Records();
        return std::any_of(records.begin(), records.end(), [](const TLogRecord& record) {
          return IsFaultRecord(record) && record.Name.find("no-such-port") != std::string::npos;
        });
      }(),
      WaitMs);
  QVERIFY(RepliesOf(*FWindow->Model(), FirstLink) > 0); // the handshake, from before too
}

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const benchtest::THome home;
  home.Probe(QStringLiteral("two.prb"), "NIL: :SERIAL01\nNIL: :SERIAL02\n");
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  TConsoleDialogueTest test(home);
  const int failures = QTest::qExec(&test, argc, argv);
  korlink::LinkDone();
  return failures;
}

#include "console_dialogue_test.moc"
