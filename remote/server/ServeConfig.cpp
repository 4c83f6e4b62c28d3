/*
 * Turns configuration text into a TServeConfig in one pass, throwing at the first line that does
 * not fit. Each line is cut at '#', trimmed and split, and its key picks a handler from a table
 * that checks the value and stores it. Handlers and error messages share the reader's current line
 * number and key, so both are set before a value is looked at. A reader gathers into its own
 * fields and so serves a single Read.
 */
#include "server/ServeConfig.h"

#include <fstream>
#include <functional>
#include <map>

#include "server/ServeOptions.h"

namespace korlink::remote {

namespace {

std::string Trimmed(const std::string& text)
{
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  // For "  a b " first is 2 and the last kept character is at 4, so 4 + 1 - 2 = 3 characters
  // remain.
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

class TConfigReader {
public:
  TConfigReader(const std::string& path) : FPath(path) {}

  TServeConfig Read()
  {
    std::ifstream in(FPath);
    if (!in)
      throw ERefused("cannot read the configuration file " + FPath);
    const std::map<std::string, std::function<void(const std::string&)>> keys{
        {"probe", [this](const std::string& value) { Once(FConfig.Probe, value); }},
        {"listen", [this](const std::string& value) { FConfig.Listen.push_back(value); }},
        {"tokens", [this](const std::string& value) { Once(FConfig.Tokens, File(value)); }},
        {"tls-cert", [this](const std::string& value) { Once(FConfig.TlsCert, File(value)); }},
        {"tls-key", [this](const std::string& value) { Once(FConfig.TlsKey, File(value)); }},
        {"client-ca", [this](const std::string& value) { Once(FConfig.ClientCa, File(value)); }},
        {"read-only", [this](const std::string& value) { Names(value); }},
        {"limit", [this](const std::string& value) { Once(FConfig.Limit, Count(value)); }},
        {"announce", [this](const std::string& value) { Once(FConfig.Announce, YesNo(value)); }},
    };
    for (std::string line; std::getline(in, line);) {
      ++FLine;
      // The cut comes before the split, so a '#' inside a value ends it too; without one, find
      // gives npos and substr keeps the whole line.
      line = Trimmed(line.substr(0, line.find('#')));
      if (line.empty())
        continue;
      // The first '=' splits, so a value may hold further ones.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos)
        Fail("want KEY = VALUE: " + line);
      FKey = Trimmed(line.substr(0, equals));
      const std::string value = Trimmed(line.substr(equals + 1));
      const auto key = keys.find(FKey);
      if (key == keys.end())
        Fail("unknown key " + FKey +
             "; the keys are probe, listen, tokens, tls-cert, tls-key, client-ca, "
             "read-only, limit, announce");
      if (value.empty())
        Fail(FKey + " needs a value");
      key->second(value);
    }
    return FConfig;
  }

private:
  [[noreturn]] void Fail(const std::string& reason) const
  {
    throw ERefused(FPath + ":" + std::to_string(FLine) + ": " + reason);
  }

  template <typename T> void Once(std::optional<T>& field, T value) const
  {
    // Presence counts, not content: after "announce = no" the field is set, and a second announce
    // is refused.
    if (field)
      Fail(FKey + " is given twice");
    field = std::move(value);
  }

  std::string File(const std::string& value) const
  {
    // front() needs a non-empty value, which Read has ensured before it calls a handler.
    if (value.front() != '/')
      Fail(FKey + " needs an absolute path: " + value);
    return value;
  }

  void Names(const std::string& value)
  {
    std::size_t start = 0;
    for (std::size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1)
      Name(value.substr(start, comma - start));
    // What follows the last comma is a name too, so "a," fails on its empty second name.
    Name(value.substr(start));
  }
  void Name(const std::string& name)
  {
    const std::string trimmed = Trimmed(name);
    if (trimmed.empty())
      Fail("read-only has an empty name");
    FConfig.ReadOnly.push_back(trimmed);
  }

  int32_t Count(const std::string& value) const
  {
    // Length and digits are tested before stoi, which throws on other text or on overflow; seven
    // digits reach at most 9999999. 1000001 gets through here and is refused by the check below.
    if (value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(value) < 1)
      Fail(FKey + " must be a number from 1 to 1000000: " + value);
    const int32_t count = std::stoi(value);
    if (count > 1000000)
      Fail(FKey + " must be a number from 1 to 1000000: " + value);
    return count;
  }

  bool YesNo(const std::string& value) const
  {
    if (value != "yes" && value != "no")
      Fail(FKey + " must be yes or no: " + value);
    return value == "yes";
  }

  const std::string FPath;
  int FLine = 0;
  std::string FKey;
  TServeConfig FConfig;
};

} // namespace

TServeConfig ReadServeConfig(const std::string& path)
{
  return TConfigReader(path).Read();
}

} // namespace korlink::remote
