#pragma once
// The settings of one link, parsed from one probe-file line, and their text
// forms. FullText is the link's name: the connection manager keys open links
// by it and every link rebuilds its own settings by parsing it again.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Regex.h"

namespace korlink {

// The probe keyword of a link.
enum TKorLinkMethod : uint8_t { lpTTY, lpUSB, lpUDP, lpNIL, lpREMOTE };
// Finer than the method: the link's transport is chosen by it. lkREMOTE is a
// link of another process's server, reached through a transport that program
// registers (see engine/KorSockFactory.h).
enum TKorLinkKind : uint8_t { lkTTY, lkUSB, lkUDP, lkMCAST, lkNIL, lkREMOTE };
enum TKorDemoID : uint8_t { bdZephra, bdTollik };

struct TKorDemoSpec {
  std::string Keyword, Address, Host;
};

extern const std::array<std::string, 5> LinkKeywords; // indexed by TKorLinkMethod
extern const std::array<std::string, 5> LinkPatterns; // line, serial, UDP, UDP options, simulated
// A REMOTE line: "REMOTE:HOST:PORT" or "REMOTE:unix:PATH", each optionally
// followed by "/NAME", one link of that server. The first pattern finds the
// line's first keyword; when that is REMOTE the second reads what follows.
// Checked before the line pattern, whose last keyword would otherwise be one
// inside NAME. Blanks before a comment or the line's end are not part of NAME.
extern const std::array<std::string, 2> RemotePatterns;
extern const std::string MulticastGroup;
extern const std::array<TKorDemoSpec, 2> DemoEndpoints; // indexed by TKorDemoID

class TKorLinkSpec {
public:
  // Compiles the patterns, then parses `line` unless it is empty. A bad line
  // leaves the object not valid; construction itself does not fail on it.
  explicit TKorLinkSpec(std::string_view line = {});
  ~TKorLinkSpec();
  TKorLinkSpec(const TKorLinkSpec&) = delete;
  TKorLinkSpec& operator=(const TKorLinkSpec&) = delete;

  // Replaces the settings by those of one probe line. Never throws: any failure
  // leaves FValid false. Only the fields the line's branch sets are meaningful
  // afterwards; the others keep whatever an earlier Parse left.
  void Parse(std::string_view line) noexcept;
  // As Parse, and says why the line is not valid: "" when it is, otherwise
  // which part of it did not fit, e.g. "speed 99999999999 is above
  // 2147483647". Throws only when the reason itself cannot be built.
  std::string ParseExplained(std::string_view line);

  // "" while not valid.
  std::string Text(bool full) const;
  std::string FullText() const { return Text(true); }
  std::string ShortText() const { return Text(false); }

  TKorLinkMethod Method() const;
  bool IsUSB() const { return Method() == lpUSB; }
  void SetAddress(std::string_view value) { FAddress = value; }
  // Index 0 to 4; throws std::out_of_range otherwise.
  const TRegex& Pattern(int index) const;

  TKorLinkKind FKind = lkTTY;
  int32_t FPort = 0;    // serial: number after FPortName, -1 for none; UDP: port; simulated: -1
  std::string FAddress; // UDP: dotted IPv4 address of the peer or the multicast group
  std::string FHost;    // UDP: host name as written, "MULTICAST", or a demo endpoint's host
  int32_t FTag = 0;     // UDP: 16-bit reply tag, 0 for none
  int32_t FBaud = 0;    // serial line speed
  std::string FID;      // identity pattern; "-" skips the identity exchange
  std::string FSeparator = ":";
  std::string FPortName = "COM";
  std::array<std::unique_ptr<TRegex>, 5> FPatterns;
  bool FValid = false;
  std::string FSerialNo; // simulated instrument: serial-number text
  std::string FVendor;   // simulated instrument: vendor text
  std::array<int32_t, 5> FDefaultBaud{115200, 1250000, 0, 0, 0};
  // REMOTE: the server, "HOST:PORT" or "unix:PATH", and the name of one of
  // its links, empty for all of them.
  std::string FRemoteServer;
  std::string FRemoteName;

private:
  void ParseUDP(std::string_view argument);
  void ParseSerial(std::string_view keyword, std::string_view argument);
  // Sets the port, speed and identity `argument` gives, over the defaults.
  void ReadSerial(std::string_view argument);
  // What follows "TTY:" or "USB:" in the name (full) or the short text.
  std::string SerialText(bool full) const;
  void ParseNIL(std::string_view argument);
  // True when `line` is a REMOTE line, which it then parses.
  bool ParseRemote(std::string_view line);

  std::array<std::unique_ptr<TRegex>, 2> FRemotePatterns;
};

} // namespace korlink
