/*
 * Keeps the process's open links in a list of slots and hands them to callers by index. A link is
 * opened and given its ready hook with no lock held, and only then is it listed under FSlotGuard,
 * so a slow handshake holds up no other call. Callers take a shared pointer out of the slot and
 * use the link after the lock is released. Closing one link empties its slot but keeps the index;
 * CloseAll alone removes slots.
 */
#include "KorCon/KorConMan.h"

#include <stdexcept>

#include "KorCon/IKorLink.h"
#include "KorCon/KorLinkMakers.h"
#include "KorCon/KorLinkReady.h"
#include "KorSpec/KorLinkSpec.h"
#include "KorSpec/KorLinkSpecExplain.h"
#include "platform/AsciiCase.h"

namespace korlink {

TKorConMan::TKorConMan() : FSpec(std::make_unique<TKorLinkSpec>()) {}

TKorConMan::~TKorConMan()
{
  CloseAll();
}

// The reference points into FLinks, which an append or erase may move, so it is good only while
// the caller holds FSlotGuard.
const TKorConMan::TEntry& TKorConMan::Slot(int32_t index) const
{
  // The sign is tested before the cast, which would turn -1 into a huge size_t.
  if (index < 0 || static_cast<size_t>(index) >= FLinks.size())
    throw std::out_of_range("Link index " + std::to_string(index) + " out of bounds (" +
                            std::to_string(FLinks.size()) + " links open)");
  return FLinks[static_cast<size_t>(index)];
}

int32_t TKorConMan::Count() const
{
  const std::lock_guard guard(FSlotGuard);
  return static_cast<int32_t>(FLinks.size());
}

std::shared_ptr<IKorLink> TKorConMan::Use(int32_t index) const
{
  const std::lock_guard guard(FSlotGuard);
  const TEntry& entry = Slot(index);
  if (!entry.Link)
    throw EKorLinkClosed("link " + std::to_string(index) + " (" + entry.Name +
                         ") is closed; its index stays taken until every link is closed");
  return entry.Link;
}

TKorConMan::TInUse TKorConMan::UseWithReady(int32_t index) const
{
  const std::lock_guard guard(FSlotGuard);
  const TEntry& entry = Slot(index);
  if (!entry.Link)
    throw EKorLinkClosed("link " + std::to_string(index) + " (" + entry.Name +
                         ") is closed; its index stays taken until every link is closed");
  return TInUse{entry.Link, entry.Ready};
}

IKorLink& TKorConMan::GetLink(int32_t index) const
{
  // The share from Use ends with this statement; after that only the slot's own share keeps the
  // link alive.
  return *Use(index);
}

bool TKorConMan::IsOpen(int32_t index) const
{
  const std::lock_guard guard(FSlotGuard);
  return Slot(index).Link != nullptr;
}

std::string TKorConMan::GetName(int32_t index) const
{
  const std::lock_guard guard(FSlotGuard);
  return Slot(index).Name;
}

int32_t TKorConMan::IndexOfLine(const std::string& line)
{
  // Overwrites the shared FSpec without a lock, so two threads must not be in here or in AddLink
  // at once.
  FSpec->Parse(line);
  return IndexOfName(FSpec->FullText());
}

int32_t TKorConMan::IndexOfName(const std::string& name) const
{
  const std::lock_guard guard(FSlotGuard);
  return IndexOfNameLocked(name);
}

int32_t TKorConMan::IndexOfNameLocked(const std::string& name) const
{
  if (name.empty())
    return -1;
  // A closed link's name is free: the line may open again, in a new slot.
  for (size_t i = 0; i < FLinks.size(); ++i)
    if (FLinks[i].Link && SameTextAscii(FLinks[i].Name, name))
      return static_cast<int32_t>(i);
  return -1;
}

int32_t TKorConMan::AddLink(const std::string& line)
{
  if (line.empty())
    return -1;
  if (IndexOfLine(line) >= 0)
    return -1;
  // IndexOfLine left the line parsed in FSpec; an empty text means not valid.
  if (FSpec->FullText().empty())
    return -1;
  std::unique_ptr<IKorLink> link = ConnectLink(*FSpec, nullptr, FOpenings);
  if (!link)
    return -1;
  return Append(std::move(link));
}

int32_t TKorConMan::OpenLine(const std::string& line)
{
  // A specification of its own: the scratch one belongs to scans.
  TKorLinkSpec spec;
  if (const TProbeLineVerdict verdict = JudgeProbeLine(spec, line); verdict.Kind != plValid)
    throw std::invalid_argument("not a probe line of a link (" + verdict.Reason + ")");
  const std::string name = spec.FullText();
  const auto refuseOpen = [&name](int32_t open) {
    throw std::runtime_error(name + " is open already, as link " + std::to_string(open));
  };
  if (const int32_t open = IndexOfName(name); open >= 0)
    refuseOpen(open);
  std::string failure;
  std::unique_ptr<IKorLink> link = ConnectLink(spec, &failure, FOpenings);
  if (!link)
    throw std::runtime_error(failure.empty() ? std::string("does not open") : failure);
  // Done before locking because MakeReady calls into the link.
  std::shared_ptr<TLinkReady> ready = MakeReady(*link);
  std::unique_lock guard(FSlotGuard);
  // Another thread may have opened the same line meanwhile.
  if (const int32_t open = IndexOfNameLocked(name); open >= 0) {
    // The throw alone would unlock only after the new link was destroyed or while unwinding;
    // unlocking first keeps that teardown from blocking calls on other links.
    guard.unlock();
    link.reset();
    refuseOpen(open);
  }
  return AppendLocked(std::move(link), std::move(ready));
}

std::shared_ptr<TLinkReady> TKorConMan::MakeReady(IKorLink& link)
{
  auto ready = std::make_shared<TLinkReady>();
  // The hook holds its own share of the descriptor, so a link still in use by a call can raise it
  // after the slot is gone.
  link.SetReadyHook([ready] { ready->Raise(); });
  // What came before the hook was set raised nothing.
  ready->Settle([&link] { return link.Broken() || link.Available() > 0; });
  return ready;
}

// Does not compare names: the caller must have made sure the link is not listed yet.
int32_t TKorConMan::Append(std::unique_ptr<IKorLink> link)
{
  std::shared_ptr<TLinkReady> ready = MakeReady(*link);
  const std::lock_guard guard(FSlotGuard);
  return AppendLocked(std::move(link), std::move(ready));
}

int32_t TKorConMan::AppendLocked(std::unique_ptr<IKorLink> link, std::shared_ptr<TLinkReady> ready)
{
  std::string name = link->Name();
  // Closed slots count too: with links 0 and 1 listed and 0 closed, the next index is 2.
  const auto index = static_cast<int32_t>(FLinks.size());
  link->SetLogIndex(index);
  FLinks.push_back(TEntry{std::move(name), std::shared_ptr<IKorLink>(std::move(link)), std::move(ready)});
  return index;
}

std::shared_ptr<IKorLink> TKorConMan::TakeOut(int32_t index)
{
  const std::lock_guard guard(FSlotGuard);
  // Called only for its range check, since it returns a const entry.
  Slot(index);
  TEntry& entry = FLinks[static_cast<size_t>(index)];
  if (entry.Link)
    entry.Ready->Close();
  // Moving out leaves the slot's pointer null, which marks it closed; the name stays for error
  // messages. A second call returns null.
  return std::move(entry.Link);
}

std::vector<std::shared_ptr<IKorLink>> TKorConMan::OpenLinks() const
{
  const std::lock_guard guard(FSlotGuard);
  std::vector<std::shared_ptr<IKorLink>> links;
  for (const TEntry& entry : FLinks)
    if (entry.Link)
      links.push_back(entry.Link);
  return links;
}

void TKorConMan::CloseAll()
{
  for (;;) {
    std::shared_ptr<IKorLink> link;
    {
      const std::lock_guard guard(FSlotGuard);
      if (FLinks.empty())
        return;
      // Unlist first, so the list never holds a link being destroyed.
      link = std::move(FLinks.front().Link);
      // Whoever waits on the descriptor wakes before it goes.
      FLinks.front().Ready->Close();
      // The remaining slots shift down, link 1 becoming link 0, so no caller may rely on an index
      // while this loop runs.
      FLinks.erase(FLinks.begin());
    }
    // Runs outside the lock; if a call still holds a share, the link is destroyed when that call
    // lets go.
    link.reset();
  }
}

} // namespace korlink
