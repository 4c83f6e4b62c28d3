// korvane-sim: a simulated Korvane instrument that a host reaches as a serial
// port (a pseudo-terminal) or over UDP, with faults that can be switched on
// to exercise the host's error handling.
#include "SimCommon.h"
#include "SimPty.h"
#include "SimUdp.h"
#include "korlink.h"

#include <exception>

namespace {

// Exit status of a command line the simulator cannot act on, as for a missing
// or doubled serving mode.
constexpr int UsageExit = 2;

} // namespace

int main(int argc, char** argv)
{
  using namespace korvanesim;
  CLI::App app{"korvane-sim: a simulated Korvane instrument"};
  TSimSettings settings;
  bool verbose = false;
  app.add_option("--id", settings.Id, "identity the instrument answers to \"?\"")->capture_default_str();
  app.add_option("--corrupt-echo", settings.Faults.CorruptEcho,
                 "flip one bit of the Nth echoed byte (counting from 1); 0: never");
  app.add_option("--exit-after", settings.Faults.ExitAfter,
                 "take this many input bytes, then exit as if unplugged; 0: never");
  app.add_option("--byte-delay-us", settings.ByteDelayUs, "pause after each input byte, in microseconds");
  app.add_option(
         "--flash", settings.Flash,
         "keep the instrument's memory in this file: started again with it, it is the same instrument")
      ->type_name("FILE");
  app.add_flag("-v,--verbose", verbose, "diagnostics on standard error");
  CLI::Option* replay =
      app.add_option("--replay", settings.Replay,
                     "answer as the instrument recorded in this dialogue log did (KORLINK_LOG writes one)")
          ->type_name("FILE");
  app.add_option("--replay-link", settings.ReplayLink,
                 "the link of the log to play back: its name or index "
                 "(default: the first link that sent anything)")
      ->type_name("NAME")
      ->needs(replay);
  // The version of the library it is built with, as korlink --version prints it.
  app.set_version_flag("--version", LinkVersion());

  TSimModes modes(app);
  AddPtyMode(modes);
  AddUdpMode(modes);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForAllHelp& request) {
    return app.exit(request);
  } catch (const CLI::CallForVersion& request) {
    return app.exit(request);
  } catch (const CLI::ParseError& error) {
    // One exit status for every usage error, whichever check found it.
    Error("%s", error.what());
    return UsageExit;
  }
  SetVerbose(verbose);
  try {
    return modes.Run(settings);
  } catch (const std::exception& e) {
    Error("%s", e.what());
    return 1;
  }
}
