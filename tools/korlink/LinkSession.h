#pragma once
// What scan, send and shell share, all through the library's entry points:
// the probe file read and scanned as any program does it, with progress on a
// terminal and reasons for the lines that opened nothing; a link chosen by
// index or name; one command exchanged with a link, with the faults the link
// met on the way.
#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ProbeFile.h"

namespace korlink::cli {

// Options of the commands that open links.
struct TLinkOptions {
  int32_t Limit = 100;
  std::string Link = "0";
  int32_t Layer = 0;
  bool Hex = false;
  int32_t TimeoutMs = 200;
  // A reply is one framed reply (CR, payload, CR), complete at its closing
  // CR, rather than whatever arrives until the link is quiet.
  bool Framed = false;
};

// --link, --layer, --hex, --timeout and --framed.
void AddExchangeOptions(CLI::App& command, TLinkOptions& options);

// What one command brought back.
struct TExchange {
  // The reply bytes that arrived until the link was quiet, or the one
  // framed reply.
  std::string Reply;
  // What went wrong on the link meanwhile, in words; "" when nothing did.
  std::string Fault;
};

// The library, initialised for the session's lifetime. One per process.
class TLinkSession {
public:
  // Loads the probe file `probe` from the library's search path (never the
  // working directory), or the default lines when it is not found; says so
  // on stderr then.
  explicit TLinkSession(const std::string& probe);
  // Closes every link.
  ~TLinkSession();
  TLinkSession(const TLinkSession&) = delete;
  TLinkSession& operator=(const TLinkSession&) = delete;

  // Opens links until `limit` are open, showing progress on stderr when that
  // is a terminal. Tells on stderr why each line meant as a link opened none:
  // with `why` always, otherwise when no link opened.
  int32_t Scan(int32_t limit, bool why);
  int32_t Count() const;
  std::string Name(int32_t index) const;
  // The index of the open link `link` names: a decimal index, or a name or
  // probe line compared without regard to letter case. Throws ECommandFailed.
  int32_t Resolve(const std::string& link) const;
  // Sends `command` on link `index` and collects the reply bytes that arrive
  // until the link has been quiet for `timeoutMs` after sending it, or with
  // `framed` one framed reply, read up to its closing CR (`timeoutMs` then
  // bounds the silence between its bytes). A command the link refuses (too
  // long once wrapped) comes back as a fault.
  TExchange Exchange(int32_t index, const std::string& command, int32_t layer, int32_t timeoutMs,
                     bool framed = false);
  // Writes "korlink: [INDEX] NAME: what" on stderr.
  void TellFault(int32_t index, const std::string& what) const;

  const TProbeFile& Probe() const { return FProbe; }

private:
  TProbeFile FProbe;
};

// The link a --link value selects when only that many links need opening:
// index + 1 for an index, every line for a name.
int32_t ScanLimitFor(const std::string& link, int32_t limit);

} // namespace korlink::cli
