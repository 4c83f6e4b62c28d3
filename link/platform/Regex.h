#pragma once
// A small wrapper over PCRE2 (8-bit code units, no UTF): backtracking, greedy,
// optionally caseless patterns matched against byte strings that may hold any
// value, including NUL. Every match runs under match, depth and heap limits, so
// a hostile subject ends in ERegex instead of a runaway search or an exhausted
// stack. "\s" means space, tab, LF, CR and FF (no vertical tab), "\S" the
// other bytes, "\d" and "\w" ASCII digits and word characters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korlink {

class ERegex : public std::runtime_error {
public:
  using runtime_error::runtime_error;
};

class TRegexMatch {
public:
  TRegexMatch() = default;

  bool Matched() const { return FMatched; }
  // The text of group `index` (0 is the whole match). A group that took no part
  // in the match, an index out of range and every group after a failed match
  // read as "".
  std::string Group(int index) const;
  // The number of groups recorded, group 0 included (0 after a failed match).
  int GroupCount() const { return static_cast<int>(FGroups.size()); }

private:
  friend class TRegex;
  bool FMatched = false;
  std::vector<std::string> FGroups;
};

class TRegex {
public:
  // Throws ERegex with PCRE2's message (and the offset) when the pattern does
  // not compile.
  TRegex(std::string_view pattern, bool caseless);
  ~TRegex();
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // Unanchored search from the first byte of `subject` on; the first position
  // at which the pattern matches wins. Throws ERegex when a match, depth, heap
  // or JIT-stack limit is hit. Safe to call on one object from several threads.
  TRegexMatch Search(std::string_view subject) const;

  const std::string& Source() const { return FSource; }
  // The number of capture groups in the pattern, group 0 not counted.
  int CaptureCount() const;

  // Limits applied to every search.
  static constexpr uint32_t MatchLimit = 10'000'000;
  static constexpr uint32_t DepthLimit = 1'000'000;
  static constexpr uint32_t HeapLimitKiB = 64 * 1024;

private:
  struct TImpl;
  std::string FSource;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace korlink
