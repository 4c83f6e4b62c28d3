#pragma once
// Diagnostic trace lines on standard output. Each line goes out in one write,
// so lines of different threads never interleave within a line.
//
// A write to a standard output whose reader has gone never raises SIGPIPE, from
// whichever thread it comes: tracing must not end the host program. The line
// is then lost, and so is any other failed write's.
#include <string_view>

namespace korlink {

void WriteTraceLine(std::string_view text);

} // namespace korlink
