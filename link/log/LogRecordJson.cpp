// A record as one line of JSON, and back.
#include <nlohmann/json.hpp>

#include "log/LogRecord.h"
#include "platform/HexByte.h"

namespace korlink {

namespace {

using nlohmann::json;

// Here "n" is the number of bytes kept, which for a capped echo or chunk is less than what went
// over the wire.
nlohmann::ordered_json BytesJson(std::string_view bytes)
{
  return {{"hex", LogHex(bytes)}, {"text", LogText(bytes)}, {"n", bytes.size()}};
}

// The bytes that `hex` spells, or nullopt when it is not pairs of hex digits.
std::optional<std::string> FromHex(std::string_view hex)
{
  // The even length also keeps hex[i + 1] inside the text in the loop below.
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    // The first digit is the high half: "2a" gives 2 * 16 + 10 = 42.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// A reader's complaint about one line.
struct EBadLine {
  // Not a std::exception: ParseLogLine catches it by its own type, so another caller of
  // RecordFromJson would have to do the same.
  std::string What;
};

// The reference points into `object` and lives no longer than it does. A value that is not a JSON
// object finds nothing, so "expected": 5 is reported as having no "hex".
const json& Need(const json& object, const char* key)
{
  const auto it = object.find(key);
  if (it == object.end())
    throw EBadLine{std::string("no \"") + key + "\""};
  return *it;
}

std::string NeedString(const json& object, const char* key)
{
  const json& value = Need(object, key);
  if (!value.is_string())
    throw EBadLine{std::string("\"") + key + "\" is not a string"};
  return value.get<std::string>();
}

int64_t NeedInteger(const json& object, const char* key)
{
  const json& value = Need(object, key);
  // Goes by how the number is written: 3 passes, while 3.0 is a floating-point value and is
  // refused.
  if (!value.is_number_integer())
    throw EBadLine{std::string("\"") + key + "\" is not a whole number"};
  return value.get<int64_t>();
}

std::string NeedBytes(const json& object, const char* key)
{
  const std::optional<std::string> bytes = FromHex(NeedString(object, key));
  if (!bytes)
    throw EBadLine{std::string("\"") + key + "\" is not hex bytes"};
  return *bytes;
}

// Throws EBadLine at the first thing that does not fit, so a half-filled record never reaches the
// caller. Keys it does not look for are ignored.
TLogRecord RecordFromJson(const json& line)
{
  if (!line.is_object())
    throw EBadLine{"not a JSON object"};
  // Checked before the other keys, so a line of another version is refused for its version and not
  // for some key it lacks.
  if (NeedInteger(line, "v") != TLogRecord::Version)
    throw EBadLine{"schema version is not 1"};
  TLogRecord record;
  const std::optional<TLogEv> ev = LogEvFromName(NeedString(line, "ev"));
  if (!ev)
    throw EBadLine{"unknown \"ev\""};
  record.Ev = *ev;
  const std::optional<int64_t> wall = ParseRfc3339Us(NeedString(line, "t"));
  if (!wall)
    throw EBadLine{"\"t\" is not an RFC 3339 time"};
  record.WallUs = *wall;
  record.Ns = NeedInteger(line, "ns");
  record.Pid = static_cast<int32_t>(NeedInteger(line, "pid"));
  // The key must be there even for a link without an index, which is written as null; leaving it
  // out is an error.
  const json& link = Need(line, "link");
  if (link.is_number_integer())
    record.Link = link.get<int32_t>();
  else if (!link.is_null())
    throw EBadLine{"\"link\" is neither a whole number nor null"};
  record.Name = NeedString(line, "name");
  // "dir" marks a record with bytes and makes "hex" and "n" required. "text" is not read, since
  // the hex alone restores the bytes, and a missing "cut" means nothing was left out.
  if (line.contains("dir")) {
    const std::string dir = NeedString(line, "dir");
    if (dir != ">" && dir != "<")
      throw EBadLine{"\"dir\" is neither \">\" nor \"<\""};
    record.Dir = dir[0];
    record.Bytes = NeedBytes(line, "hex");
    record.Count = NeedInteger(line, "n");
    record.Cut = line.contains("cut") ? NeedInteger(line, "cut") : 0;
  } else if (line.contains("n")) {
    record.Count = NeedInteger(line, "n");
  }
  if (line.contains("ms")) {
    // Indexing a const json needs the key to exist, which the contains() test above ensures.
    if (!line["ms"].is_number())
      throw EBadLine{"\"ms\" is not a number"};
    record.Ms = line["ms"].get<double>();
  }
  if (line.contains("ok")) {
    if (!line["ok"].is_boolean())
      throw EBadLine{"\"ok\" is not true or false"};
    record.Ok = line["ok"].get<bool>();
  }
  if (line.contains("expected"))
    record.Expected = NeedBytes(Need(line, "expected"), "hex");
  if (line.contains("received"))
    record.Received = NeedBytes(Need(line, "received"), "hex");
  if (line.contains("code"))
    record.Code = NeedString(line, "code");
  if (line.contains("error"))
    record.Error = NeedString(line, "error");
  // "count" is the number of lost records and fills Dropped; the record's own Count travels as
  // "n".
  if (line.contains("count"))
    record.Dropped = NeedInteger(line, "count");
  if (line.contains("id"))
    record.Identity = NeedString(line, "id");
  return record;
}

} // namespace

// Optional parts are written only when they are set, and RecordFromJson relies on that: a missing
// key leaves the field at its default. A key added or renamed here needs the same change there.
std::string ToJsonLine(const TLogRecord& record)
{
  // Written in the order a person reads them: when, where, what.
  nlohmann::ordered_json line;
  line["v"] = TLogRecord::Version;
  line["t"] = Rfc3339Us(record.WallUs);
  line["ns"] = record.Ns;
  line["pid"] = record.Pid;
  // Both branches are wrapped because the conditional needs one type; the key is always written,
  // as Need(line, "link") expects.
  line["link"] = record.Link ? nlohmann::ordered_json(*record.Link) : nlohmann::ordered_json(nullptr);
  line["name"] = record.Name;
  line["ev"] = LogEvName(record.Ev);
  if (record.Dir != 0) {
    line["dir"] = std::string(1, record.Dir);
    line["hex"] = LogHex(record.Bytes);
    line["text"] = LogText(record.Bytes);
    line["n"] = record.Count;
    if (record.Cut > 0)
      line["cut"] = record.Cut;
  } else if (record.Ev == TLogEv::Discard) {
    // A discard has a byte count but no direction or bytes: 12 bytes thrown away become "n":12
    // with no "dir".
    line["n"] = record.Count;
  }
  if (record.Ms)
    line["ms"] = *record.Ms;
  if (record.Ok)
    line["ok"] = *record.Ok;
  if (record.Expected)
    line["expected"] = BytesJson(*record.Expected);
  if (record.Received)
    line["received"] = BytesJson(*record.Received);
  if (!record.Code.empty())
    line["code"] = record.Code;
  if (!record.Error.empty())
    line["error"] = record.Error;
  // Chosen by the event and not by the value, so a dropped record shows its count even when it is
  // zero.
  if (record.Ev == TLogEv::Dropped)
    line["count"] = record.Dropped;
  if (!record.Identity.empty())
    line["id"] = record.Identity;
  // Names and identities are bytes from probe files and instruments, not
  // necessarily UTF-8: replaced rather than refused, so a line is never lost.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Malformed JSON and values that do not fit both end as nullopt; `error` is left untouched on
// success.
std::optional<TLogRecord> ParseLogLine(std::string_view line, std::string* error)
{
  try {
    return RecordFromJson(json::parse(line));
  } catch (const json::exception& e) {
    if (error != nullptr)
      *error = std::string("not valid JSON (") + e.what() + ")";
  } catch (const EBadLine& bad) {
    if (error != nullptr)
      *error = bad.What;
  }
  return std::nullopt;
}

} // namespace korlink
