#pragma once
// The order a concurrent scan keeps: a line waits for every earlier line that
// could reach one of its devices, so that each line finds its devices just as
// a scan that opens one line after another would leave them.
#include <cstddef>
#include <vector>

#include "KorCon/KorDeviceClaims.h"

namespace korlink {

// For each line, given the claims of every line in file order: the earlier
// lines it must wait for. An exclusive claim waits for every earlier line
// with a claim on that device; a shared claim waits only for earlier
// exclusive ones. A line need not list what it waits for already through
// another line it waits for.
std::vector<std::vector<std::size_t>> ScanOrder(const std::vector<std::vector<TDeviceClaim>>& claims);

} // namespace korlink
