// korlink scan: opens a link for every instrument the probe file reaches and
// lists them, as the console's logo click does.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "LinkSession.h"

namespace korlink::cli {

namespace {

constexpr const char* ScanDescription =
    R"(Output: one line "[INDEX] NAME" per link opened, in opening order, then
"COUNT links open from SOURCE", where SOURCE is the probe file read or
"default lines". A line whose instrument is absent can take seconds; when
stderr is a terminal the line being tried is shown there.

Exit status 0 when a link opened, 1 when none did, 2 for a usage error or a
probe file that cannot be read.

Examples:
  korlink scan
  korlink scan --probe lab.prb --limit 1
)";

void RunScan(const TLinkOptions& options)
{
  TLinkSession session(options.Probe);
  const int32_t count = session.Scan(options.Limit);
  TKorConManFile& manager = session.Manager();
  for (int32_t i = 0; i < manager.Count(); ++i)
    std::cout << '[' << i << "] " << Printable(manager.GetName(i)) << '\n';
  std::cout << count << (count == 1 ? " link" : " links") << " open from " << Printable(session.Source())
            << std::endl;
  if (count == 0)
    throw ECommandFailed(1, "no instrument answered; check the lines with korlink parse");
}

} // namespace

void AddScanCommand(CLI::App& app)
{
  auto options = std::make_shared<TLinkOptions>();
  CLI::App* command = app.add_subcommand("scan", "Open a link to every instrument the probe file reaches");
  command->footer(ScanDescription);
  AddProbeOption(*command, *options);
  command->add_option("--limit", options->Limit, "Stop once this many links are open")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  command->callback([options] { RunScan(*options); });
}

} // namespace korlink::cli
