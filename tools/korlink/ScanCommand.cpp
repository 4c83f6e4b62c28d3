// korlink scan: opens a link for every instrument the probe file reaches and
// lists them, as the console's logo click does.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "LinkSession.h"
#include "TextForms.h"

namespace korlink::cli {

namespace {

constexpr const char* ScanDescription =
    R"(Output: one line "[INDEX] NAME" per link opened, in opening order, then
"COUNT links open from SOURCE", where SOURCE is the probe file read or
"default lines". A line whose instrument is absent can take seconds; when
stderr is a terminal the scan's progress is shown there.

With --why, and always when no link opened, stderr gets one line for each
probe line that was meant to open a link and opened none:
  korlink: line N: LINE: REASON
REASON is one of: not a valid probe line (which part), duplicate of line N,
no such port, port locked by PID N, permission denied, cannot open port:
..., no answer within N ms, M ms spent, identity `X` does not match `Y`,
hung up during the handshake. Comments and blank lines are passed over.

Exit status 0 when a link opened, 1 when none did, 2 for a usage error or a
probe file that cannot be read.

Examples:
  korlink scan
  korlink scan --why --probe lab.prb
  korlink scan --limit 1
)";

// TAddScan options are bound by reference to these fields, so the initial values are also the
// defaults the help prints.
struct TScanOptions {
  int32_t Limit = 100;
  bool Why = false;
};

// Scan's return value decides both the wording of the summary and the exit status, while the
// listing walks Count() and so numbers the links from 0.
void RunScan(const TScanOptions& options)
{
  TLinkSession session(GlobalOptions().Probe);
  const int32_t count = session.Scan(options.Limit, options.Why);
  // Printable escapes control bytes, so a line break inside an instrument's name cannot split its
  // entry into two lines.
  for (int32_t i = 0; i < session.Count(); ++i)
    std::cout << '[' << i << "] " << Printable(session.Name(i)) << '\n';
  // A count of 1 gives "1 link", while 0 and 2 give "0 links" and "2 links".
  std::cout << count << (count == 1 ? " link" : " links") << " open from "
            << Printable(session.Probe().Source()) << std::endl;
  // The summary has already been printed here, so a scan that opened nothing still puts "0 links
  // open from" and the source on stdout before main turns the exception into a message and exit
  // status 1.
  if (count == 0)
    throw ECommandFailed(1, "no instrument answered");
}

} // namespace

void AddScanCommand(CLI::App& app)
{
  // CLI11 keeps references to the fields, and the callback runs later, inside app.parse. The
  // lambda's copy of the pointer keeps the options alive after this function returns.
  auto options = std::make_shared<TScanOptions>();
  CLI::App* command = app.add_subcommand("scan", "Open a link to every instrument the probe file reaches");
  command->footer(ScanDescription);
  AddProbeOption(*command);
  AddTraceOption(*command);
  command->add_option("--limit", options->Limit, "Stop once this many links are open")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  command->add_flag("--why", options->Why, "Say on stderr why each probe line that opened nothing did not");
  command->callback([options] { RunScan(*options); });
}

} // namespace korlink::cli
