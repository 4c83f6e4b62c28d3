#pragma once
// ASCII letter case, the same in every locale: names, keywords and host names
// are compared byte for byte apart from the 26 letters, and bytes above 0x7F
// never change.
#include <string>
#include <string_view>

namespace korlink {

constexpr char AsciiLower(char c)
{
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c)
{
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLowered(std::string_view text)
{
  std::string result(text);
  for (char& c : result)
    c = AsciiLower(c);
  return result;
}

inline std::string AsciiUppered(std::string_view text)
{
  std::string result(text);
  for (char& c : result)
    c = AsciiUpper(c);
  return result;
}

// Equal but for ASCII letter case; equal texts have equal AsciiLowered forms.
constexpr bool SameTextAscii(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  return true;
}

} // namespace korlink
