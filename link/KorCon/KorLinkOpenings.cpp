/*
 * Lists each opening link for the lifetime of its entry, with one flag that passes an ending on to
 * links listed later.
 */
#include "KorCon/KorLinkOpenings.h"

#include "KorCon/IKorLink.h"

namespace korlink {

TLinkOpenings::TEntry::TEntry(TLinkOpenings* openings, IKorLink& link) : FOpenings(openings), FLink(link)
{
  if (FOpenings == nullptr)
    return;
  const std::lock_guard lock(FOpenings->FGuard);
  FOpenings->FLinks.insert(&FLink);
  // Tested under the insert's lock, so a concurrent EndAll either finds the link listed or has
  // already set the flag.
  if (FOpenings->FEnded)
    FLink.EndWaits();
}

TLinkOpenings::TEntry::~TEntry()
{
  if (FOpenings == nullptr)
    return;
  const std::lock_guard lock(FOpenings->FGuard);
  FOpenings->FLinks.erase(&FLink);
}

bool TLinkOpenings::TEntry::Ended() const
{
  if (FOpenings == nullptr)
    return false;
  const std::lock_guard lock(FOpenings->FGuard);
  return FOpenings->FEnded;
}

void TLinkOpenings::EndAll()
{
  const std::lock_guard lock(FGuard);
  FEnded = true;
  for (IKorLink* link : FLinks)
    link->EndWaits();
}

void TLinkOpenings::Reset()
{
  const std::lock_guard lock(FGuard);
  // Entries still listed answer false from Ended() after this, even those EndAll reached.
  FEnded = false;
}

} // namespace korlink
