#pragma once
// How the tool shows bytes: replies in their two forms, and names or probe
// lines made safe for a terminal.
#include <string>

namespace korlink::cli {

// Bytes below 0x30 as "." and the rest unchanged.
std::string TextForm(const std::string& bytes);
// Two upper-case hex digits and "," per byte.
std::string HexForm(const std::string& bytes);
// Control bytes as \xHH.
std::string Printable(const std::string& text);

} // namespace korlink::cli
