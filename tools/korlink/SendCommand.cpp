// korlink send: sends commands to one link and prints each reply as one line.
#include <iostream>
#include <memory>
#include <vector>

#include "Commands.h"
#include "LinkSession.h"
#include "TextForms.h"

namespace korlink::cli {

namespace {

constexpr const char* SendDescription =
    R"(Each COMMAND is sent in turn; the reply bytes that arrive until the link has
been quiet for --timeout are printed as one line: bytes below 0x30 as "." and
the others unchanged, or with --hex as upper-case hex pairs each followed by
",". With --framed a reply is the instrument's framed reply, a CR, its payload
and a CR, printed as soon as its closing CR comes.

A command the instrument does not answer within --timeout gives an empty
line, and that is all: some commands have no reply. A fault on the link is
different: the instrument hung up, an echo did not match, no echo came, or
queued commands were discarded after such an error. Its line may be empty or
cut short too, and stderr says what happened:
  korlink: [INDEX] NAME: instrument hung up (leBroken)

Exit status 0 when every command went through without a fault on the link,
1 when one met a fault, no link opened or --link names none, 2 for a usage
error or a probe file that cannot be read.

Examples:
  korlink send "?"                          identity of the first instrument
  korlink send --framed "?" "?"             two identities, each without waiting for quiet
  korlink send --link 1 --hex "?"
  korlink send --link 'NIL:' --layer 1 "?"  through the command pipe
)";

// Deriving from TLinkOptions lets AddExchangeOptions fill the part that the shell command uses
// too.
struct TSendOptions : TLinkOptions {
  std::vector<std::string> Commands;
};

void RunSend(const TSendOptions& options)
{
  TLinkSession session(GlobalOptions().Probe);
  // Unlike the scan command, which passes its --why flag here, this one passes false. When nothing
  // opened, the error names the source of the probe lines instead.
  if (session.Scan(ScanLimitFor(options.Link, options.Limit), false) == 0)
    throw ECommandFailed(1, "no instrument answered (probe lines from " +
                                Printable(session.Probe().Source()) + ")");
  // The link is resolved once, before the first command, so all the commands go to the same index.
  const int32_t index = session.Resolve(options.Link);
  bool faulted = false;
  // A fault does not end the loop. With three commands of which the second meets a fault, the
  // third is still sent and three reply lines are printed.
  for (const std::string& command : options.Commands) {
    const TExchange exchange = session.Exchange(index, command, options.Layer, options.TimeoutMs, options.Framed);
    // The reply is printed even when the exchange met a fault, so output lines stay matched to
    // commands by position. std::endl flushes it before the fault is told.
    std::cout << (options.Hex ? HexForm(exchange.Reply) : TextForm(exchange.Reply)) << std::endl;
    if (!exchange.Fault.empty()) {
      session.TellFault(index, exchange.Fault);
      faulted = true;
    }
  }
  // main prints nothing for an empty message, so this only sets the exit status to 1.
  if (faulted)
    throw ECommandFailed(1, ""); // each fault has been told
}

} // namespace

void AddSendCommand(CLI::App& app)
{
  // Shared with the callback, which runs inside app.parse after this function has returned.
  auto options = std::make_shared<TSendOptions>();
  CLI::App* command = app.add_subcommand("send", "Send commands to one instrument and print its replies");
  command->footer(SendDescription);
  AddProbeOption(*command);
  AddTraceOption(*command);
  AddExchangeOptions(*command, *options);
  command->add_option("COMMAND", options->Commands, "Commands in the instrument command language")
      ->required();
  command->callback([options] { RunSend(*options); });
}

} // namespace korlink::cli
