/*
 * Holds records between the links calling Offer and a reader calling Take, which empties the queue
 * and the loss count together under one lock.
 */
#include "log/LogTap.h"

#include <utility>

#include "log/LogSwitch.h"

namespace korlink {

TLogTap::TLogTap(std::size_t capacity) : FCapacity(capacity)
{
  LogAttach(this);
}

TLogTap::~TLogTap()
{
  // Runs before the members are destroyed, while a link may still be inside Offer using them.
  LogDetach(this);
}

void TLogTap::Offer(const TLogRecord& record)
{
  std::lock_guard lock(FGuard);
  if (FQueue.size() >= FCapacity) {
    ++FLost;
    return;
  }
  FQueue.push_back(record);
}

std::vector<TLogRecord> TLogTap::Take(int64_t& lost)
{
  std::vector<TLogRecord> taken;
  std::lock_guard lock(FGuard);
  taken.swap(FQueue);
  lost = std::exchange(FLost, 0);
  return taken;
}

} // namespace korlink
