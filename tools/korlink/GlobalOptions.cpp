// The options every command takes, before or after the command's name.
#include <cstdlib>
#include <string>

#include "Commands.h"

namespace korlink::cli {

namespace {

// Decimal or 0x-hex, at most 16 bits; "" for a valid word, else the reason.
std::string ParseTraceWord(const std::string& text, uint16_t& word)
{
  // A bare "0x" is too short to count as hex, so it is read as decimal and refused for its "x".
  // Signs and spaces are refused too, though strtoul would take them.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return "trace flags must be a decimal or 0x-hexadecimal number: " + text;
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  // The length limit counts leading zeros, so "000000004" is refused although its value is 4.
  // "65535" passes and "65536" does not. The caller's word is written only on success.
  if (digits.size() > 8 || value > 0xFFFFu)
    return "trace flags must fit in 16 bits: " + text;
  word = static_cast<uint16_t>(value);
  return {};
}

} // namespace

// One object for the whole process: the parser writes into it and CheckTraceEnvironment reads it.
TGlobalOptions& GlobalOptions()
{
  static TGlobalOptions options;
  return options;
}

void AddTraceOption(CLI::App& app)
{
  app.add_option_function<std::string>(
         "--trace",
         [](const std::string& text) {
           uint16_t word = 0;
           if (const std::string error = ParseTraceWord(text, word); !error.empty())
             throw CLI::ValidationError("--trace", error);
           // Reached only with a valid word. The environment gets it in decimal, so "0x0180"
           // becomes "384", and any inherited value is overwritten.
           GlobalOptions().TraceGiven = true;
           // Links read their starting trace word from the environment.
           ::setenv("KORLINK_TRACE", std::to_string(word).c_str(), 1);
         },
         "Trace flags for the links opened (decimal or 0x-hex): 0x0004 errors, 0x0080 chunks, "
         "0x0100 replies, 0x0200 commands; replaces KORLINK_TRACE")
      ->type_name("FLAGS");
}

void AddProbeOption(CLI::App& app)
{
  app.add_option("--probe", GlobalOptions().Probe,
                 "Probe file name, searched as the library does: $XDG_CONFIG_HOME/korvane (or "
                 "~/.config/korvane), ~/.korvane/config, /etc/korvane; never the working directory")
      ->type_name("NAME")
      ->capture_default_str();
}

// Must run after the command line is parsed, since TraceGiven is false until then. It only
// validates: the parsed word is dropped and the environment stays as it was. An unset or empty
// variable is accepted.
void CheckTraceEnvironment()
{
  if (GlobalOptions().TraceGiven)
    return;
  const char* text = std::getenv("KORLINK_TRACE");
  if (text == nullptr || *text == '\0')
    return;
  uint16_t word = 0;
  if (const std::string error = ParseTraceWord(text, word); !error.empty())
    throw ECommandFailed(UsageExit, "KORLINK_TRACE: " + error);
}

} // namespace korlink::cli
