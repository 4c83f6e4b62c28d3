// korlink send: sends commands to one link and prints each reply as one line.
#include <iostream>
#include <memory>
#include <vector>

#include "Commands.h"
#include "LinkSession.h"

namespace korlink::cli {

namespace {

constexpr const char* SendDescription =
    R"(Each COMMAND is sent in turn; the reply bytes that arrive until the link has
been quiet for --timeout are printed as one line: bytes below 0x30 as "." and
the others unchanged, or with --hex as upper-case hex pairs each followed by
",". A command the instrument does not answer gives an empty line.

Exit status 0 once every command was sent, 1 when no link opened or --link
names none, 2 for a usage error or a probe file that cannot be read.

Examples:
  korlink send "?"                          identity of the first instrument
  korlink send --link 1 --hex "?"
  korlink send --link 'NIL:' --layer 1 "?"  through the command pipe
)";

struct TSendOptions : TLinkOptions {
  std::vector<std::string> Commands;
};

void RunSend(const TSendOptions& options)
{
  TLinkSession session(options.Probe);
  if (session.Scan(ScanLimitFor(options.Link, options.Limit)) == 0)
    throw ECommandFailed(1, "no instrument answered (probe lines from " + Printable(session.Source()) + ")");
  const int32_t index = session.Resolve(options.Link);
  for (const std::string& command : options.Commands) {
    const std::string reply = session.Exchange(index, command, options.Layer, options.TimeoutMs);
    std::cout << (options.Hex ? HexForm(reply) : TextForm(reply)) << std::endl;
  }
}

} // namespace

void AddSendCommand(CLI::App& app)
{
  auto options = std::make_shared<TSendOptions>();
  CLI::App* command = app.add_subcommand("send", "Send commands to one instrument and print its replies");
  command->footer(SendDescription);
  AddProbeOption(*command, *options);
  AddExchangeOptions(*command, *options);
  command->add_option("COMMAND", options->Commands, "Commands in the instrument command language")
      ->required();
  command->callback([options] { RunSend(*options); });
}

} // namespace korlink::cli
