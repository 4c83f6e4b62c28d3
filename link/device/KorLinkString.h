#pragma once
// Device data items: short strings kept near the top of an instrument's flash
// (ident string, vendor, an eight- and a four-character string). Each item
// knows its place and length, reads and writes through the link's flash
// access, and caches its value. An item found blank (erased flash) is filled
// by the library: with its default, or for the ident string with a freshly
// generated one.
//
// Errors of the flash byte transfers never leave an item; they set Failed().
// No lock: items are used from the thread that identifies the link.
#include <cstdint>
#include <string>

#include "engine/KorError.h"

namespace korlink {

class TKorLinkFlash;

class TKorLinkData {
public:
  TKorLinkData(TKorLinkFlash& flash, int32_t offset, int32_t length);
  virtual ~TKorLinkData() = default;
  TKorLinkData(const TKorLinkData&) = delete;
  TKorLinkData& operator=(const TKorLinkData&) = delete;

  // The flash address of the first byte: the offset itself when it is 0 or
  // more, otherwise counted down from the write-once area. Negative while the
  // item has no place in the flash (flash size undetermined).
  virtual int32_t Address();
  // Stores a value of exactly Length() bytes; any other length is ignored
  // without a trace. With no place in the flash the value lives in the cache
  // only; otherwise the cache is emptied so the next Read fetches what the
  // instrument now holds.
  virtual void Write(const std::string& value);
  // The cached value, or Length() bytes read from the flash (and cached, also
  // after a failure); empty when the item has no place in the flash.
  virtual std::string Read();
  void ClearCache() { FCache.clear(); }

  bool Failed() const { return FFailed; }
  // The code of the transfer error of the last read or write, leOK when its
  // bytes went both ways.
  EKorLinkErrno Fault() const { return FFault; }
  const std::string& Cache() const { return FCache; }
  int32_t Length() const { return FLength; }
  int32_t Offset() const { return FOffset; }

protected:
  TKorLinkFlash& FFlash; // the link's, not owned
  int32_t FLength;
  int32_t FOffset;
  std::string FCache; // empty: nothing cached
  bool FFailed = false;
  EKorLinkErrno FFault = leOK;
};

class TKorLinkString : public TKorLinkData {
public:
  // `defaultValue` is stored into the item when it is found blank; it is used
  // up once it has been stored without error.
  TKorLinkString(TKorLinkFlash& flash, int32_t offset, int32_t length, std::string defaultValue);

  // As the plain read, but a blank item gets its default written (and read
  // back), or reads as empty when there is no default left. A failed read is
  // never taken for blank; a write that got no answer is not read back.
  std::string Read() override;
  // True when the value (read from the item when empty) has exactly Length()
  // bytes, at least one of them 0xFF.
  bool IsBlank(std::string value);

  const std::string& Default() const { return FDefault; }

protected:
  std::string FDefault;
};

// An item in the write-once area, the top 16 bytes of the flash; its offset
// counts from the start of that area.
class TKorLinkStringWorm : public TKorLinkString {
public:
  using TKorLinkString::TKorLinkString;
  int32_t Address() override;
};

// The eight-character ident string (not the identity the instrument answers to
// "?"). When it reads empty, a new value is generated, written and read back.
class TKorLinkStringIdent : public TKorLinkStringWorm {
public:
  // Generate-write-read rounds a Read makes before it gives up on an
  // instrument that does not keep what is written: the item then reads empty
  // and Failed() is set.
  static constexpr int MaxNewValueRounds = 3;

  TKorLinkStringIdent(TKorLinkFlash& flash, std::string defaultValue);

  std::string Read() override;
  // The default while there is one; otherwise a value shaped by the pattern:
  // "A" an upper-case letter, "N" a digit, each chosen at random.
  virtual std::string NewValue();

  const std::string& Pattern() const { return FPattern; }

protected:
  TKorLinkStringIdent(TKorLinkFlash& flash, int32_t offset, std::string defaultValue, std::string pattern);

  std::string FPattern;
};

// The vendor name, just above the ident string. Its default is "TALVENOR"
// unless another is given; once that is used up it has no new value to offer.
class TKorLinkStringVendor : public TKorLinkStringIdent {
public:
  TKorLinkStringVendor(TKorLinkFlash& flash, std::string defaultValue);
  std::string NewValue() override;
};

} // namespace korlink
