/*
 * Turns history entries into text and back, one line each: link, tab, command. Escaping keeps raw
 * tabs and newlines out of both fields, so the parser can split on them before it unescapes.
 */
#include "HistoryFile.h"

namespace korlink {

namespace {

void Escape(std::string& out, std::string_view text)
{
  for (const char c : text) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
    }
  }
}

std::string Unescape(std::string_view text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    // Any other escaped character stands for itself, which is how a doubled backslash becomes one.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

} // namespace

std::string HistoryLines(const std::vector<THistoryEntry>& entries)
{
  std::string text;
  for (const auto& [link, command] : entries) {
    Escape(text, link);
    text += '\t';
    Escape(text, command);
    text += '\n';
  }
  return text;
}

std::vector<THistoryEntry> ParseHistoryLines(std::string_view text)
{
  std::vector<THistoryEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t tab = line.find('\t');
    // A line without a tab is skipped, so the next Add that rewrites the file drops it.
    if (tab != std::string_view::npos)
      entries.emplace_back(Unescape(line.substr(0, tab)), Unescape(line.substr(tab + 1)));
  }
  return entries;
}

} // namespace korlink
