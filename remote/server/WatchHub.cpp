/*
 * Fans log records out from the logging threads to per-watcher queues that readers drain with
 * Take. The hub's lock guards the watcher list and acting clients, and each watcher's own lock
 * guards its queue; Offer takes the hub's first, then the watcher's.
 */
#include "server/WatchHub.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/LogRecord.h"
#include "log/LogSwitch.h"

namespace korlink::remote {

std::deque<TWatchHub::TItem> TWatchHub::TWatcher::Take(int ms)
{
  std::unique_lock lock(FGuard);
  // A drop also ends the wait, and Take then returns an empty queue; Dropped tells that from a
  // timeout.
  FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !FItems.empty() || FDropped; });
  return std::exchange(FItems, {});
}

bool TWatchHub::TWatcher::Dropped()
{
  const std::lock_guard lock(FGuard);
  return FDropped;
}

TWatchHub::TWatchHub(std::size_t links) : FActing(links)
{
  // Attached last, once the members that Offer uses exist.
  LogAttach(this);
}

TWatchHub::~TWatchHub()
{
  LogDetach(this);
}

void TWatchHub::SetActing(int32_t index, const std::string& client)
{
  const std::lock_guard lock(FGuard);
  if (index >= 0 && static_cast<std::size_t>(index) < FActing.size())
    FActing[static_cast<std::size_t>(index)] = client;
}

std::shared_ptr<TWatchHub::TWatcher> TWatchHub::Subscribe(std::set<int32_t> links, std::function<void()> onDropped)
{
  auto watcher = std::make_shared<TWatcher>();
  watcher->FLinks = std::move(links);
  watcher->FOnDropped = std::move(onDropped);
  const std::lock_guard lock(FGuard);
  FWatchers.push_back(watcher);
  return watcher;
}

void TWatchHub::Unsubscribe(const std::shared_ptr<TWatcher>& watcher)
{
  // Offer holds this lock throughout, so after the return it no longer touches the watcher. For
  // the same reason, calling this from onDropped would deadlock.
  const std::lock_guard lock(FGuard);
  FWatchers.erase(std::remove(FWatchers.begin(), FWatchers.end(), watcher), FWatchers.end());
}

void TWatchHub::Offer(const TLogRecord& record)
{
  const std::lock_guard lock(FGuard);
  if (FWatchers.empty())
    return;
  // A record without a link gets -1 and no client.
  const int32_t link = record.Link.value_or(-1);
  std::string client;
  if (link >= 0 && static_cast<std::size_t>(link) < FActing.size())
    client = FActing[static_cast<std::size_t>(link)];
  std::string json = ToJsonLine(record);
  if (!json.empty() && json.back() == '\n')
    json.pop_back();
  for (const std::shared_ptr<TWatcher>& watcher : FWatchers) {
    if (!watcher->FLinks.empty() && watcher->FLinks.count(link) == 0)
      continue;
    const std::lock_guard watcherLock(watcher->FGuard);
    if (watcher->FDropped)
      continue;
    // With 1024 records waiting, the next one drops the watcher and discards them all.
    if (watcher->FItems.size() >= QueueLimit) {
      watcher->FDropped = true;
      watcher->FItems.clear();
      watcher->FOnDropped();
    } else {
      watcher->FItems.push_back({json, client});
    }
    watcher->FWake.notify_one();
  }
}

} // namespace korlink::remote
