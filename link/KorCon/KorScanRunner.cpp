/*
 * Worker threads share an ordered set of ready jobs, guarded by FGuard along with the outcomes and
 * the wait counts. A worker removes the lowest ready job, opens its link with the lock released,
 * then records the outcome, which can make followers ready and wakes both idle workers and Take.
 * The duplicate check sees only links already open, so it relies on After naming the earlier jobs
 * of the same folded name.
 */
#include "KorCon/KorScanRunner.h"

#include <algorithm>

#include "KorCon/IKorLink.h"
#include "KorCon/KorLinkMakers.h"
#include "KorSpec/KorLinkSpec.h"
#include "platform/Thread.h"

namespace korlink {

namespace {

// Opening a link needs little stack: the handshake's texts live on the heap.
constexpr std::size_t WorkerStackSize = 1024 * 1024;

} // namespace

class TScanRunner::TWorker : public TThread {
public:
  explicit TWorker(TScanRunner& runner) : TThread("kor-scan", WorkerStackSize), FRunner(runner) { Start(); }
  ~TWorker() override { WaitFor(); }

protected:
  void Execute() override { FRunner.Work(); }

private:
  TScanRunner& FRunner;
};

TScanRunner::TScanRunner(std::vector<TScanJob> jobs, std::size_t maxInFlight, TLinkOpenings* openings)
    : FJobs(std::move(jobs)), FOpenings(openings), FOutcomes(FJobs.size()), FEnded(FJobs.size(), false),
      FWaitingFor(FJobs.size(), 0), FFollowers(FJobs.size()), FNotStarted(FJobs.size())
{
  // Filled without the lock, so this must be complete before the first worker starts. With three
  // jobs where only job 2 waits, for job 0, FReady begins as {0, 1}.
  for (std::size_t job = 0; job < FJobs.size(); ++job) {
    FWaitingFor[job] = FJobs[job].After.size();
    for (const std::size_t earlier : FJobs[job].After)
      FFollowers[earlier].push_back(job);
    if (FWaitingFor[job] == 0)
      FReady.insert(job);
  }
  // A limit of 0 still gives one thread; 8 with three jobs gives three.
  const std::size_t threads = std::min(std::max<std::size_t>(maxInFlight, 1), FJobs.size());
  try {
    for (std::size_t i = 0; i < threads; ++i)
      FWorkers.push_back(std::make_unique<TWorker>(*this));
  } catch (...) {
    // The destructor does not run when a constructor throws; without this, joining the started
    // workers would wait while they went on taking jobs.
    Stop();
    throw;
  }
}

TScanRunner::~TScanRunner()
{
  Stop();
}

void TScanRunner::Stop()
{
  {
    std::lock_guard lock(FGuard);
    FStopping = true;
  }
  FChanged.notify_all();
  // Joins the threads, so FGuard must be free here: each worker needs it to finish.
  FWorkers.clear();
}

// Moves the outcome out, so take each index only once.
TScanOutcome TScanRunner::Take(std::size_t index)
{
  std::unique_lock lock(FGuard);
  FChanged.wait(lock, [&] { return FEnded[index]; });
  return std::move(FOutcomes[index]);
}

void TScanRunner::Work()
{
  std::unique_lock lock(FGuard);
  for (;;) {
    // Bounded: a job waited for ends once its link has opened or failed to.
    FChanged.wait(lock, [&] { return FStopping || !FReady.empty() || FNotStarted == 0; });
    if (FStopping || FReady.empty())
      return;
    const std::size_t job = *FReady.begin();
    FReady.erase(FReady.begin());
    --FNotStarted;

    TScanOutcome outcome;
    // Every earlier job of this name has ended, so the name is settled.
    if (const auto open = FOpenNames.find(FJobs[job].FoldedName); open != FOpenNames.end()) {
      outcome.SameAs = open->second;
    } else {
      // Unlocked so that links open in parallel; FJobs no longer changes.
      lock.unlock();
      outcome = Run(FJobs[job]);
      lock.lock();
      if (outcome.Link)
        FOpenNames.emplace(FJobs[job].FoldedName, job);
    }
    Finish(job, std::move(outcome));
  }
}

TScanOutcome TScanRunner::Run(const TScanJob& job)
{
  TScanOutcome outcome;
  try {
    const TKorLinkSpec spec(job.Line);
    outcome.Link = ConnectLink(spec, &outcome.Failure, FOpenings);
  } catch (...) {
    // Kept for whoever takes the outcome, as nothing on the worker thread handles it.
    outcome.Error = std::current_exception();
  }
  return outcome;
}

void TScanRunner::Finish(std::size_t index, TScanOutcome outcome)
{
  FOutcomes[index] = std::move(outcome);
  FEnded[index] = true;
  for (const std::size_t follower : FFollowers[index])
    if (--FWaitingFor[follower] == 0)
      FReady.insert(follower);
  FChanged.notify_all();
}

} // namespace korlink
