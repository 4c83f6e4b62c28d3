#include "KorCon/KorLinkMakers.h"

#include <map>
#include <mutex>
#include <utility>

#include "KorCon/KorHealingLink.h"
#include "engine/KorLink.h"
#include "platform/SerialPort.h"

namespace korlink {

namespace {

struct TMakers {
  std::mutex Guard;
  std::map<TKorLinkKind, TLinkMaker> Kinds;
};

// Function-local, so that static initialisers elsewhere may register.
TMakers& Makers()
{
  static TMakers makers;
  return makers;
}

TLinkMaker MakerFor(TKorLinkKind kind)
{
  TMakers& makers = Makers();
  const std::lock_guard lock(makers.Guard);
  const auto found = makers.Kinds.find(kind);
  return found == makers.Kinds.end() ? TLinkMaker() : found->second;
}

// Whether the link of `spec` waits for its instrument to come back. Not for a
// line that skips the identity exchange: nothing would tell the instrument
// that comes back from another. Not for a pseudo-terminal named by number:
// the next program to make a pseudo-terminal gets that number, and a link
// waiting for it would open another program's terminal (a symbolic link to
// one, as a simulator makes, is a name of its own).
bool Heals(const TKorLinkSpec& spec)
{
  if ((spec.FKind != lkTTY && spec.FKind != lkUSB) || spec.FID == "-" || !Reconnecting())
    return false;
  return TSerialPort::DeviceName(spec.ShortText()).rfind("/dev/pts/", 0) != 0;
}

} // namespace

void RegisterLinkMaker(TKorLinkKind kind, TLinkMaker maker)
{
  TMakers& makers = Makers();
  const std::lock_guard lock(makers.Guard);
  makers.Kinds[kind] = std::move(maker);
}

std::unique_ptr<IKorLink> ConnectLink(const TKorLinkSpec& spec, std::string* failure, TLinkOpenings* openings)
{
  if (spec.FValid) {
    // Called outside the registry's lock: a maker opens a link, which takes time.
    if (const TLinkMaker maker = MakerFor(spec.FKind)) {
      std::string why;
      std::unique_ptr<IKorLink> link = maker(spec, why);
      if (!link && failure != nullptr)
        *failure = why.empty() ? "the link did not open" : why;
      return link;
    }
  }
  std::unique_ptr<TKorLink> link = TKorLink::Connect(spec, failure, openings);
  if (link && Heals(spec))
    return std::make_unique<TKorHealingLink>(spec, std::move(link),
                                             TSerialPort::DeviceName(spec.ShortText()));
  return link;
}

} // namespace korlink
