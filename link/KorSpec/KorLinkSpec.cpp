#include "KorSpec/KorLinkSpec.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/AsciiCase.h"
#include "platform/HexByte.h"

#ifndef KORLINK_DEMO_ZEPHRA_ADDRESS
#define KORLINK_DEMO_ZEPHRA_ADDRESS "192.0.2.10"
#endif
#ifndef KORLINK_DEMO_ZEPHRA_HOST
#define KORLINK_DEMO_ZEPHRA_HOST "zephra.demo.invalid"
#endif
#ifndef KORLINK_DEMO_TOLLIK_ADDRESS
#define KORLINK_DEMO_TOLLIK_ADDRESS "198.51.100.20"
#endif
#ifndef KORLINK_DEMO_TOLLIK_HOST
#define KORLINK_DEMO_TOLLIK_HOST "tollik.demo.invalid"
#endif

namespace korlink {

const std::array<std::string, 5> LinkKeywords{"TTY", "USB", "UDP", "NIL", "REMOTE"};

const std::array<std::string, 2> RemotePatterns{
    R"(^[^#]*?(REMOTE|TTY|USB|UDP|NIL)\s*:\s*)",
    R"(^(unix:([^#]+?)|([-\w.]+|\[[0-9A-F:.]+\]):([0-9]{1,5}))(/((TTY|USB|UDP|NIL|REMOTE)\s*:[^#]*?))?\s*(#.*)?$)",
};

const std::array<std::string, 5> LinkPatterns{
    R"(^[^#]*(TTY|USB|UDP|NIL)\s*:\s*([^#]*)(.*)?)",
    R"(^((COM)([0-9]+)|((/dev/.*/?tty(S|USB))([0-9]+)?)|([^:]+))(\s*:\s*(\d+))?(\s*:\s*(\w+))?)",
    R"(^((([0-9]{1,3}\.){3}[0-9]{1,3})|((\w+\.?)+))(\s*:\s*(.*))?)",
    R"(^([0-9A-F]{4})?\s*:?\s*([0-9A-F]{4})?\s*:?\s*([^\s]*)?)",
    R"((^(Q[MN][0-9A-Z]{6}))?(\s*:\s*([-_0-9A-Z]{8}))?(\s*:\s*([-_0-9A-Z]{8}))?)",
};

const std::string MulticastGroup = "230.10.10.10";

const std::array<TKorDemoSpec, 2> DemoEndpoints{
    TKorDemoSpec{"ZEPHRA", KORLINK_DEMO_ZEPHRA_ADDRESS, KORLINK_DEMO_ZEPHRA_HOST},
    TKorDemoSpec{"TOLLIK", KORLINK_DEMO_TOLLIK_ADDRESS, KORLINK_DEMO_TOLLIK_HOST},
};

namespace {

constexpr int32_t DefaultUDPPort = 0x4001;

// Digits only, at least one, at most 2147483647. The patterns hand over digit
// runs only, so a sign is as wrong here as any other character. `field` names
// the number in the message that says why a line is not valid.
int32_t StrictDecimal(std::string_view text, std::string_view field)
{
  if (text.empty())
    throw std::invalid_argument(std::string(field) + " is missing");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      throw std::invalid_argument(std::string(field) + " " + std::string(text) + " is not a decimal number");
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max())
      throw std::out_of_range(std::string(field) + " " + std::string(text) + " is above 2147483647");
  }
  return static_cast<int32_t>(value);
}

int HexDigit(char c)
{
  const int value = HexDigitValue(c);
  if (value < 0)
    throw std::invalid_argument("not a hexadecimal digit");
  return value;
}

// Exactly four hexadecimal digits, as the UDP option pattern captures them.
int32_t Hex4(std::string_view text)
{
  if (text.size() != 4)
    throw std::invalid_argument("not four hexadecimal digits");
  int32_t value = 0;
  for (char c : text)
    value = value * 16 + HexDigit(c);
  return value;
}

std::string Hex4Text(int32_t value)
{
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(value));
  return buffer;
}

// A text that FullText follows with ":" must not end in a probe keyword: the
// line pattern takes the last keyword followed by a colon, so parsing the
// name again would pick that keyword and describe another link.
bool EndsInKeyword(std::string_view text)
{
  if (text.size() < 3)
    return false;
  const std::string tail = AsciiUppered(text.substr(text.size() - 3));
  for (const std::string& keyword : LinkKeywords)
    if (tail == keyword)
      return true;
  return false;
}

bool StartsWithDigit(std::string_view text)
{
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

} // namespace

