/*
 * Copies probe lines in order, replacing a valid REMOTE line that has no link name by one line per
 * name the registered lister returns. If there is no lister, or it fails or returns nothing, the
 * original line stays, with the reason in Failure.
 */
#include "KorCon/KorServerLines.h"

#include <exception>
#include <mutex>
#include <utility>

#include "KorSpec/KorLinkSpec.h"

namespace korlink {

namespace {

struct TListerSlot {
  std::mutex Guard;
  TServerLister Lister;
};

// Function-local, so that static initialisers elsewhere may register.
TListerSlot& Slot()
{
  static TListerSlot slot;
  return slot;
}

// Returns a copy, so the lister runs without the lock held and a slow server does not block
// registration.
TServerLister Lister()
{
  TListerSlot& slot = Slot();
  const std::lock_guard lock(slot.Guard);
  return slot.Lister;
}

} // namespace

void RegisterServerLister(TServerLister lister)
{
  TListerSlot& slot = Slot();
  const std::lock_guard lock(slot.Guard);
  slot.Lister = std::move(lister);
}

std::vector<TScanLine> ExpandServerLines(const std::vector<std::string>& lines, TKorLinkSpec& scratch)
{
  std::vector<TScanLine> expanded;
  expanded.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    scratch.Parse(lines[i]);
    // FValid is tested first because a failed parse can leave the kind of an earlier line.
    if (!scratch.FValid || scratch.FKind != lkREMOTE || !scratch.FRemoteName.empty()) {
      expanded.push_back({i, lines[i], {}});
      continue;
    }
    const TServerLister lister = Lister();
    if (!lister) {
      expanded.push_back({i, lines[i], "this program cannot reach remote links"});
      continue;
    }
    std::vector<std::string> names;
    try {
      names = lister(scratch);
    } catch (const std::exception& failure) {
      expanded.push_back({i, lines[i], failure.what()});
      continue;
    }
    if (names.empty())
      expanded.push_back({i, lines[i], "the server offers no link"});
    // Built from the parsed server, which drops blanks and comments: "REMOTE: HOST:04000 # x" with
    // name "USB:COM3" gives "REMOTE:HOST:4000/USB:COM3".
    const std::string server = "REMOTE:" + scratch.FRemoteServer + "/";
    for (const std::string& name : names)
      expanded.push_back({i, server + name, {}});
  }
  return expanded;
}

} // namespace korlink
