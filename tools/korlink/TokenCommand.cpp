// korlink token: a new token for one client of korlink serve, and the line
// its tokens file takes, so that nobody writes a digest by hand.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "Commands.h"
#include "server/TokenFile.h"

namespace korlink::cli {

namespace {

constexpr const char* TokenDescription =
    R"(Prints a new token for the client NAME on the first line, and the line for
the server's tokens file (NAME:SHA256-HEX) on the second. The token is shown
this once and kept nowhere: give it to the client (KORLINK_REMOTE_TOKEN_FILE),
and append the second line to the file korlink serve --tokens reads:
  korlink token alice | { read -r token; read -r line; echo "$line" >> tokens;
                          printf '%s\n' "$token" > alice.token; }
)";

// 256 bits from the kernel's generator, as URL-safe base64 without padding:
// fit for a file, an environment variable and a shell.
std::string NewToken()
{
  unsigned char bits[32];
  for (std::size_t got = 0; got < sizeof bits;) {
    const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno != EINTR)
      throw ECommandFailed(1, std::string("no random bytes: ") + std::strerror(errno));
    if (n > 0)
      got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  unsigned value = 0;
  int held = 0;
  for (const unsigned char byte : bits) {
    value = (value << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      token += digits[(value >> held) & 0x3F];
    }
  }
  if (held > 0)
    token += digits[(value << (6 - held)) & 0x3F];
  return token;
}

// The tokens file takes one name a line, up to its last ':'; a name that
// starts with '#' would read as a comment.
void CheckName(const std::string& name)
{
  if (name.empty() || name.front() == '#')
    throw ECommandFailed(UsageExit, "a client's name cannot be empty or start with #");
  for (const char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':')
      throw ECommandFailed(UsageExit, "a client's name is printable ASCII without spaces or ':'");
}

} // namespace

void AddTokenCommand(CLI::App& app)
{
  auto name = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("token", "Make a token for one client of korlink serve");
  command->footer(TokenDescription);
  command->add_option("NAME", *name, "The client's name, as the server will call it")->required();
  command->callback([name] {
    CheckName(*name);
    const std::string token = NewToken();
    std::cout << token << '\n' << *name << ':' << remote::Sha256Hex(token) << std::endl;
  });
}

} // namespace korlink::cli
