/*
 * Counts running calls in total and by caller under one lock; a slot takes its place when
 * constructed and gives it back when destroyed.
 */
#include "server/CallQuota.h"

#include <utility>

namespace korlink::remote {

TCallQuota::TSlot::TSlot(TCallQuota& quota, std::string caller)
    : FQuota(quota), FCaller(std::move(caller)), FTaken(quota.Take(FCaller))
{
}

TCallQuota::TSlot::~TSlot()
{
  if (FTaken)
    FQuota.Give(FCaller);
}

bool TCallQuota::Take(const std::string& caller)
{
  const std::lock_guard lock(FGuard);
  std::size_t& mine = FByCaller[caller];
  if (FRunning >= FTotal || mine >= FPerCaller) {
    // The lookup above inserted a zero count for a new caller; a refusal removes it, so refused
    // callers leave no entries behind.
    if (mine == 0)
      FByCaller.erase(caller);
    return false;
  }
  ++mine;
  ++FRunning;
  return true;
}

void TCallQuota::Give(const std::string& caller)
{
  const std::lock_guard lock(FGuard);
  --FRunning;
  if (const auto found = FByCaller.find(caller); found != FByCaller.end() && --found->second == 0)
    FByCaller.erase(found);
}

} // namespace korlink::remote
