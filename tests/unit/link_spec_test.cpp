/*
 * Checks how a line of text becomes a link specification and how the full and short names are
 * written back from it. A table of lines feeds one parameterised test, which flattens the parsed
 * fields into a single string, compares it with the row, and then parses the full name again to
 * prove that it leads to the same fields. The plain tests after it cover what one parse of one
 * line can't show: a specification never parsed, one parsed several times, kinds and addresses set
 * by hand, and the bounds of the pattern index.
 */
#include "KorSpec/KorLinkSpec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace korlink;
using namespace std::string_literals;

namespace {

// The fields a link kind uses, joined by "|":
//   TTY and USB:   kind|port name|port|baud|identity
//   UDP and MCAST: kind|address|host|port|tag|identity
//   NIL:           kind|identity|serial number|vendor
std::string Fields(const TKorLinkSpec& spec)
{
  // The first part must not be empty: the bar is left out while the text is still empty, so an
  // empty leading part would disappear without a trace. Callers therefore put the kind word first.
  // Later empty parts keep their bar, so a host without address or identity gives
  // "UDP||lab|16385|0|".
  const auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts)
      text += (text.empty() ? "" : "|") + part;
    return text;
  };
  switch (spec.FKind) {
  case lkTTY:
  case lkUSB:
    // The port name comes without its trailing number, which is a field of its own: /dev/ttyUSB0
    // gives "/dev/ttyUSB|0". A path kept whole, such as /dev/ttyACM0, has port -1.
    return join({spec.FKind == lkTTY ? "TTY" : "USB", spec.FPortName, std::to_string(spec.FPort),
                 std::to_string(spec.FBaud), spec.FID});
  case lkUDP:
  case lkMCAST:
    // Port and tag are hexadecimal in a link line but decimal here: port 4002 shows as 16386 and
    // tag 1234 as 4660. A numeric address fills only the address, a plain host name only the host;
    // multicast and the demo endpoints fill both.
    return join({spec.FKind == lkUDP ? "UDP" : "MCAST", spec.FAddress, spec.FHost, std::to_string(spec.FPort),
                 std::to_string(spec.FTag), spec.FID});
  case lkNIL: return join({"NIL", spec.FID, spec.FSerialNo, spec.FVendor});
  case lkREMOTE: return join({"REMOTE", spec.FRemoteServer, spec.FRemoteName});
  }
  // Reached only when the kind matches no case above. No expected string is "?", so such a kind
  // fails the comparison.
  return "?";
}

// An empty Full is what marks a row as invalid, so a valid line must always have a Full text.
// Short can't serve for this: the line "UDP:" is valid and its short text is empty. The members
// are std::string rather than character pointers so that rows can carry NUL bytes.
struct TSpecCase {
  std::string Name;
  std::string Line;
  std::string Full;   // "" for a line that is not valid
  std::string Short;  // "" for a line that is not valid
  std::string Fields; // checked only for a valid line
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const TSpecCase& c, std::ostream* os)
{
  *os << c.Name;
}

// Used to build long lines of an exact size: "TTY:" taken 1 << 18 times is 4 * 262144 = 1048576
// bytes.
std::string Repeat(const std::string& part, size_t times)
{
  std::string text;
  text.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i)
    text += part;
  return text;
}

// The parentheses select the constructor taking a count and a character; braces would be read as a
// list of characters. The text holds no colon, so a row can use it whole as a port name or an
// identity.
const std::string MiB(1 << 20, 'a');

