/*
 * Moves short items between flash and a cache, with repair of blank items layered on top through
 * overridden reads. The base read fetches the bytes, the string read replaces a blank value by its
 * default, and the ident read tries new values for a few rounds. Transfer errors end up in FFailed
 * and FFault, which the upper layers check before they write or read again. An empty cache is what
 * makes a read go to the instrument.
 */
#include "device/KorLinkString.h"

#include <algorithm>
#include <utility>

#include "device/KorLinkFlash.h"
#include "engine/KorError.h"
#include "platform/Random.h"

namespace korlink {

namespace {

constexpr char Erased = '\xFF';

} // namespace

// ---------------------------------------------------------------------------
// TKorLinkData

TKorLinkData::TKorLinkData(TKorLinkFlash& flash, int32_t offset, int32_t length)
    : FFlash(flash), FLength(length), FOffset(offset)
{
}

// In a 64-byte flash DataSize() is 48, so offset -4 gives address 44; with the size unknown it
// gives -16 - 4 = -20, which means no place.
int32_t TKorLinkData::Address()
{
  return FOffset >= 0 ? FOffset : FFlash.DataSize() + FOffset;
}

std::string TKorLinkData::Read()
{
  // A cached value leaves FFailed and FFault as they were.
  if (!FCache.empty())
    return FCache;
  const int32_t address = Address();
  if (address < 0) {
    FCache.clear();
    return {};
  }
  // Bytes a failed read did not reach stay 0.
  std::string value(static_cast<std::size_t>(std::max(FLength, 0)), '\0');
  FFailed = false;
  FFault = leOK;
  try {
    for (int32_t i = 0; i < FLength; ++i)
      value[static_cast<std::size_t>(i)] = static_cast<char>(FFlash.ReadByte(address + i));
  } catch (const EKorLink& e) {
    FFailed = true;
    FFault = e.Code();
  }
  // After a failure the partly filled value is served from the cache until ClearCache or a Write
  // empties it, so repeated reads do not repeat the time-out.
  FCache = value;
  return value;
}

void TKorLinkData::Write(const std::string& value)
{
  if (value.size() != static_cast<std::size_t>(std::max(FLength, 0)))
    return;
  FCache.clear();
  FFailed = false;
  FFault = leOK;
  const int32_t address = Address();
  if (address < 0) {
    FCache = value;
    return;
  }
  // An error part way leaves the earlier bytes written and the cache empty.
  try {
    for (int32_t i = 0; i < FLength; ++i)
      FFlash.WriteByte(address + i, static_cast<uint8_t>(value[static_cast<std::size_t>(i)]));
  } catch (const EKorLink& e) {
    FFailed = true;
    FFault = e.Code();
  }
}

// ---------------------------------------------------------------------------
// TKorLinkString

TKorLinkString::TKorLinkString(TKorLinkFlash& flash, int32_t offset, int32_t length, std::string defaultValue)
    : TKorLinkData(flash, offset, length), FDefault(std::move(defaultValue))
{
}

bool TKorLinkString::IsBlank(std::string value)
{
  // The base read is named explicitly because the virtual one calls IsBlank itself and may write.
  if (value.empty())
    value = TKorLinkData::Read();
  return value.size() == static_cast<std::size_t>(std::max(FLength, 0)) &&
         value.find(Erased) != std::string::npos;
}

std::string TKorLinkString::Read()
{
  std::string value = TKorLinkData::Read();
  // A read that fetched 0xFF and then failed would pass for blank, and the default would overwrite
  // a value nobody has seen.
  if (!FFailed && IsBlank(value)) {
    if (!FDefault.empty()) {
      Write(FDefault);
      if (FFault != leOK)
        return value; // nothing came back: asking again would only wait out another time-out
      if (!FFailed)
        FDefault.clear();
      value = TKorLinkData::Read(); // the write emptied the cache: this asks the instrument
    } else {
      // The blank bytes stay cached, so the next Read of a plain item finds them there and returns
      // empty again without traffic.
      value.clear();
    }
  }
  if (value.size() == static_cast<std::size_t>(std::max(FLength, 0)))
    FCache = value;
  return value;
}

// ---------------------------------------------------------------------------
// TKorLinkStringWorm

int32_t TKorLinkStringWorm::Address()
{
  // Offset 8 in a 64-byte flash is address 8 + 48 = 56; with the size unknown it is 8 - 16 = -8,
  // still negative and so no place.
  return TKorLinkString::Address() + FFlash.DataSize();
}

// ---------------------------------------------------------------------------
// TKorLinkStringIdent

TKorLinkStringIdent::TKorLinkStringIdent(TKorLinkFlash& flash, std::string defaultValue)
    : TKorLinkStringIdent(flash, 0, std::move(defaultValue), "AANNAANN")
{
}

TKorLinkStringIdent::TKorLinkStringIdent(TKorLinkFlash& flash, int32_t offset, std::string defaultValue,
                                         std::string pattern)
    : TKorLinkStringWorm(flash, offset, 8, std::move(defaultValue)), FPattern(std::move(pattern))
{
}

std::string TKorLinkStringIdent::Read()
{
  std::string value = TKorLinkString::Read();
  // An instrument that does not keep what is written reads blank again after
  // every write, and a vendor whose default is used up has nothing new to
  // write: bound the rounds instead of repeating for ever.
  for (int round = 0; value.empty() && FFault == leOK && round < MaxNewValueRounds; ++round) {
    // With no place in the flash this Write fills only the cache, and the read below returns the
    // value from there.
    Write(NewValue());
    if (FFault == leOK) // a write nobody answered is not read back
      value = TKorLinkString::Read();
  }
  // FFault can still be leOK here: the transfers worked but no value was kept.
  if (value.empty())
    FFailed = true;
  // Caching an empty value also removes blank bytes the lower read left, so the next Read asks the
  // instrument again.
  FCache = value;
  return value;
}

std::string TKorLinkStringIdent::NewValue()
{
  if (!FDefault.empty())
    return FDefault;
  std::string value;
  // The pattern "AANNAANN" gives values such as "QK07MB42"; other pattern characters are copied as
  // they stand.
  const std::size_t length = std::min(FPattern.size(), static_cast<std::size_t>(std::max(FLength, 0)));
  for (std::size_t i = 0; i < length; ++i) {
    switch (FPattern[i]) {
    case 'A': value += static_cast<char>('A' + RandomBelow(26)); break;
    case 'N': value += static_cast<char>('0' + RandomBelow(10)); break;
    default: value += FPattern[i]; break;
    }
  }
  return value;
}

// ---------------------------------------------------------------------------
// TKorLinkStringVendor

TKorLinkStringVendor::TKorLinkStringVendor(TKorLinkFlash& flash, std::string defaultValue)
    : TKorLinkStringIdent(flash, 8, defaultValue.empty() ? std::string("TALVENOR") : std::move(defaultValue),
                          std::string())
{
}

std::string TKorLinkStringVendor::NewValue()
{
  // Once the default is used up this is empty, which Write ignores because its length is not 8, so
  // the remaining rounds change nothing.
  return FDefault;
}

} // namespace korlink
