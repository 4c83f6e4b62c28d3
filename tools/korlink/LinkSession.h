#pragma once
// What scan, send and shell share: the probe file read and scanned as the
// library does it, with progress on a terminal, a link chosen by index or
// name, one command exchanged with a link, and the two reply forms.
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "KorCon/KorConManFile.h"

namespace korlink::cli {

// Options of the commands that open links.
struct TLinkOptions {
  std::string Probe = "korvane.prb";
  int32_t Limit = 100;
  std::string Link = "0";
  int32_t Layer = 0;
  bool Hex = false;
  int32_t TimeoutMs = 200;
};

void AddProbeOption(CLI::App& command, TLinkOptions& options);
// --link, --layer, --hex and --timeout.
void AddExchangeOptions(CLI::App& command, TLinkOptions& options);

class TLinkSession {
public:
  // Loads the probe file `probe` from the library's search path (never the
  // working directory), or the default lines when it is not found.
  explicit TLinkSession(const std::string& probe);

  // Opens links until `limit` are open; progress goes to stderr when that is
  // a terminal. Throws ECommandFailed(1) when nothing opened.
  int32_t Scan(int32_t limit);
  // The index of the open link `link` names: a decimal index, or a name or
  // probe line compared without regard to letter case.
  int32_t Resolve(const std::string& link);
  // Sends `command` on link `index` and returns the reply bytes that arrive
  // until the link has been quiet for `timeoutMs`.
  std::string Exchange(int32_t index, const std::string& command, int32_t layer, int32_t timeoutMs);

  // Where the lines came from, for messages.
  std::string Source() const;
  TKorConManFile& Manager() { return FManager; }

private:
  TKorConManFile FManager;
  bool FFromFile = false;
};

// The link a --link value selects when only that many links need opening:
// index + 1 for an index, every line for a name.
int32_t ScanLimitFor(const std::string& link, int32_t limit);

// Reply forms: bytes below 0x30 as "." and the rest unchanged; or two
// upper-case hex digits and "," per byte.
std::string TextForm(const std::string& bytes);
std::string HexForm(const std::string& bytes);
// A name or probe line safe to show: control bytes as \xHH.
std::string Printable(const std::string& text);

} // namespace korlink::cli