// Row names become part of the test names, so each must be unique and made of letters, digits or
// underscores. A row that needs a NUL byte must use the s suffix, because a plain literal would be
// cut at the first NUL.
std::vector<TSpecCase> SpecCases()
{
  // Host and address of the demo endpoints are taken from the library's own table, so the rows
  // below follow when an entry there changes.
  const TKorDemoSpec& zephra = DemoEndpoints[bdZephra];
  const TKorDemoSpec& tollik = DemoEndpoints[bdTollik];
  // Expected names are in normal form, not copies of the line: defaults are dropped and
  // hexadecimal digits become upper case. What counts as default depends on the kind, so 115200 is
  // left out for TTY but written for USB. In PortIsFourHexDigits only 1638 is taken as the port,
  // 0x1638 = 5688, and the remaining 5 becomes the identity, hence "1638::5".
  return {
      // The worked examples.
      {"Com", "TTY:COM3", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"UsbDevice", "USB:/dev/ttyUSB0", "USB:/dev/ttyUSB0", "/dev/ttyUSB0", "USB|/dev/ttyUSB|0|1250000|"},
      {"SerialSpeedAndIdentity", "TTY:/dev/ttyS1:9600:QM001003", "TTY:/dev/ttyS1:9600:QM001003", "/dev/ttyS1",
       "TTY|/dev/ttyS|1|9600|QM001003"},
      {"Multicast", "UDP:MULTICAST", "UDP:MULTICAST", "MULTICAST", "MCAST|230.10.10.10|MULTICAST|16385|0|"},
      {"NilDefaults", "NIL:", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003", "NIL|QM001003|SIMULATE|TALVENOR"},

      // Lines that name no link.
      {"Comment", "# TTY:COM3", "", "", ""},
      {"IndentedComment", " \t# NIL:", "", "", ""},
      {"Empty", "", "", "", ""},
      {"Blank", "   ", "", "", ""},
      {"NoKeyword", "COM3", "", "", ""},
      {"KeywordWithoutColon", "TTY COM3", "", "", ""},
      {"UnknownKeyword", "TCP:10.0.0.7", "", "", ""},

      // Keywords: any letter case, blanks around the colon, text before them.
      {"LowerCaseKeyword", "udp:10.0.0.7", "UDP:10.0.0.7", "10.0.0.7", "UDP|10.0.0.7||16385|0|"},
      {"MixedCaseKeywordBlank", "Tty :COM3", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"TextBeforeKeyword", "bench 2 TTY:COM5", "TTY:COM5", "COM5", "TTY|COM|5|115200|"},
      {"LastKeywordWins", "TTY:COM1 NIL:", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},
      {"KeywordAfterCommentIgnored", "NIL: # TTY:COM3", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},
      {"BlanksAroundSerialColons", "TTY : COM3 : 9600 : QM1", "TTY:COM3:9600:QM1", "COM3",
       "TTY|COM|3|9600|QM1"},

      // Serial forms.
      {"ComKeepsLetterCase", "TTY:com3", "TTY:com3", "com3", "TTY|com|3|115200|"},
      {"EmptySerialArgument", "TTY:", "TTY:COM0", "COM0", "TTY|COM|0|115200|"},
      {"ArgumentStartingWithColon", "USB::9600", "USB:COM0", "COM0", "USB|COM|0|1250000|"},
      {"PrefixWithoutNumber", "TTY:/dev/ttyUSB", "", "", ""},
      {"OtherDevicePath", "TTY:/dev/ttyACM0", "TTY:/dev/ttyACM0", "/dev/ttyACM0",
       "TTY|/dev/ttyACM0|-1|115200|"},
      {"NameRunsToColonWithBlanks", "TTY:/dev/rfcomm0  # radio", "TTY:/dev/rfcomm0  ", "/dev/rfcomm0  ",
       "TTY|/dev/rfcomm0  |-1|115200|"},
      {"ComLeadingZeros", "TTY:COM007", "TTY:COM7", "COM7", "TTY|COM|7|115200|"},
      {"SpeedShown", "TTY:COM3:9600", "TTY:COM3:9600", "COM3", "TTY|COM|3|9600|"},
      {"DefaultSpeedOmitted", "TTY:COM3:115200", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"UsbKeepsTtySpeed", "USB:COM3:115200", "USB:COM3:115200", "COM3", "USB|COM|3|115200|"},
      {"LargestSpeed", "TTY:COM3:2147483647", "TTY:COM3:2147483647", "COM3", "TTY|COM|3|2147483647|"},
      {"SpeedOutOfRange", "TTY:COM3:2147483648", "", "", ""},
      {"PortOutOfRange", "TTY:COM2147483648", "", "", ""},
      {"PrefixPortOutOfRange", "TTY:/dev/ttyS99999999999", "", "", ""},
      {"IdentityWordCharactersOnly", "TTY:COM3:9600:QM-1", "TTY:COM3:9600:QM", "COM3", "TTY|COM|3|9600|QM"},
      // A default speed stays written when the identity starts with a digit:
      // without it the identity would read back as the speed.
      {"DigitIdentityKeepsDefaultSpeed", "TTY:COM3:115200:1AB", "TTY:COM3:115200:1AB", "COM3",
       "TTY|COM|3|115200|1AB"},
      // The name drops the line break between the parts; read without it, a
      // device path followed by a tty-like identity would name another port.
      {"LineBreakBeforeIdentityOfDevicePath", "USB:/dev//'ev/TY:\nttyUSB0", "", "", ""},
      {"LineBreakBeforeTtyIdentity", "TTY:/dev/x:\nttyS1", "", "", ""},
      {"LineBreakBeforeOtherIdentity", "TTY:/dev/x:\nQM1", "TTY:/dev/x:QM1", "/dev/x",
       "TTY|/dev/x|-1|115200|QM1"},

      // UDP forms.
      {"DefaultPortOmitted", "UDP:10.0.0.7:4001", "UDP:10.0.0.7", "10.0.0.7", "UDP|10.0.0.7||16385|0|"},
      {"HexPort", "UDP:10.0.0.7:4002", "UDP:10.0.0.7:4002", "10.0.0.7:4002", "UDP|10.0.0.7||16386|0|"},
      {"LowerCaseHexPort", "UDP:10.0.0.7:00a5", "UDP:10.0.0.7:00A5", "10.0.0.7:00A5", "UDP|10.0.0.7||165|0|"},
      {"PortIsFourHexDigits", "UDP:10.0.0.7:16385", "UDP:10.0.0.7:1638::5", "10.0.0.7:1638",
       "UDP|10.0.0.7||5688|0|5"},
      {"HyphenEndsHostName", "UDP:lab-unit", "UDP:lab", "lab", "UDP||lab|16385|0|"},
      {"DottedHostName", "UDP:unit7.lab.example", "UDP:unit7.lab.example", "unit7.lab.example",
       "UDP||unit7.lab.example|16385|0|"},
      {"LowerCaseMulticastIsHost", "UDP:multicast", "UDP:multicast", "multicast", "UDP||multicast|16385|0|"},
      {"LowerCaseDemoIsHost", "UDP:zephra", "UDP:zephra", "zephra", "UDP||zephra|16385|0|"},
      {"DemoZephra", "UDP:ZEPHRA", "UDP:" + zephra.Host, zephra.Host,
       "UDP|" + zephra.Address + "|" + zephra.Host + "|16385|0|"},
      {"DemoTollikWithPort", "UDP:TOLLIK:4002", "UDP:" + tollik.Host + ":4002", tollik.Host + ":4002",
       "UDP|" + tollik.Address + "|" + tollik.Host + "|16386|0|"},
      {"MulticastWithTag", "UDP:MULTICAST::1234", "UDP:MULTICAST::1234", "MULTICAST::1234",
       "MCAST|230.10.10.10|MULTICAST|16385|4660|"},
      {"OnlyIdentity", "UDP:unit7:::QM001003", "UDP:unit7:::QM001003", "unit7",
       "UDP||unit7|16385|0|QM001003"},
      {"OnlyTag", "UDP:unit7::00A5", "UDP:unit7::00A5", "unit7::00A5", "UDP||unit7|16385|165|"},
      {"AllOptions", "UDP:10.0.0.7:4002:00A5:QN", "UDP:10.0.0.7:4002:00A5:QN", "10.0.0.7:4002:00A5",
       "UDP|10.0.0.7||16386|165|QN"},
      {"SkipIdentityExchange", "UDP:unit7:::-", "UDP:unit7:::-", "unit7", "UDP||unit7|16385|0|-"},
      {"EmptyUdpArgument", "UDP:", "UDP:", "", "UDP|||16385|0|"},
      {"UdpArgumentStartingWithColon", "UDP::4002", "UDP:", "", "UDP|||16385|0|"},

      // Simulated instruments.
      {"NilAllTexts", "NIL: QN000120 : SERIAL01 : VENDOR01", "NIL:QN000120:SERIAL01:VENDOR01", "QN000120",
       "NIL|QN000120|SERIAL01|VENDOR01"},
      {"NilOnlySerial", "NIL: :SERIAL01", "NIL:QM001003:SERIAL01:TALVENOR", "QM001003",
       "NIL|QM001003|SERIAL01|TALVENOR"},
      {"NilNoIdentityForm", "NIL: XY", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},
      {"NilLowerCaseIdentity", "nil:qn123456", "NIL:qn123456:SIMULATE:TALVENOR", "qn123456",
       "NIL|qn123456|SIMULATE|TALVENOR"},
      {"NilSerialTooLongKeepsVendorDefault", "NIL::SERIAL012:VENDOR01", "NIL:QM001003:SERIAL01:TALVENOR",
       "QM001003", "NIL|QM001003|SERIAL01|TALVENOR"},
      // An identity or serial text ending in a keyword would make the name
      // read back as a link of that keyword.
      {"NilIdentityEndingInKeyword", "NIL:QM000TTY", "", "", ""},
      {"NilSerialEndingInKeyword", "NIL::SERIAudp", "", "", ""},
      {"NilVendorEndingInKeyword", "NIL::SERIAL01:VENDOUSB", "NIL:QM001003:SERIAL01:VENDOUSB", "QM001003",
       "NIL|QM001003|SERIAL01|VENDOUSB"},

      // NUL, bytes >= 0x80, CR and LF are ordinary bytes of a line.
      {"NulBeforeKeyword", "\0TTY:COM3"s, "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"NulInPortName", "TTY:/dev/x\0y"s, "TTY:/dev/x\0y"s, "/dev/x\0y"s, "TTY|/dev/x\0y|-1|115200|"s},
      {"NulBeforeNilIdentity", "NIL:\0QM001004"s, "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},
      {"HighBytesInPortName", "TTY:/dev/\xff\x80", "TTY:/dev/\xff\x80", "/dev/\xff\x80",
       "TTY|/dev/\xff\x80|-1|115200|"},
      {"HighByteEndsHostName", "UDP:h\xe9st", "UDP:h", "h", "UDP||h|16385|0|"},
      {"CarriageReturnEndsComNumber", "TTY:COM3\r", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"LineEndsKeptInPortName", "TTY:/dev/foo\r\n", "TTY:/dev/foo\r\n", "/dev/foo\r\n",
       "TTY|/dev/foo\r\n|-1|115200|"},
      {"LineFeedIsBlankAroundColon", "TTY\n:\r\nCOM3", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"KeywordOnSecondLineOfText", "NIL:\nTTY:COM3", "TTY:COM3", "COM3", "TTY|COM|3|115200|"},
      {"CommentOnFirstLineOfText", "# x\nTTY:COM3", "", "", ""},
      {"VerticalTabIsNoBlank", "NIL:\v:SERIAL01", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},

      // Long lines end in a result, not a hang or a crash.
      {"MiBPortName", "TTY:" + MiB, "TTY:" + MiB, MiB, "TTY|" + MiB + "|-1|115200|"},
      {"MiBWithoutKeyword", std::string(1 << 20, 'x'), "", "", ""},
      {"MiBOfKeywords", Repeat("TTY:", 1 << 18), "TTY:COM0", "COM0", "TTY|COM|0|115200|"},
      {"MiBBeforeKeyword", std::string(1 << 20, ' ') + "NIL:", "NIL:QM001003:SIMULATE:TALVENOR", "QM001003",
       "NIL|QM001003|SIMULATE|TALVENOR"},
      {"MiBUdpIdentity", "UDP:h:::" + MiB, "UDP:h:::" + MiB, "h", "UDP||h|16385|0|" + MiB},
      // A host name this long exceeds the pattern facility's limits.
      {"MiBHostNameOverLimit", "UDP:" + Repeat("a.", 1 << 19), "", "", ""},
  };
}

class LinkSpecParse : public testing::TestWithParam<TSpecCase> {};

// Runs once for each row, in two passes: the line itself, then the full name that came out of it.
TEST_P(LinkSpecParse, TextsAndFields)
{
  const TSpecCase& c = GetParam();
  const TKorLinkSpec spec(c.Line);
  const bool valid = !c.Full.empty();
  // Fatal, because with the wrong validity each later comparison would only add noise to the
  // failure.
  ASSERT_EQ(spec.FValid, valid);
  // Both names are compared for invalid rows too, where they must be empty.
  EXPECT_EQ(spec.FullText(), c.Full);
  EXPECT_EQ(spec.ShortText(), c.Short);
  // The fields of an invalid line are not compared, since a failed parse may leave some of them
  // set.
  if (!valid)
    return;
  EXPECT_EQ(Fields(spec), c.Fields);
  // A link rebuilds its settings from its name: the name must read back as
  // itself, and as the same port.
  TKorLinkSpec again(spec.FullText());
  EXPECT_TRUE(again.FValid);
  EXPECT_EQ(again.FullText(), c.Full);
  // Without this step the demo rows would fail below: "UDP:ZEPHRA" fills host and address, but its
  // full name holds the host alone and reads back with an empty address. For an ordinary host name
  // both addresses are empty and the call changes nothing.
  if (again.FKind == lkUDP && again.FAddress.empty())
    again.SetAddress(spec.FAddress); // a demo endpoint's name carries its host, not its address
  EXPECT_EQ(Fields(again), c.Fields);
}

// The last argument names each test after its row, for example
// Lines/LinkSpecParse.TextsAndFields/Com, instead of by its index.
INSTANTIATE_TEST_SUITE_P(Lines, LinkSpecParse, testing::ValuesIn(SpecCases()),
                         [](const testing::TestParamInfo<TSpecCase>& info) { return info.param.Name; });

TEST(LinkSpec, NewSpecIsNotValid)
{
  const TKorLinkSpec spec;
  EXPECT_FALSE(spec.FValid);
  EXPECT_EQ(spec.FullText(), "");
  EXPECT_EQ(spec.ShortText(), "");
  // The kind reads as TTY before anything is parsed, so the kind alone doesn't tell that a
  // specification is usable; FValid does.
  EXPECT_EQ(spec.FKind, lkTTY);
  EXPECT_EQ(spec.FPort, 0);
  EXPECT_EQ(spec.FPortName, "COM");
  EXPECT_EQ(spec.FSeparator, ":");
  // The default speeds are indexed by link method, not by link kind.
  EXPECT_EQ(spec.FDefaultBaud[lpTTY], 115200);
  EXPECT_EQ(spec.FDefaultBaud[lpUSB], 1250000);
}

// One object is parsed again and again, and nothing from an earlier line may show in a later
// result.
TEST(LinkSpec, ReusedSpecTakesEachLineAfresh)
{
  TKorLinkSpec spec("UDP:10.0.0.7:4002:00A5:QN");
  // The second line gives only a host, so address, port, tag and identity of the first must all
  // fall back: port 0x4002 to 16385, tag 165 to 0.
  spec.Parse("UDP:unit7");
  EXPECT_EQ(spec.FullText(), "UDP:unit7");
  EXPECT_EQ(Fields(spec), "UDP||unit7|16385|0|");

  spec.Parse("NIL: QN000120");
  // A line that names no link must still clear the texts the NIL line had set.
  spec.Parse("# comment");
  EXPECT_FALSE(spec.FValid);
  EXPECT_EQ(spec.FullText(), "");
  EXPECT_EQ(spec.FID, "");
  EXPECT_EQ(spec.FSerialNo, "");

  // A failed conversion leaves the fields its branch had already set.
  spec.Parse("USB:/dev/ttyUSB99999999999");
  EXPECT_FALSE(spec.FValid);
  // The number is beyond the int range, and by the time it fails, kind, port name and default
  // speed are already those of the USB line.
  EXPECT_EQ(spec.FKind, lkUSB);
  EXPECT_EQ(spec.FPortName, "/dev/ttyUSB");
  EXPECT_EQ(spec.FBaud, 1250000);

  // Follows the failed USB line on purpose. A port name left over would replace COM, and a speed
  // of 1250000 left over would be written out, as it isn't the TTY default.
  spec.Parse("TTY:");
  EXPECT_EQ(spec.FullText(), "TTY:COM0");
}

TEST(LinkSpec, MethodOfEveryKind)
{
  struct TKindCase {
    TKorLinkKind Kind;
    TKorLinkMethod Method;
    bool USB;
  };
  // Multicast shares the UDP method, and a value outside the named kinds falls back to the NIL
  // method.
  const TKindCase cases[] = {{lkTTY, lpTTY, false}, {lkUSB, lpUSB, true},
                             {lkUDP, lpUDP, false}, {lkMCAST, lpUDP, false},
                             {lkNIL, lpNIL, false}, {static_cast<TKorLinkKind>(200), lpNIL, false}};
  TKorLinkSpec spec;
  for (const TKindCase& c : cases) {
    // The kind is set directly, without a parse, so both answers must follow from this field
    // alone.
    spec.FKind = c.Kind;
    EXPECT_EQ(spec.Method(), c.Method) << "kind " << int(c.Kind);
    EXPECT_EQ(spec.IsUSB(), c.USB) << "kind " << int(c.Kind);
  }
}

TEST(LinkSpec, ResolvedAddressDoesNotRename)
{
  TKorLinkSpec spec("UDP:unit7:4002");
  // The full name is built from the host, so storing a resolved address must leave it as it was;
  // otherwise the link would change its name once its host is looked up.
  spec.SetAddress("127.0.0.1");
  EXPECT_EQ(spec.FAddress, "127.0.0.1");
  EXPECT_EQ(spec.FullText(), "UDP:unit7:4002");
}

TEST(LinkSpec, PatternIndexOutOfRangeThrows)
{
  const TKorLinkSpec spec;
  // Index 4 is the last valid one, and the patterns are available even before a line has been
  // parsed. The two calls below step just past each end.
  EXPECT_EQ(spec.Pattern(4).Source(), LinkPatterns[4]);
  EXPECT_THROW((void)spec.Pattern(5), std::out_of_range);
  EXPECT_THROW((void)spec.Pattern(-1), std::out_of_range);
}

} // namespace
