#include "engine/KorReconnect.h"

namespace korlink {

TKorReconnect::TKorReconnect(TPortTarget target, TKorKnownInstrument lost, TReopen reopen)
    : FWatch(std::move(target)), FLost(std::move(lost)), FReopen(std::move(reopen))
{
}

TKorReconnect::TOutcome TKorReconnect::Run(int wakeFd, std::string& words)
{
  int failedTries = 0;
  for (;;) {
    std::string path;
    // After failed tries, the port as it is has been tried: the next try
    // waits for a change, or for the next retry while retries remain.
    const bool afterChange = failedTries > 0;
    const int timeoutMs =
        failedTries > 0 && failedTries <= RetryCount ? FirstRetryMs << (failedTries - 1) : -1;
    TPortWatch::TResult result = FWatch.WaitFor(wakeFd, path, timeoutMs, afterChange);
    if (result == TPortWatch::TResult::TimedOut)
      result = FWatch.WaitFor(wakeFd, path, 0, false); // the retry: is it still there?
    switch (result) {
    case TPortWatch::TResult::Woken: words.clear(); return TOutcome::Stopped;
    case TPortWatch::TResult::Failed:
      words = "the port cannot be watched for its return";
      return TOutcome::Failed;
    case TPortWatch::TResult::TimedOut: ++failedTries; continue; // still away
    case TPortWatch::TResult::Back: break;
    }
    TKorKnownInstrument reached;
    std::string why;
    if (!FReopen(path, reached, why)) {
      ++failedTries;
      continue;
    }
    words = ReturnedAsAnother(FLost, reached);
    if (!words.empty())
      return TOutcome::Another;
    words = "reconnected";
    return TOutcome::Reconnected;
  }
}

} // namespace korlink
