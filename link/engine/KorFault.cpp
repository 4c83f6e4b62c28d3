/*
 * Words faults for people and keeps recent ones under one lock until Take empties the list.
 */
#include "engine/KorFault.h"

#include <utility>

namespace korlink {

std::string FaultText(const TKorFault& fault)
{
  if (fault.Code == leOK)
    return fault.Words;
  return fault.Words + " (" + std::string(ErrnoName(fault.Code)) + ")";
}

std::string FaultsText(const std::vector<TKorFault>& faults)
{
  std::string text;
  for (const TKorFault& fault : faults) {
    if (!text.empty())
      text += "; ";
    text += FaultText(fault);
  }
  return text;
}

void TKorFaultList::Note(TKorFault fault)
{
  const std::lock_guard lock(FGuard);
  // A 17th fault pushes out the first, whose code is kept and counted, so the deque stays at 16.
  if (FFaults.size() == Capacity) {
    FForgottenCode = FFaults.front().Code;
    FFaults.pop_front();
    ++FForgotten;
  }
  FFaults.push_back(std::move(fault));
}

std::vector<TKorFault> TKorFaultList::Take()
{
  const std::lock_guard lock(FGuard);
  std::vector<TKorFault> taken;
  taken.reserve(FFaults.size() + 1);
  if (FForgotten > 0)
    taken.push_back({FForgottenCode, std::to_string(FForgotten) + " earlier faults not kept"});
  for (TKorFault& fault : FFaults)
    taken.push_back(std::move(fault));
  FFaults.clear();
  // FForgottenCode may stay: it is read only above a zero count, and Note sets it again before
  // counting.
  FForgotten = 0;
  return taken;
}

} // namespace korlink