TKorLinkSpec::TKorLinkSpec(std::string_view line)
{
  for (size_t i = 0; i < FPatterns.size(); ++i)
    FPatterns[i] = std::make_unique<TRegex>(LinkPatterns[i], true);
  for (size_t i = 0; i < FRemotePatterns.size(); ++i)
    FRemotePatterns[i] = std::make_unique<TRegex>(RemotePatterns[i], true);
  if (!line.empty())
    Parse(line);
}

TKorLinkSpec::~TKorLinkSpec() = default;

const TRegex& TKorLinkSpec::Pattern(int index) const
{
  if (index < 0 || static_cast<size_t>(index) >= FPatterns.size())
    throw std::out_of_range("pattern index out of range");
  return *FPatterns[static_cast<size_t>(index)];
}

TKorLinkMethod TKorLinkSpec::Method() const
{
  switch (FKind) {
  case lkTTY: return lpTTY;
  case lkUSB: return lpUSB;
  case lkUDP:
  case lkMCAST: return lpUDP;
  case lkREMOTE: return lpREMOTE;
  default: return lpNIL;
  }
}

void TKorLinkSpec::Parse(std::string_view line) noexcept
{
  try {
    ParseExplained(line);
  } catch (...) {
    FValid = false; // only the reason could not be built
  }
}

std::string TKorLinkSpec::ParseExplained(std::string_view line)
{
  FValid = false;
  FID.clear();
  FVendor.clear();
  FSerialNo.clear();
  FBaud = 0;
  try {
    if (ParseRemote(line)) {
      FValid = true;
      return {};
    }
    const TRegexMatch match = Pattern(0).Search(line);
    if (!match.Matched())
      return R"(no keyword TTY, USB, UDP or NIL followed by ":" before any "#")";
    const std::string keyword = AsciiUppered(match.Group(1));
    const std::string argument = match.Group(2);
    if (keyword == LinkKeywords[lpUDP])
      ParseUDP(argument);
    else if (keyword == LinkKeywords[lpTTY] || keyword == LinkKeywords[lpUSB])
      ParseSerial(keyword, argument);
    else if (keyword == LinkKeywords[lpNIL])
      ParseNIL(argument);
    else
      return "unknown keyword " + keyword;
    FValid = true;
    return {};
  } catch (const ERegex& e) {
    FValid = false;
    return std::string("too long or complex to match: ") + e.what();
  } catch (const std::exception& e) {
    FValid = false; // fields set before the failure keep their new values
    return e.what();
  }
}

void TKorLinkSpec::ParseUDP(std::string_view argument)
{
  FKind = lkUDP;
  FAddress.clear();
  FHost.clear();
  FPort = DefaultUDPPort;
  FTag = 0;
  FID.clear();

  const TRegexMatch target = Pattern(2).Search(argument);
  if (target.Matched()) {
    FAddress = target.Group(2);
    FHost = target.Group(4);
    if (!FHost.empty()) {
      if (FHost == "MULTICAST") {
        FKind = lkMCAST;
        FAddress = MulticastGroup;
      } else {
        for (const TKorDemoSpec& demo : DemoEndpoints) {
          if (FHost == demo.Keyword) {
            FHost = demo.Host;
            SetAddress(demo.Address);
            break;
          }
        }
      }
    }
  }

  const TRegexMatch options = Pattern(3).Search(target.Group(7));
  if (options.Matched()) {
    if (const std::string port = options.Group(1); !port.empty())
      FPort = Hex4(port);
    if (const std::string tag = options.Group(2); !tag.empty())
      FTag = Hex4(tag);
    FID = options.Group(3);
  }
}

void TKorLinkSpec::ParseSerial(std::string_view keyword, std::string_view argument)
{
  FKind = keyword == LinkKeywords[lpUSB] ? lkUSB : lkTTY;
  FPortName = "COM";
  FPort = 0;
  FBaud = FDefaultBaud[Method()];
  ReadSerial(argument);

  // The name joins the parts with bare colons, without the blanks and line
  // breaks that may have kept them apart in the line. Read the way the name
  // reads, the parts must still name the same port.
  const std::string written = SerialText(true);
  const std::string portName = std::exchange(FPortName, "COM");
  const int32_t port = std::exchange(FPort, 0);
  const int32_t baud = std::exchange(FBaud, FDefaultBaud[Method()]);
  const std::string id = std::exchange(FID, std::string());
  ReadSerial(written);
  if (FPortName != portName || FPort != port || FBaud != baud || FID != id)
    throw std::invalid_argument("its name " + LinkKeywords[Method()] + FSeparator + written +
                                " would name another port, " + SerialText(false));
}

