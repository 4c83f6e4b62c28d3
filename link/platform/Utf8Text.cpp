/*
 * Turns arbitrary bytes into characters and back into well-formed UTF-8. ValidUtf8 chains the
 * other two: Utf8Characters decodes, falling back to single byte values, and AppendUtf8 encodes
 * each character again, so valid input comes out unchanged.
 */
#include "platform/Utf8Text.h"

namespace korlink {

std::u32string Utf8Characters(const std::string& bytes)
{
  std::u32string text;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t c = lead;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    // C0 and C1 are left out, as they could only begin overlong forms; such leads keep length 0
    // and count as invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F;
      low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    }
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byte(i + k);
      valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      c = (c << 6) | (next & 0x3F);
    }
    if (lead < 0x80 || !valid) {
      // Only the lead is consumed, so the bytes after it are read afresh: E2 82 41 yields U+00E2,
      // U+0082 and "A".
      text += static_cast<char32_t>(lead);
      ++i;
    } else {
      text += c;
      i += length;
    }
  }
  return text;
}

// Does not check its argument; Utf8Characters never yields surrogates or values past U+10FFFF.
void AppendUtf8(std::string& out, char32_t c)
{
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The result may be longer than the input: a lone FF becomes C3 BF.
std::string ValidUtf8(const std::string& bytes)
{
  std::string out;
  for (const char32_t c : Utf8Characters(bytes))
    AppendUtf8(out, c);
  return out;
}

} // namespace korlink
