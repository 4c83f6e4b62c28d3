#pragma once
// Diagnostic trace lines on standard output. Each line goes out in one write,
// so lines of different threads never interleave within a line.
#include <string_view>

namespace korlink {

void WriteTraceLine(std::string_view text);

} // namespace korlink