void TKorLinkSpec::ReadSerial(std::string_view argument)
{
  const TRegexMatch match = Pattern(1).Search(argument);
  if (!match.Matched())
    return; // empty argument or one that begins with a colon: the defaults stand
  if (std::string com = match.Group(2); !com.empty()) {
    FPortName = std::move(com);
    FPort = StrictDecimal(match.Group(3), "port number");
  } else if (std::string prefix = match.Group(5); !prefix.empty()) {
    FPortName = std::move(prefix);
    // A prefix without a number is no port.
    FPort = StrictDecimal(match.Group(7), "port number after " + FPortName);
  } else if (std::string name = match.Group(8); !name.empty()) {
    FPortName = std::move(name);
    FPort = -1;
  }
  if (const std::string speed = match.Group(10); !speed.empty())
    FBaud = StrictDecimal(speed, "speed");
  FID = match.Group(12);
}

std::string TKorLinkSpec::SerialText(bool full) const
{
  const TKorLinkMethod method = Method();
  std::string text = FPortName;
  if (FPort != -1)
    text += std::to_string(FPort);
  if (full) {
    // An identity that starts with a digit would read back as the speed, so
    // the speed is written out in front of it even when it is the default.
    if (FBaud != FDefaultBaud[method] || (!FID.empty() && StartsWithDigit(FID)))
      text += ":" + std::to_string(FBaud);
    if (!FID.empty())
      text += ":" + FID;
  }
  return text;
}

void TKorLinkSpec::ParseNIL(std::string_view argument)
{
  FKind = lkNIL;
  FPortName = "/dev/null";
  FPort = -1;
  FID = "QM001003";
  FSerialNo = "SIMULATE";
  FVendor = "TALVENOR";

  const TRegexMatch match = Pattern(4).Search(argument);
  if (std::string id = match.Group(2); !id.empty())
    FID = std::move(id);
  if (std::string serial = match.Group(4); !serial.empty())
    FSerialNo = std::move(serial);
  if (std::string vendor = match.Group(6); !vendor.empty())
    FVendor = std::move(vendor);
  // The name "NIL:<id>:<serial>:<vendor>" would read back as another keyword's link.
  if (EndsInKeyword(FID))
    throw std::invalid_argument("identity " + FID + " ends in a probe keyword");
  if (EndsInKeyword(FSerialNo))
    throw std::invalid_argument("serial-number text " + FSerialNo + " ends in a probe keyword");
}

bool TKorLinkSpec::ParseRemote(std::string_view line)
{
  const TRegexMatch keyword = FRemotePatterns[0]->Search(line);
  if (!keyword.Matched() || AsciiUppered(keyword.Group(1)) != LinkKeywords[lpREMOTE])
    return false;
  FKind = lkREMOTE;
  FPortName.clear();
  FPort = -1;
  // The server checked its instrument's identity when it opened the link.
  FID = "-";
  const TRegexMatch match = FRemotePatterns[1]->Search(line.substr(keyword.Group(0).size()));
  if (!match.Matched())
    throw std::invalid_argument("REMOTE wants HOST:PORT or unix:PATH, optionally followed by /NAME");
  if (const std::string path = match.Group(2); !path.empty()) {
    FRemoteServer = "unix:" + path;
  } else {
    const int32_t port = StrictDecimal(match.Group(4), "port");
    if (port < 1 || port > 65535)
      throw std::out_of_range("port " + match.Group(4) + " is not between 1 and 65535");
    FRemoteServer = match.Group(3) + ":" + std::to_string(port);
  }
  FRemoteName = match.Group(6);
  return true;
}

std::string TKorLinkSpec::Text(bool full) const
{
  if (!FValid)
    return {};
  const TKorLinkMethod method = Method();
  std::string text;
  if (full)
    text = LinkKeywords[method] + FSeparator;

  switch (method) {
  case lpTTY:
  case lpUSB: text += SerialText(full); break;
  case lpUDP: {
    const bool showID = full && !FID.empty();
    const bool showTag = showID || FTag != 0;
    const bool showPort = showTag || FPort != DefaultUDPPort;
    if (FKind == lkMCAST)
      text += "MULTICAST";
    else if (!FHost.empty())
      text += FHost;
    else
      text += FAddress;
    if (showPort) {
      text += ":";
      if (FPort != DefaultUDPPort)
        text += Hex4Text(FPort);
    }
    if (showTag) {
      text += ":";
      if (FTag != 0)
        text += Hex4Text(FTag);
    }
    if (showID)
      text += ":" + FID;
    break;
  }
  case lpNIL:
    if (full)
      text += FID + ":" + FSerialNo + ":" + FVendor;
    else
      text += FID;
    break;
  case lpREMOTE:
    text += FRemoteServer;
    if (!FRemoteName.empty())
      text += "/" + FRemoteName;
    break;
  }
  return text;
}

} // namespace korlink
