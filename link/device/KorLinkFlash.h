#pragma once
// Byte access to an instrument's flash memory through the instrument command
// language, and the flash size, which follows from the instrument's identity.
// Each link owns one and lends it to its device strings.
//
// No lock: it runs in the thread that reads the device strings (the one that
// opens and identifies the link); the link's Reply waits until every queued
// command has been issued and checked, which orders the traffic.
#include <cstdint>
#include <string>

namespace korlink {

class TKorLink;

class TKorLinkFlash {
public:
  // The top this many bytes are the write-once area.
  static constexpr int32_t WormSize = 16;

  explicit TKorLinkFlash(TKorLink& link);
  TKorLinkFlash(const TKorLinkFlash&) = delete;
  TKorLinkFlash& operator=(const TKorLinkFlash&) = delete;

  // The flash byte at `address`. Raises EKorLink(leInvalid) before sending
  // anything when the address lies outside the flash (every address while the
  // size is undetermined); errors of the link's Command and Reply pass
  // through. Reply digits that are not hexadecimal read as 0.
  uint8_t ReadByte(int32_t address);
  // Stores `value` at `address`; the same range check and errors as ReadByte.
  // What the instrument reports back is not compared with the value.
  void WriteByte(int32_t address, uint8_t value);

  // The flash size in bytes, or 0 while the identity does not tell it; asks
  // the link for the identity until it does, then never again.
  int32_t Size();
  // The first address of the write-once area: Size() - 16 (-16 while unknown).
  int32_t DataSize() { return Size() - WormSize; }

  static std::string HexByte(uint8_t value);

private:
  void CheckAddress(int32_t address);

  TKorLink& FLink;
  int32_t FDataRegister = 16;
  int32_t FAddressRegister = 17;
  int32_t FSize = 0;
};

} // namespace korlink
