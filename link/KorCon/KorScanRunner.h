#pragma once
// Opens the links of several probe lines at the same time, on threads of its
// own, keeping the order ScanOrder gives: a line starts only once every line
// it waits for has ended. The scanning thread takes the outcomes in file
// order, so everything it tells and lists stays in file order.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korlink {

class IKorLink;
class TLinkOpenings;

struct TScanJob {
  // The probe line, a valid one.
  std::string Line;
  // Its link's name with letter case folded. A line whose name is already
  // open is a duplicate and is not opened; it must wait for every earlier
  // line of that name.
  std::string FoldedName;
  // The earlier jobs it waits for.
  std::vector<std::size_t> After;
};

struct TScanOutcome {
  std::unique_ptr<IKorLink> Link;    // the open link, or null
  std::optional<std::size_t> SameAs; // the job whose link is open under this name
  std::string Failure;               // why the link did not open
  std::exception_ptr Error;          // what opening threw
};

class TScanRunner {
public:
  // Starts min(maxInFlight, number of jobs) threads, each opening one line at
  // a time; throws when a thread cannot be started.
  // The links opening are listed in `openings`, when given.
  TScanRunner(std::vector<TScanJob> jobs, std::size_t maxInFlight, TLinkOpenings* openings = nullptr);
  // No job starts any more; waits for those opening, then closes every link
  // not taken.
  ~TScanRunner();
  TScanRunner(const TScanRunner&) = delete;
  TScanRunner& operator=(const TScanRunner&) = delete;

  // Waits until job `index` has ended and hands over its outcome. The wait is
  // bounded by the link opens it follows, each bounded by its time-outs.
  TScanOutcome Take(std::size_t index);

private:
  class TWorker;
  // A worker thread's body: opens ready jobs, lowest line first, until none
  // is left or the runner stops.
  void Work();
  TScanOutcome Run(const TScanJob& job);
  // Called with FGuard held.
  void Finish(std::size_t index, TScanOutcome outcome);
  void Stop();

  std::vector<TScanJob> FJobs;
  TLinkOpenings* const FOpenings;
  std::mutex FGuard;
  std::condition_variable FChanged;
  // Guarded by FGuard:
  std::vector<TScanOutcome> FOutcomes;
  std::vector<bool> FEnded;
  std::vector<std::size_t> FWaitingFor; // jobs each job still waits for
  std::vector<std::vector<std::size_t>> FFollowers;
  std::set<std::size_t> FReady;
  std::size_t FNotStarted = 0;
  std::map<std::string, std::size_t> FOpenNames; // folded name -> job whose link opened
  bool FStopping = false;
  // Last, so the threads go before anything they use.
  std::vector<std::unique_ptr<TWorker>> FWorkers;
};

} // namespace korlink
