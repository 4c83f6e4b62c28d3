/*
 * Turns raw bytes into display text one byte at a time, casting each to unsigned char first, since
 * a byte from 0x80 up would be negative where char is signed and would fail the comparisons and
 * the digit lookup.
 */
#include "TextForms.h"

namespace korlink::cli {

std::string TextForm(const std::string& bytes)
{
  std::string text = bytes;
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x30)
      c = '.';
  return text;
}

std::string HexForm(const std::string& bytes)
{
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += Digits[b >> 4];
    text += Digits[b & 0x0F];
    text += ',';
  }
  return text;
}

std::string Printable(const std::string& text)
{
  static const char Digits[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Escape, 0x1B, becomes the four characters \x1b. Bytes from 0x80 up pass unchanged, so UTF-8
    // names stay readable.
    if (b < 0x20 || b == 0x7F) {
      shown += "\\x";
      shown += Digits[b >> 4];
      shown += Digits[b & 0x0F];
    } else {
      shown += c;
    }
  }
  return shown;
}

} // namespace korlink::cli
