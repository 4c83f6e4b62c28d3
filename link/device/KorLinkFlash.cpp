#include "device/KorLinkFlash.h"

#include <array>

#include "platform/HexByte.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "platform/Regex.h"

namespace korlink {

namespace {

// Flash size by identity; the first row whose pattern occurs in the identity wins.
struct TSizeRow {
  const char* Pattern;
  int32_t Size;
};
constexpr std::array<TSizeRow, 2> SizeTable{{
    {"QX......", 256},
    {"Q[MN][0-9]{6}", 64},
}};

// Compiled once; searching one pattern object from several threads is safe.
const std::array<TRegex, SizeTable.size()>& SizePatterns()
{
  static const std::array<TRegex, SizeTable.size()> patterns{
      TRegex(SizeTable[0].Pattern, false),
      TRegex(SizeTable[1].Pattern, false),
  };
  return patterns;
}

} // namespace

TKorLinkFlash::TKorLinkFlash(TKorLink& link) : FLink(link) {}

std::string TKorLinkFlash::HexByte(uint8_t value)
{
  return korlink::HexByte(value);
}

void TKorLinkFlash::CheckAddress(int32_t address)
{
  if (address < 0 || address >= Size())
    throw EKorLink(leInvalid);
}

uint8_t TKorLinkFlash::ReadByte(int32_t address)
{
  CheckAddress(address);
  const auto addressByte = static_cast<uint8_t>(address & 0xFF);
  FLink.Command("[" + HexByte(static_cast<uint8_t>(FAddressRegister)) + "]@[" + HexByte(addressByte) + "]sr",
                0);
  // Carriage return, two hex digits, carriage return.
  const std::string reply = FLink.Reply(4, 0);
  const int high = reply.size() >= 3 ? HexDigitValue(reply[1]) : -1;
  const int low = reply.size() >= 3 ? HexDigitValue(reply[2]) : -1;
  if (high < 0 || low < 0)
    return 0;
  return static_cast<uint8_t>(high * 16 + low);
}

void TKorLinkFlash::WriteByte(int32_t address, uint8_t value)
{
  CheckAddress(address);
  const auto addressByte = static_cast<uint8_t>(address & 0xFF);
  FLink.Command("[" + HexByte(static_cast<uint8_t>(FAddressRegister)) + "]@[" + HexByte(addressByte) + "]s[" +
                    HexByte(static_cast<uint8_t>(FDataRegister)) + "]@[" + HexByte(value) + "]sw",
                0);
  // The instrument reports the byte now stored; only its arrival matters.
  FLink.Reply(4, 0);
}

int32_t TKorLinkFlash::Size()
{
  if (FSize != 0)
    return FSize;
  // On the link's first identification this is called from inside Identify,
  // which has stored the identity already and so answers without traffic.
  const std::string identity = FLink.Identify(0);
  if (identity.empty())
    return 0;
  const auto& patterns = SizePatterns();
  for (std::size_t row = 0; row < SizeTable.size(); ++row) {
    if (patterns[row].Search(identity).Matched()) {
      FSize = SizeTable[row].Size;
      break;
    }
  }
  return FSize;
}

} // namespace korlink
