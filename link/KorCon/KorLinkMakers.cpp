#include "KorCon/KorLinkMakers.h"

#include <map>
#include <mutex>
#include <utility>

#include "engine/KorLink.h"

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
  return TKorLink::Connect(spec, failure, openings);
}

} // namespace korlink
