// korlink serve: shares the links a scan opens with other programs, on this
// host or others, through the link server.
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "Commands.h"
#include "LinkSession.h"
#include "TextForms.h"
#include "server/Serve.h"
#include "server/ServeConfig.h"

namespace korlink::cli {

namespace {

constexpr const char* ServeDescription =
    R"(Scans the probe file as korlink scan does, then serves the links it opened
until SIGINT or SIGTERM, when every lease is dropped and every link closed.

Output: one line "[INDEX] NAME" per link, then "serving COUNT links on
ADDRESS" once clients can connect (a TCP port 0 shows the port chosen).

Where it listens, and who may connect:
  (default)           unix:$XDG_RUNTIME_DIR/korlink/serve.sock, mode 0600 in a
                      0700 directory: only you; no token needed
  --listen /PATH      another Unix socket (or unix:/PATH; the path must be
                      absolute); its directory must be yours alone
  --listen 127.0.0.1:PORT
                      loopback TCP, open to every user of this host: clients
                      must give a token (--tokens)
  --listen HOST:PORT  any other address: TLS (--tls-cert, --tls-key) and
                      tokens or client certificates (--client-ca)
--listen may be given more than once: the server serves every address, and
a caller on its Unix socket needs no credentials while the others do. A
host name is judged by what it resolves to: one address off loopback makes
it reachable from other hosts. A start that lacks what an address needs is
refused and says what.

Who a caller is comes from what it proved: its token's name, and with
--client-ca its certificate's subject (both when both are given, and then a
caller needs both). --read-only takes token names, certificate subjects or
common names. A name the client claims is shown beside its identity and
decides nothing.

--tokens FILE holds one NAME:SHA256-HEX a line: the digest of each client's
token, so the file holds no secret. korlink token NAME prints a new token and
the line for the file.
Clients set KORLINK_REMOTE_TOKEN (or KORLINK_REMOTE_TOKEN_FILE) and, for TLS,
KORLINK_REMOTE_CA (and KORLINK_REMOTE_CERT, KORLINK_REMOTE_KEY for a server
with --client-ca), then use the probe line REMOTE:HOST:PORT.

--config FILE reads the options from FILE first, one "KEY = VALUE" a line
('#' starts a comment): probe, listen, tokens, tls-cert, tls-key, client-ca,
read-only, limit and announce (yes or no), named as the options are. listen
and read-only may come more than once; files need absolute paths. An option
on the command line takes the place of the file's lines of the same key.
The service korlink-serve reads /etc/korvane/serve.conf.

On every TCP address that others can reach, it announces itself with DNS-SD
(_korlink._tcp, through the Avahi daemon) unless --no-announce or
"announce = no": korlink discover lists what it finds.

Under a service manager (NOTIFY_SOCKET set), it says READY=1 once clients can
connect and STOPPING=1 when it stops; with a watchdog (WATCHDOG_USEC), it says
WATCHDOG=1 each time a call on its own Unix socket comes back (a server told
to listen on TCP alone listens on the default socket too).

Exit status 0 after a signal, 1 when no link opened, 2 for a usage error or a
refused start.
)";

struct TServeCommandOptions {
  remote::TServeOptions Serve;
  int32_t Limit = 100;
  std::string Config;
};

// Lets the command line win over the file, and the file over the built-in default. With "limit =
// 20" in the file, --limit 5 gives 5, leaving the option out gives 20, and without either the
// field stays at 100.
template <typename T> void Unless(const CLI::Option* given, T& field, const std::optional<T>& configured)
{
  if (given->count() == 0 && configured)
    field = *configured;
}

// For lists an empty vector stands for a key the file does not have. The two lists are never
// merged: a single --listen on the command line replaces all the listen lines of the file.
template <typename T>
void Unless(const CLI::Option* given, std::vector<T>& field, const std::vector<T>& configured)
{
  if (given->count() == 0 && !configured.empty())
    field = configured;
}

// What the configuration file says, for each option the command line left out.
void TakeConfig(const CLI::App& tool, const CLI::App& serve, TServeCommandOptions& options)
{
  const remote::TServeConfig config = remote::ReadServeConfig(options.Config);
  // --probe is registered on the tool and on the subcommand, so the file's value counts only if
  // neither was given. It goes into the global options because RunServe builds its session from
  // them, and so this has to happen before the session exists.
  if (tool.get_option("--probe")->count() == 0 && serve.get_option("--probe")->count() == 0 && config.Probe)
    GlobalOptions().Probe = *config.Probe;
  // get_option throws when no option has the given name, so the names here must stay the same as
  // those registered in AddServeCommand.
  Unless(serve.get_option("--listen"), options.Serve.Listen, config.Listen);
  Unless(serve.get_option("--tokens"), options.Serve.Tokens, config.Tokens);
  Unless(serve.get_option("--tls-cert"), options.Serve.TlsCert, config.TlsCert);
  Unless(serve.get_option("--tls-key"), options.Serve.TlsKey, config.TlsKey);
  Unless(serve.get_option("--client-ca"), options.Serve.ClientCa, config.ClientCa);
  Unless(serve.get_option("--read-only"), options.Serve.ReadOnly, config.ReadOnly);
  Unless(serve.get_option("--limit"), options.Limit, config.Limit);
  // The option is the negative of the field. When --no-announce was given, its count is not 0 and
  // "announce = yes" in the file cannot switch announcing back on.
  Unless(serve.get_option("--no-announce"), options.Serve.Announce, config.Announce);
}

