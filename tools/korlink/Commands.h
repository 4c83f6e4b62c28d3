#pragma once
// The subcommands of the korlink tool. Each lives in its own source file and
// registers itself on the application through one Add...Command function, so
// main.cpp only lists them. A command runs as its subcommand's callback; it
// reports a failure by throwing ECommandFailed.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace korlink::cli {

// Options that may stand before or after the command's name.
struct TGlobalOptions {
  // Probe file name for the commands that open links.
  std::string Probe = "korvane.prb";
  // --trace was given: it replaces KORLINK_TRACE.
  bool TraceGiven = false;
};

TGlobalOptions& GlobalOptions();
// Adds --trace, or --probe, to the tool or to one command.
void AddTraceOption(CLI::App& app);
void AddProbeOption(CLI::App& app);
// A KORLINK_TRACE the links would misread is refused as a bad --trace is;
// throws ECommandFailed(UsageExit). Nothing to check once --trace was given.
void CheckTraceEnvironment();

// Exit status of a command line the tool cannot act on: a bad option, a
// missing argument, a file that cannot be read.
constexpr int UsageExit = 2;

// Ends the command: main prints the message, when there is one, on stderr and
// exits with `code`. An empty message is for a command that has told its
// failures already.
class ECommandFailed : public std::runtime_error {
public:
  ECommandFailed(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

private:
  int FCode;
};

void AddDiscoverCommand(CLI::App& app);
void AddLogCommand(CLI::App& app);
void AddParseCommand(CLI::App& app);
void AddPortsCommand(CLI::App& app);
void AddScanCommand(CLI::App& app);
void AddSendCommand(CLI::App& app);
void AddServeCommand(CLI::App& app);
void AddShellCommand(CLI::App& app);
void AddTokenCommand(CLI::App& app);

} // namespace korlink::cli
