#pragma once
// The history file's form: one line per command, the link's name and the
// command separated by a tab, with backslash, tab, CR and LF escaped so that
// any byte string fits on its line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korlink {

using THistoryEntry = std::pair<std::string, std::string>; // link name, command

std::string HistoryLines(const std::vector<THistoryEntry>& entries);
// The entries of `text`, oldest first; a line without a tab is passed over.
std::vector<THistoryEntry> ParseHistoryLines(std::string_view text);

} // namespace korlink