// The order matters: settle the options, check them, block the stop signals, open the links, then
// serve. Both the tool and its subcommand are needed because TakeConfig looks up options on each.
void RunServe(const CLI::App& tool, const CLI::App& serve, TServeCommandOptions& options)
{
  try {
    // Without --config the path is empty and the options stay as the command line left them.
    if (!options.Config.empty())
      TakeConfig(tool, serve, options);
    // Checked after the merge, since the file can add addresses, tokens or keys, and before the
    // scan, so that a setup refused here ends the command before any link is opened.
    remote::CheckSecurity(options.Serve);
  } catch (const remote::ERefused& refused) {
    throw ECommandFailed(UsageExit, refused.what());
  }
  // Comes before the session and the server: on POSIX a new thread inherits the signal mask of the
  // thread that creates it, so a mask set later would not reach threads already running.
  remote::BlockStopSignals();
  TLinkSession session(GlobalOptions().Probe);
  // The second argument is what the scan command sets with --why, and here it is always on.
  const int32_t count = session.Scan(options.Limit, true);
  for (int32_t i = 0; i < session.Count(); ++i)
    std::cout << '[' << i << "] " << Printable(session.Name(i)) << '\n';
  // Having no links gives exit status 1, apart from the UsageExit of a refused start.
  if (count <= 0)
    throw ECommandFailed(1, "no instrument answered: nothing to serve");
  // The session is a local of this function, so it outlives the whole call and is destroyed only
  // after Serve has returned or thrown.
  try {
    // Serve supplies the address text, so the line shows what it reports rather than the option as
    // typed. The std::endl also flushes the list of links printed above, which a program reading a
    // pipe would otherwise wait for.
    remote::Serve(options.Serve, [count](const std::string& address) {
      std::cout << "serving " << count << (count == 1 ? " link" : " links") << " on " << address << std::endl;
    });
  } catch (const remote::ERefused& refused) {
    // Serve can refuse a start too, at a point where the scan has already opened links. It ends
    // with the same exit status as a refusal before the scan.
    throw ECommandFailed(UsageExit, refused.what());
  }
}

} // namespace

void AddServeCommand(CLI::App& app)
{
  // The options outlive this function through the copies held by the callbacks below, since CLI11
  // itself keeps only references to the fields.
  auto options = std::make_shared<TServeCommandOptions>();
  CLI::App* command =
      app.add_subcommand("serve", "Share the instruments the probe file reaches with other programs");
  command->footer(ServeDescription);
  AddProbeOption(*command);
  AddTraceOption(*command);
  // An option bound to a vector would otherwise take all the values that follow it. With extra
  // arguments off, each --listen takes exactly one address and has to be repeated for the next.
  command
      ->add_option("--listen", options->Serve.Listen,
                   "unix:/PATH, /PATH or HOST:PORT; give it again for more")
      ->type_name("ADDRESS")
      ->allow_extra_args(false);
  command->add_option("--tokens", options->Serve.Tokens, "Accepted tokens: NAME:SHA256-HEX a line")
      ->type_name("FILE");
  command->add_option("--tls-cert", options->Serve.TlsCert, "The server's certificate (PEM)")
      ->type_name("FILE");
  command->add_option("--tls-key", options->Serve.TlsKey, "The server's private key (PEM)")
      ->type_name("FILE");
  command
      ->add_option("--client-ca", options->Serve.ClientCa,
                   "Accept clients with a certificate signed by this CA")
      ->type_name("FILE");
  // The delimiter splits one value into several names, so "alice,bob" adds two entries.
  command
      ->add_option("--read-only", options->Serve.ReadOnly, "Clients that may list and watch but not command")
      ->type_name("NAME,...")
      ->delimiter(',');
  command->add_option("--limit", options->Limit, "Stop the scan once this many links are open")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  command->add_option("--config", options->Config, "Read the options from this file first (see below)")
      ->type_name("FILE");
  // The callback runs only when the flag is given, so without it Announce keeps its default until
  // TakeConfig applies the file's value.
  command->add_flag_callback(
      "--no-announce", [options] { options->Serve.Announce = false; },
      "Do not announce the server's TCP addresses with DNS-SD");
  // Capturing app by reference is sound because the callback runs inside app.parse, while Run
  // still holds the app; command is owned by that same app.
  command->callback([&app, command, options] { RunServe(app, *command, *options); });
}

} // namespace korlink::cli
