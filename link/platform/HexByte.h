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

// The value of one hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace korlink
