#pragma once
// A byte as two lower-case hexadecimal digits, high nibble first. The command
// pipe, flash access and the virtual instrument all speak this form, and the
// instrument takes only lower-case digits.
#include <cstdint>
#include <string>

namespace korlink {

inline std::string HexByte(uint8_t value)
{
  static constexpr char Digits[] = "0123456789abcdef";
  return {Digits[value >> 4], Digits[value & 0x0F]};
}

} // namespace korlink
