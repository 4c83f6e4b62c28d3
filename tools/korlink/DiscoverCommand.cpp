// korlink discover: lists the korlink servers that announce themselves on
// the network, with the REMOTE lines that reach them. It connects to none.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Discovery.h"
#include "TextForms.h"

namespace korlink::cli {

namespace {

constexpr const char* DiscoverDescription =
    R"(Asks the Avahi daemon for the korlink servers that announce themselves with
DNS-SD (_korlink._tcp) and prints each one found, then the REMOTE lines that
reach it:

  NAME (HOST): N links, version V, TLS yes|no, tokens yes|no, client certificates yes|no
    sha256 FINGERPRINT            with TLS: compare it with the server's certificate
    REMOTE:ADDRESS:PORT           one line for each address it was seen on

Nothing connects to a server found: an announcement proves nothing about
who sent it, so check the fingerprint before trusting the certificate. A
server with TLS needs KORLINK_REMOTE_CA, and with tokens KORLINK_REMOTE_TOKEN
or KORLINK_REMOTE_TOKEN_FILE (see korlink serve --help).

Exit status 0 when a server was found, 1 when none was (the reason on
stderr), 2 for a usage error.
)";

// A fact the server did not announce shows as "?", which keeps it apart from one announced with an
// empty value.
std::string Fact(const TFoundServer& server, const std::string& key)
{
  const auto fact = server.Facts.find(key);
  return fact == server.Facts.end() ? "?" : Printable(fact->second);
}

// Relies on Discover sorting by name and then address: the entries of one name are neighbours, so
// the heading prints only where the name changes. Two addresses of "a" and one of "b" give two
// headings and three REMOTE lines. The host and facts in a heading come from the first entry of
// its name.
void Print(const std::vector<TFoundServer>& servers)
{
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const TFoundServer& server = servers[i];
    if (i == 0 || servers[i - 1].Name != server.Name) {
      const std::string links = Fact(server, "links");
      std::cout << Printable(server.Name) << " (" << Printable(server.Host) << "): " << links
                << (links == "1" ? " link" : " links") << ", version " << Fact(server, "version") << ", TLS "
                << Fact(server, "tls") << ", tokens " << Fact(server, "tokens") << ", client certificates "
                << Fact(server, "client-cert") << '\n';
      // Without this test a server that announces no fingerprint would get a "sha256 ?" line.
      if (server.Facts.count("sha256") != 0)
        std::cout << "  sha256 " << Fact(server, "sha256") << '\n';
    }
    std::cout << "  REMOTE:" << server.Address << '\n';
  }
}

} // namespace

void AddDiscoverCommand(CLI::App& app)
{
  // CLI11 writes the parsed value here and runs the callback after this function has returned, so
  // the callback's shared copy keeps the integer alive.
  auto waitMs = std::make_shared<int32_t>(3000);
  CLI::App* command =
      app.add_subcommand("discover", "List the korlink servers that announce themselves nearby");
  command->footer(DiscoverDescription);
  command->add_option("--wait", *waitMs, "Listen for answers at most this long")
      ->type_name("MS")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  command->callback([waitMs] {
    const TDiscovery found = Discover(std::chrono::milliseconds(*waitMs));
    // Servers found before a failure are still listed, and flushed before the exception carries
    // the reason up.
    Print(found.Servers);
    std::cout.flush();
    // Tested before the empty list, so a missing daemon is told as such and not as a quiet
    // network.
    if (!found.Failure.empty())
      throw ECommandFailed(1, found.Failure);
    if (found.Servers.empty())
      throw ECommandFailed(1, "no korlink server announced itself within " + std::to_string(*waitMs) + " ms");
  });
}

} // namespace korlink::cli
