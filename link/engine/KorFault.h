#pragma once
// A fault a link met, as its code with words for a person beside it, and the
// bounded list a link keeps them in until somebody takes them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/KorError.h"

namespace korlink {

struct TKorFault {
  EKorLinkErrno Code = leOK;
  std::string Words; // what happened, without the code's name

  bool operator==(const TKorFault&) const = default;
};

// The one text form of a fault: "words (leName)". A fault relayed from
// elsewhere without a code (leOK) is its words alone.
std::string FaultText(const TKorFault& fault);
// The one text form of several: each FaultText, joined by "; ".
std::string FaultsText(const std::vector<TKorFault>& faults);

// Faults noted by any thread until taken. It holds the last Capacity; older
// ones are counted, and the count is told as one fault ahead of the rest.
class TKorFaultList {
public:
  static constexpr std::size_t Capacity = 16;

  void Note(TKorFault fault);
  // Every fault since the last call, oldest first; clears the list.
  std::vector<TKorFault> Take();

private:
  std::mutex FGuard;
  std::deque<TKorFault> FFaults;  // guarded by FGuard
  std::size_t FForgotten = 0;     // guarded by FGuard
  EKorLinkErrno FForgottenCode{}; // the code of the newest one forgotten
};

} // namespace korlink
