// korlink: the command-line tool over the link library.
#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "korlink.h"

namespace korlink::cli {

namespace {

constexpr const char* Examples = R"(Examples:
  korlink parse 'NIL:' 'UDP:10.0.0.7:4002'   show how probe lines are read
  korlink parse --file examples/korvane/korvane.prb
  korlink scan --why                          open every instrument the probe file reaches
  korlink send --hex "?"                      ask the first one who it is
  korlink shell                               type commands at one instrument
  korlink --trace 0x0284 send "?"             trace errors, chunks and commands
  korlink log /tmp/kor.log --link 0            read a dialogue log (KORLINK_LOG=PATH writes one)
  korlink serve                               share the instruments with other programs
  korlink token alice                         a token for a client of korlink serve
  korlink discover                            the servers that announce themselves nearby
  korlink <command> --help                    options of one command

--probe and --trace may stand before or after the command.

Environment:
  KORLINK_TRACE   default trace word (decimal or 0x-hex); --trace replaces it
  KORLINK_LOG     write the dialogue log to this file (see korlink log --help)
  KORLINK_REMOTE_TOKEN, KORLINK_REMOTE_TOKEN_FILE, KORLINK_REMOTE_CA,
  KORLINK_REMOTE_CERT, KORLINK_REMOTE_KEY
                  credentials for REMOTE: probe lines (see korlink serve --help)
)";

// The names of the tool's commands, for a message about an unknown one.
std::string CommandNames(CLI::App& app)
{
  std::string names;
  // Without a filter get_subcommands returns only the commands found while parsing. A filter that
  // accepts everything makes it return all that are registered.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + command->get_name();
  return names;
}

// Usage errors as the tool's other messages: "korlink: " and the reason.
int ReportUsage(CLI::App& app, const CLI::ParseError& error)
{
  // CLI11's own message serves unless no command was recognized and arguments are left over. For
  // "korlink scna" the first leftover is "scna", so the message names it and lists the commands
  // that exist.
  std::string message = error.what();
  if (app.get_subcommands().empty() && !app.remaining().empty())
    message = "unknown command " + app.remaining().front() + "; the commands are " + CommandNames(app);
  std::fprintf(stderr, "korlink: %s\nkorlink: see korlink --help\n", message.c_str());
  return UsageExit;
}

int Run(int argc, char** argv)
{
  CLI::App app{"korlink: talk to Korvane measurement instruments through the link library"};
  app.footer(Examples);
  app.set_version_flag("--version", LinkVersion());
  // Exactly one command has to be given; none, or a second one, is a parse error.
  app.require_subcommand(1);
  // The scan, send, serve and shell commands register these two again on themselves, which is what
  // lets them stand on either side of the command.
  AddProbeOption(app);
  AddTraceOption(app);
  // Before any command runs, once --trace has had its say.
  app.parse_complete_callback(CheckTraceEnvironment);

  AddDiscoverCommand(app);
  AddLogCommand(app);
  AddParseCommand(app);
  AddPortsCommand(app);
  AddScanCommand(app);
  AddSendCommand(app);
  AddServeCommand(app);
  AddShellCommand(app);
  AddTokenCommand(app);

  // The chosen command runs inside app.parse, through its callback, so this try spans the whole
  // work of the tool. A failure thrown as ECommandFailed passes on to main.
  try {
    // The help and version requests are themselves derived from CLI::ParseError, so their handlers
    // must stand before the general one, or "korlink --help" would be reported as a usage error.
    // For them app.exit prints the text and returns 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForAllHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForVersion& request) {
    return app.exit(request);
  } catch (const CLI::ParseError& error) {
    return ReportUsage(app, error);
  }
  return 0;
}

} // namespace
} // namespace korlink::cli

int main(int argc, char** argv)
{
  // ECommandFailed is caught first so that its own code becomes the exit status, instead of the 1
  // given for other exceptions.
  try {
    return korlink::cli::Run(argc, argv);
  } catch (const korlink::cli::ECommandFailed& failure) {
    // An empty message means the command has already told its errors, as send and shell do for
    // link faults, so only the code is passed on.
    if (*failure.what() != '\0')
      std::fprintf(stderr, "korlink: %s\n", failure.what());
    return failure.Code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korlink: %s\n", error.what());
    return 1;
  }
}
