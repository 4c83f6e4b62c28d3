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

// Options given before the subcommand, readable by every command.
struct TGlobalOptions {
  // Trace word for the links a command opens: KORLINK_TRACE, replaced by --trace.
  uint16_t Trace = 0;
};

TGlobalOptions& GlobalOptions();

// Exit status of a command line the tool cannot act on: a bad option, a
// missing argument, a file that cannot be read.
constexpr int UsageExit = 2;

// Ends the command: main prints the message on stderr and exits with `code`.
class ECommandFailed : public std::runtime_error {
public:
  ECommandFailed(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

private:
  int FCode;
};

void AddParseCommand(CLI::App& app);
void AddPortsCommand(CLI::App& app);
void AddScanCommand(CLI::App& app);
void AddSendCommand(CLI::App& app);
void AddShellCommand(CLI::App& app);

} // namespace korlink::cli
