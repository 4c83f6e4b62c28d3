#pragma once
// The connection manager: owns every open link of the process and knows each
// by its name, the canonical text of the probe line that opened it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korlink {

class IKorLink;
class TKorLinkSpec;

class TKorConMan {
public:
  struct TEntry {
    std::string Name;
    std::unique_ptr<IKorLink> Link;
  };

  TKorConMan();
  virtual ~TKorConMan();
  TKorConMan(const TKorConMan&) = delete;
  TKorConMan& operator=(const TKorConMan&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FLinks.size()); }
  // The link of entry `index`; std::out_of_range outside 0 to Count - 1.
  IKorLink& GetLink(int32_t index) const;
  // The name the link of entry `index` is listed under; same range rule.
  const std::string& GetName(int32_t index) const;
  // Index of the open link that `line` describes (names compared without
  // regard to ASCII letter case), or -1.
  int32_t IndexOfLine(const std::string& line);
  // Index of the open link listed under `name`, ignoring ASCII letter case;
  // -1 when none is or the name is empty.
  int32_t IndexOfName(const std::string& name) const;
  // Opens a link for `line` and appends it: the new index, or -1 when the line
  // is empty, not a valid specification, already open, or does not open.
  int32_t AddLink(const std::string& line);
  // Removes and destroys every link, in the order they were opened.
  void CloseAll();
  // Lists an open link under its name; its index.
  int32_t Append(std::unique_ptr<IKorLink> link);

  // Declared before FSpec so that the scratch specification goes first.
  std::vector<TEntry> FLinks;
  // Scratch specification every probe line is parsed into in turn.
  std::unique_ptr<TKorLinkSpec> FSpec;

private:
  void CheckIndex(int32_t index) const;
};

} // namespace korlink
