// korlink: the command-line tool over the link library.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Commands.h"
#include "engine/KorLink.h"

#ifndef KORLINK_VERSION
#define KORLINK_VERSION "unknown"
#endif

namespace korlink::cli {

TGlobalOptions& GlobalOptions()
{
  static TGlobalOptions options;
  return options;
}

namespace {

constexpr const char* Examples = R"(Examples:
  korlink parse 'NIL:' 'UDP:10.0.0.7:4002'   show how probe lines are read
  korlink parse --file examples/korvane/korvane.prb
  korlink scan                                open every instrument the probe file reaches
  korlink send --hex "?"                      ask the first one who it is
  korlink shell                               type commands at one instrument
  korlink --trace 0x0184 <command> ...        trace errors, chunks and replies
  korlink <command> --help                    options of one command

Environment:
  KORLINK_TRACE   default trace word (decimal or 0x-hex); --trace replaces it
)";

// Decimal or 0x-hex, at most 16 bits; "" for a valid word, else the reason.
std::string ParseTraceWord(const std::string& text, uint16_t& word)
{
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return "trace flags must be a decimal or 0x-hexadecimal number: " + text;
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  if (digits.size() > 8 || value > 0xFFFFu)
    return "trace flags must fit in 16 bits: " + text;
  word = static_cast<uint16_t>(value);
  return {};
}

int Run(int argc, char** argv)
{
  CLI::App app{"korlink: talk to Korvane measurement instruments through the link library"};
  app.footer(Examples);
  app.set_version_flag("--version", KORLINK_VERSION);
  app.require_subcommand(1);

  GlobalOptions().Trace = TraceFromEnvironment();
  app.add_option_function<std::string>(
         "--trace",
         [](const std::string& text) {
           uint16_t word = 0;
           if (const std::string error = ParseTraceWord(text, word); !error.empty())
             throw CLI::ValidationError("--trace", error);
           GlobalOptions().Trace = word;
           // Links read their starting trace word from the environment.
           setenv("KORLINK_TRACE", std::to_string(word).c_str(), 1);
         },
         "Trace flags for the links opened (decimal or 0x-hex): 0x0004 errors, 0x0080 chunks, "
         "0x0100 replies, 0x0200 commands")
      ->type_name("FLAGS");

  AddParseCommand(app);
  AddPortsCommand(app);
  AddScanCommand(app);
  AddSendCommand(app);
  AddShellCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error); // prints help, the version or the error
    return code == 0 ? 0 : UsageExit;
  }
  return 0;
}

} // namespace
} // namespace korlink::cli

int main(int argc, char** argv)
{
  try {
    return korlink::cli::Run(argc, argv);
  } catch (const korlink::cli::ECommandFailed& failure) {
    std::fprintf(stderr, "korlink: %s\n", failure.what());
    return failure.Code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korlink: %s\n", error.what());
    return 1;
  }
}
