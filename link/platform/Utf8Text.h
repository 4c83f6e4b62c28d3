#pragma once
// Text from devices and files may hold any bytes. Read as UTF-8, a byte that
// is not part of a valid sequence stands for the character of its value, so
// every byte string has one reading and nothing is dropped.
#include <string>

namespace korlink {

// The characters of a byte string, read as above.
std::u32string Utf8Characters(const std::string& bytes);
// One character appended as UTF-8.
void AppendUtf8(std::string& out, char32_t c);
// The byte string as valid UTF-8, read as above.
std::string ValidUtf8(const std::string& bytes);

} // namespace korlink
