// Whether the console's Dialogue window keeps up with a busy link: the cost
// of adding one batch of records to a full window and painting it, and a
// NIL link doing 5,000 "?" round trips a second for two seconds while the
// window is open, with the longest the window's event loop went unserved.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DialogueModel.h"
#include "DialogueWindow.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "log/LogClock.h"
#include "log/LogSwitch.h"

namespace {

using namespace korlink;

constexpr int TripsPerSecond = 5000;
constexpr int RecordsPerTrip = 4; // command, issue, echo, reply

// The records of `trips` "?" round trips, as a NIL link makes them.
std::vector<TLogRecord> Trips(int trips)
{
  std::vector<TLogRecord> records;
  for (int i = 0; i < trips; ++i) {
    for (const TLogEv ev : {TLogEv::Command, TLogEv::Issue, TLogEv::Echo, TLogEv::Reply}) {
      TLogRecord record;
      StampLogRecord(record);
      record.Link = 0;
      record.Name = "NIL:QM001003:SIMULATE:TALVENOR";
      record.Ev = ev;
      SetLogBytes(record, ev == TLogEv::Reply || ev == TLogEv::Echo ? '<' : '>',
                  ev == TLogEv::Reply ? "\rQM001003\r" : "?", 4096);
      if (ev == TLogEv::Reply)
        record.Ms = 0.02;
      records.push_back(std::move(record));
    }
  }
  return records;
}

// One batch as the window's timer takes it: state.range(0) round trips' records
// into a window already at its bound of records, then painted.
void BM_DialogueBatch(benchmark::State& state)
{
  TDialogueWindow window;
  window.show();
  window.Model()->Append(Trips(static_cast<int>(TDialogueModel::DefaultLimit / RecordsPerTrip)));
  QCoreApplication::processEvents();
  const int trips = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (TLogRecord& record : Trips(trips))
      LogAdd(std::move(record));
    state.ResumeTiming();
    window.TakeRecords();
    window.repaint(); // the view as the user sees it, not only the model
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(trips * RecordsPerTrip),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["held"] = static_cast<double>(window.Model()->Records().size());
}
// 50 ms of 5,000 round trips a second (the window's batch), and four times that.
BENCHMARK(BM_DialogueBatch)
    ->Arg(TripsPerSecond / 20)
    ->Arg(TripsPerSecond / 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DialogueLiveNil(benchmark::State& state)
{
  std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  if (!link) {
    state.SkipWithError("the NIL link did not open");
    return;
  }
  constexpr int Seconds = 2;
  constexpr int Trips = TripsPerSecond * Seconds;
  for (auto _ : state) {
    TDialogueWindow window;
    window.show();
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::atomic<int64_t> tookNs{0};
    // Paced, so the link does what the goal names and no more.
    std::thread asker([&] {
      using clock = std::chrono::steady_clock;
      const auto start = clock::now();
      for (int i = 0; i < Trips; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / TripsPerSecond));
        link->Command("?", 0);
        if (link->Reply(10, 0).size() != 10)
          failed.fetch_add(1);
      }
      tookNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
      done = true;
    });
    // The event loop as the console runs it; a 5 ms timer measures how long
    // it went without serving events.
    QEventLoop loop;
    QTimer tick;
    QElapsedTimer since;
    int64_t longestGapNs = 0;
    since.start();
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longestGapNs = std::max<int64_t>(longestGapNs, since.nsecsElapsed());
      since.restart();
      if (done)
        loop.quit();
    });
    tick.start();
    QTimer::singleShot(Seconds * 5000, &loop, &QEventLoop::quit); // a bound, never reached when all is well
    loop.exec();
    asker.join();
    window.TakeRecords();
    int64_t lost = 0;
    std::size_t replies = 0;
    for (const TLogRecord& record : window.Model()->Records()) {
      lost += record.Ev == TLogEv::Dropped ? record.Dropped : 0;
      replies += record.Ev == TLogEv::Reply;
    }
    state.counters["trips/s"] = Trips / (static_cast<double>(tookNs.load()) / 1e9);
    state.counters["replies shown"] = static_cast<double>(replies);
    state.counters["records lost"] = static_cast<double>(lost);
    state.counters["failed trips"] = failed.load();
    state.counters["longest gap ms"] = static_cast<double>(longestGapNs) / 1e6;
  }
}
BENCHMARK(BM_DialogueLiveNil)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
