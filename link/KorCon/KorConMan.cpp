#include "KorCon/KorConMan.h"

#include <stdexcept>

#include "KorCon/IKorLink.h"
#include "KorCon/KorLinkMakers.h"
#include "KorSpec/KorLinkSpec.h"
#include "platform/AsciiCase.h"

namespace korlink {

TKorConMan::TKorConMan() : FSpec(std::make_unique<TKorLinkSpec>()) {}

TKorConMan::~TKorConMan()
{
  CloseAll();
}

void TKorConMan::CheckIndex(int32_t index) const
{
  if (index < 0 || index >= Count())
    throw std::out_of_range("Link index " + std::to_string(index) + " out of bounds (" +
                            std::to_string(Count()) + " links open)");
}

IKorLink& TKorConMan::GetLink(int32_t index) const
{
  CheckIndex(index);
  return *FLinks[static_cast<size_t>(index)].Link;
}

const std::string& TKorConMan::GetName(int32_t index) const
{
  CheckIndex(index);
  return FLinks[static_cast<size_t>(index)].Name;
}

int32_t TKorConMan::IndexOfLine(const std::string& line)
{
  FSpec->Parse(line);
  return IndexOfName(FSpec->FullText());
}

int32_t TKorConMan::IndexOfName(const std::string& name) const
{
  if (name.empty())
    return -1;
  for (size_t i = 0; i < FLinks.size(); ++i)
    if (SameTextAscii(FLinks[i].Name, name))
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
  std::unique_ptr<IKorLink> link = ConnectLink(*FSpec);
  if (!link)
    return -1;
  return Append(std::move(link));
}

int32_t TKorConMan::Append(std::unique_ptr<IKorLink> link)
{
  std::string name = link->Name();
  link->SetLogIndex(Count());
  FLinks.push_back(TEntry{std::move(name), std::move(link)});
  return Count() - 1;
}

void TKorConMan::CloseAll()
{
  while (!FLinks.empty()) {
    // Unlist first, so the list never holds a link being destroyed.
    std::unique_ptr<IKorLink> link = std::move(FLinks.front().Link);
    FLinks.erase(FLinks.begin());
    link.reset();
  }
}

} // namespace korlink
