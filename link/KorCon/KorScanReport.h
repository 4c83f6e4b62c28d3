#pragma once
// What a scan made of each probe line, for front ends that explain a scan.
// The scan itself stays silent; it only tells whoever asked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korlink {

struct TScanReport {
  // Position among the probe lines, from 0: line Index + 1 of the probe file.
  std::size_t Index = 0;
  // The line as read.
  std::string Line;
  // Index of the link the line opened, or -1.
  int32_t Link = -1;
  // Why no link, in words; empty when one opened. One of "blank line",
  // "comment", "not a valid probe line (<which part>)", "duplicate of line N"
  // (N counted from 1, the line whose link is open under the same name), or
  // why the link did not open ("no answer within 2000 ms", ...).
  std::string Reason;
};

// Told once per line a scan offers, in file order, on the scanning thread.
using TScanReportHook = std::function<void(const TScanReport&)>;

} // namespace korlink
