#pragma once
// The links being opened, so that ending the library's use (LinkDone) ends
// the waits of their handshakes as it ends those of listed links, and an
// interrupted program does not wait out a silent line's time-outs.
#include <mutex>
#include <set>

namespace korlink {

class IKorLink;

class TLinkOpenings {
public:
  // Listed while it opens. A link listed after EndAll ends its waits at once.
  class TEntry {
  public:
    TEntry(TLinkOpenings* openings, IKorLink& link);
    ~TEntry();
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;
    // Its waits were ended: whatever the opening gave, the link is not kept.
    bool Ended() const;

  private:
    TLinkOpenings* FOpenings;
    IKorLink& FLink;
  };

  // Every link opening now, and every one listed until Reset, ends its waits.
  void EndAll();
  // Links open as usual again.
  void Reset();

private:
  // Held while a listed link's EndWaits runs, so that the link is not freed
  // under it; the link's own locks are taken after this one, never before.
  mutable std::mutex FGuard;
  std::set<IKorLink*> FLinks;
  bool FEnded = false;
};

} // namespace korlink
