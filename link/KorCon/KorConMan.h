#pragma once
// The connection manager: owns every open link of the process and knows each
// by its name, the canonical text of the probe line that opened it.
//
// A link keeps its index for as long as the manager lives: closing one link
// leaves its slot reserved (calls on it fail with EKorLinkClosed) until
// CloseAll, so an index held by a caller on another thread never comes to
// mean another link. The slots are guarded by FSlotGuard alone, held only
// while a slot is read or changed, never across a call into a link: a link
// opens, closes and is used while calls on other links go on.
//
// Each slot has an event descriptor (KorLinkReady.h) that lives as long as
// the slot: a caller waiting on it when its link closes is woken, and the
// descriptor is never closed under it while its index still means the slot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korlink {

class TLinkOpenings;

class IKorLink;
class TKorLinkSpec;
class TLinkReady;

// A call on a link that was closed by itself; its index stays taken.
class EKorLinkClosed : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

class TKorConMan {
public:
  struct TEntry {
    std::string Name;
    // Shared with the calls running on it, so that closing the link frees it
    // once they have ended; null once the link was closed.
    std::shared_ptr<IKorLink> Link;
    // The slot's event descriptor; the link's ready hook shares it.
    std::shared_ptr<TLinkReady> Ready;
  };
  // A link in use by a call, with its slot's event descriptor.
  struct TInUse {
    std::shared_ptr<IKorLink> Link;
    std::shared_ptr<TLinkReady> Ready;
  };

  TKorConMan();
  virtual ~TKorConMan();
  TKorConMan(const TKorConMan&) = delete;
  TKorConMan& operator=(const TKorConMan&) = delete;

  // The number of slots, closed ones included.
  int32_t Count() const;
  // The link of entry `index`; std::out_of_range outside 0 to Count - 1,
  // EKorLinkClosed for a link closed by itself. For a caller that closes no
  // link meanwhile; calls that may run beside LinkClose take Use.
  IKorLink& GetLink(int32_t index) const;
  // As GetLink, shared: the link stays whole until the caller lets go, even
  // when another thread closes it meanwhile.
  std::shared_ptr<IKorLink> Use(int32_t index) const;
  // As Use, with the slot's event descriptor.
  TInUse UseWithReady(int32_t index) const;
  // False for a slot whose link was closed by itself.
  bool IsOpen(int32_t index) const;
  // The name the link of entry `index` is listed under; same range rule.
  std::string GetName(int32_t index) const;
  // Index of the open link that `line` describes (names compared without
  // regard to ASCII letter case), or -1.
  int32_t IndexOfLine(const std::string& line);
  // Index of the open link listed under `name`, ignoring ASCII letter case;
  // -1 when none is or the name is empty.
  int32_t IndexOfName(const std::string& name) const;
  // Opens a link for `line` and appends it: the new index, or -1 when the line
  // is empty, not a valid specification, already open, or does not open.
  int32_t AddLink(const std::string& line);
  // Opens a link for one probe line while others are open and appends it: its
  // index. std::invalid_argument for a line that names no link,
  // std::runtime_error with the reason for one already open or that does not
  // open ("no such port"). Takes no lock while the link opens.
  int32_t OpenLine(const std::string& line);
  // Takes link `index` out of its slot, which stays reserved, and returns it
  // so that the caller ends its waits and frees it; null when it was closed
  // already. std::out_of_range outside 0 to Count - 1.
  std::shared_ptr<IKorLink> TakeOut(int32_t index);
  // Every open link, for ending their waits before the list is closed.
  std::vector<std::shared_ptr<IKorLink>> OpenLinks() const;
  // Removes and destroys every link, in the order they were opened, and
  // frees every slot.
  void CloseAll();
  // Lists an open link under its name; its index.
  int32_t Append(std::unique_ptr<IKorLink> link);

  // Declared before FSpec so that the scratch specification goes first.
  std::vector<TEntry> FLinks;
  // Scratch specification every probe line is parsed into in turn.
  std::unique_ptr<TKorLinkSpec> FSpec;
  // Where the links this manager opens are listed while they open, so that
  // another thread may end their handshakes; may be null.
  TLinkOpenings* FOpenings = nullptr;

private:
  // Called with FSlotGuard held.
  const TEntry& Slot(int32_t index) const;
  int32_t IndexOfNameLocked(const std::string& name) const;
  int32_t AppendLocked(std::unique_ptr<IKorLink> link, std::shared_ptr<TLinkReady> ready);
  // A new event descriptor for `link`, its ready hook set, raised when the
  // link has something already. Takes no lock.
  static std::shared_ptr<TLinkReady> MakeReady(IKorLink& link);

  mutable std::mutex FSlotGuard;
};

} // namespace korlink
