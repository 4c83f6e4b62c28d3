/*
 * Maps event kinds to their written names and back through one table, and shapes the bytes a
 * record carries. SetLogBytes limits them while the record is made; LogHex and LogText spell out
 * what was kept when it is written.
 */
#include "log/LogRecord.h"

#include <array>
#include <utility>

#include "platform/HexByte.h"

namespace korlink {

namespace {

// An event without a pair here is written as "?", a name LogEvFromName does not find.
constexpr std::array<std::pair<TLogEv, std::string_view>, 13> EvNames{{
    {TLogEv::Open, "open"},
    {TLogEv::Opened, "opened"},
    {TLogEv::Command, "command"},
    {TLogEv::Issue, "issue"},
    {TLogEv::Echo, "echo"},
    {TLogEv::Reply, "reply"},
    {TLogEv::Timeout, "timeout"},
    {TLogEv::Fault, "fault"},
    {TLogEv::Discard, "discard"},
    {TLogEv::Close, "close"},
    {TLogEv::Lost, "lost"},
    {TLogEv::Reconnected, "reconnected"},
    {TLogEv::Dropped, "dropped"},
}};

} // namespace

std::string_view LogEvName(TLogEv ev)
{
  for (const auto& [value, name] : EvNames)
    if (value == ev)
      return name;
  return "?";
}

std::optional<TLogEv> LogEvFromName(std::string_view name)
{
  for (const auto& [value, written] : EvNames)
    if (written == name)
      return value;
  return std::nullopt;
}

void SetLogBytes(TLogRecord& record, char dir, std::string_view bytes, int64_t cap)
{
  record.Dir = dir;
  record.Count = static_cast<int64_t>(bytes.size());
  // A cap below 2 cannot give two non-empty halves, so it turns trimming off.
  if (cap < 2 || record.Count <= cap) {
    record.Bytes.assign(bytes);
    record.Cut = 0;
    return;
  }
  // The tail takes the odd byte: 12 bytes with a cap of 5 keep the first 2 and the last 3, and Cut
  // is 7.
  const std::size_t head = static_cast<std::size_t>(cap / 2);
  const std::size_t tail = static_cast<std::size_t>(cap - cap / 2);
  record.Bytes.assign(bytes.substr(0, head));
  record.Bytes.append(bytes.substr(bytes.size() - tail));
  record.Cut = record.Count - cap;
}

std::string LogHex(std::string_view bytes)
{
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes)
    hex += HexByte(static_cast<uint8_t>(c));
  return hex;
}

std::string LogText(std::string_view bytes)
{
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    // A backslash passes unescaped, so this text cannot be turned back into bytes with certainty;
    // the reader uses the hex.
    if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      text += "\\x";
      text += HexByte(byte);
    }
  }
  return text;
}

} // namespace korlink
