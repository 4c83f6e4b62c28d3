// korlink serve's configuration file: what it reads, what it refuses, and
// that the command line takes the place of its lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ServeProcess.h"
#include "server/ServeConfig.h"
#include "server/ServeOptions.h"
#include "support/ProbeHome.h"
#include "support/RunProgram.h"

namespace korlink::test {
namespace {

using remote::ReadServeConfig;
using remote::TServeConfig;

// One home has one serve.conf, so a second call with the same home writes to the same path as the
// first.
std::string WriteConfig(const TProbeHome& home, const std::string& text)
{
  const std::string path = (home.Root() / "serve.conf").string();
  TProbeHome::Write(path, text);
  return path;
}

TEST(ServeConfig, ReadsEveryKeyWithCommentsAndRepeats)
{
  TProbeHome home;
  // The text mixes the accepted forms: a comment on its own line and one after a value, a blank
  // line, an indented key, and "=" with and without spaces around it. The values must come out
  // bare.
  const TServeConfig config = ReadServeConfig(WriteConfig(home, "# the lab's server\n"
                                                                "probe = lab.prb   # its instruments\n"
                                                                "\n"
                                                                "  listen=/run/lab/serve.sock\n"
                                                                "listen = 0.0.0.0:50051\n"
                                                                "tokens = /etc/korvane/tokens\n"
                                                                "tls-cert = /etc/korvane/lab7.pem\n"
                                                                "tls-key = /etc/korvane/lab7.key\n"
                                                                "client-ca = /etc/korvane/ca.pem\n"
                                                                "read-only = bob, carol\n"
                                                                "read-only = dave\n"
                                                                "limit = 12\n"
                                                                "announce = no\n"));
  EXPECT_EQ(config.Probe, "lab.prb");
  // A repeated listen adds an address in file order instead of replacing the first, while a second
  // probe line is refused.
  EXPECT_EQ(config.Listen, (std::vector<std::string>{"/run/lab/serve.sock", "0.0.0.0:50051"}));
  EXPECT_EQ(config.Tokens, "/etc/korvane/tokens");
  EXPECT_EQ(config.TlsCert, "/etc/korvane/lab7.pem");
  EXPECT_EQ(config.TlsKey, "/etc/korvane/lab7.key");
  EXPECT_EQ(config.ClientCa, "/etc/korvane/ca.pem");
  // Both ways of giving several names add up: "bob, carol" splits at the comma and loses its
  // blank, then the second line appends dave.
  EXPECT_EQ(config.ReadOnly, (std::vector<std::string>{"bob", "carol", "dave"}));
  EXPECT_EQ(config.Limit, 12);
  EXPECT_EQ(config.Announce, false);
}

TEST(ServeConfig, RefusesWhatItCannotTakeWithTheLine)
{
  struct TCase {
    const char* Text;
    // What must follow the file's path in the message, starting with the line number counted from
    // 1.
    const char* Reason;
  };
  TProbeHome home;
  // The limit rows cover both ends of the range: 0 and -3 lie below it, and 99999999999 is too big
  // even for a 32-bit integer, yet must get the same range message and not a wrapped value.
  for (const TCase& row : {
           // The first line is valid here, so ":2:" shows that the number is that of the offending
           // line.
           TCase{"probe = a.prb\nport = 50051\n", ":2: unknown key port"},
           TCase{"listen /run/lab.sock\n", ":1: want KEY = VALUE"},
           TCase{"probe = a.prb\nprobe = b.prb\n", ":2: probe is given twice"},
           TCase{"tokens = tokens\n", ":1: tokens needs an absolute path"},
           TCase{"tls-key = ./lab7.key\n", ":1: tls-key needs an absolute path"},
           TCase{"limit = 0\n", ":1: limit must be a number from 1 to 1000000"},
           TCase{"limit = 99999999999\n", ":1: limit must be a number from 1 to 1000000"},
           TCase{"limit = -3\n", ":1: limit must be a number from 1 to 1000000"},
           TCase{"announce = off\n", ":1: announce must be yes or no"},
           TCase{"listen =\n", ":1: listen needs a value"},
           TCase{"read-only = bob,,carol\n", ":1: read-only has an empty name"},
       }) {
    SCOPED_TRACE(row.Text);
    const std::string path = WriteConfig(home, row.Text);
    // A text that is read without an exception is recorded as a failure and the loop goes on to
    // the next row.
    try {
      ReadServeConfig(path);
      ADD_FAILURE() << "read without complaint";
    } catch (const remote::ERefused& refused) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the message must begin with path and reason, and may say more after them.
      EXPECT_EQ(std::string(refused.what()).rfind(path + row.Reason, 0), 0u) << refused.what();
    }
  }
  // A file that does not exist is refused with the same exception type as bad content, so a caller
  // has one kind to catch.
  EXPECT_THROW(ReadServeConfig((home.Root() / "missing.conf").string()), remote::ERefused);
}

// The file names the probe file and where to listen; an option given on the
// command line takes the place of the file's lines of its key.
TEST(RemoteServe, ServesWhatItsConfigurationSaysUnlessTheCommandLineSaysOtherwise)
{
  struct TCase {
    const char* Why;
    std::vector<std::string> Args;
    std::string Listens;
  };
  TProbeHome home;
  // Found by its bare name in the configuration directory. Its NIL: line is a simulated
  // instrument, so a server using this file has something to serve.
  TProbeHome::Write(home.XdgDir() + "/lab.prb", "NIL:\n");
  const std::filesystem::path run = home.Root() / "run";
  // The mode is then set outright, because what create_directories leaves depends on the umask and
  // the server refuses a socket directory that other users can enter.
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const std::string fromFile = (run / "file.sock").string(), fromLine = (run / "line.sock").string();
  // The file's probe file, by its path, reaches no instrument.
  const std::string none = TProbeHome::Write(home.Root() / "none.prb", "# no instrument\n");
  // The probe line leads to a file without instruments, so a row below can serve only if its
  // --probe has replaced that line.
  const std::string config =
      WriteConfig(home, "probe = " + none + "\nlisten = " + fromFile + "\nlimit = 1\nannounce = no\n");
  for (const TCase& row : {
           TCase{
               "the file's address", {"--probe", "lab.prb", "serve", "--config", config}, "unix:" + fromFile},
           TCase{"--probe after serve",
                 {"serve", "--config", config, "--probe", "lab.prb"},
                 "unix:" + fromFile},
           TCase{"--listen replaces the file's",
                 {"--probe", "lab.prb", "serve", "--config", config, "--listen", fromLine},
                 "unix:" + fromLine},
       }) {
    SCOPED_TRACE(row.Why);
    std::vector<std::string> command = row.Args;
    // Given a single vector, TServeProcess takes it as the whole command, so the program has to
    // come first.
    command.insert(command.begin(), KorlinkProgram());
    TServeProcess server(command);
    EXPECT_EQ(server.Address(), row.Listens);
    // The server must be gone before the next row, since the first two rows listen on the same
    // socket path.
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
  }
  // Without --probe the configuration's own probe line holds, and the run ends with 1 for want of
  // an instrument.
  const TProgramRun fileProbe = RunProgram(KorlinkProgram(), {"serve", "--config", config});
  EXPECT_EQ(fileProbe.Exit, 1) << fileProbe.Err;
  EXPECT_NE(fileProbe.Err.find("nothing to serve"), std::string::npos) << fileProbe.Err;
}

// A server told to listen on TCP alone still has a Unix socket of its own
// for the watchdog to learn that calls come back.
TEST(RemoteServe, FeedsItsWatchdogThroughItsOwnSocketWhenListeningOnTcpAlone)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  const std::string tokens = (home.Root() / "tokens").string();
  // A name and 64 hex digits, the shape of a SHA-256 digest. No client logs in here; the file is
  // needed because loopback TCP is refused without --tokens.
  TProbeHome::Write(tokens, "alice:" + std::string(64, 'a') + "\n");
  const std::filesystem::path runtime = home.Root() / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string path = (home.Root() / "notify.sock").string();
  // Datagrams keep their boundaries, so one recv gives one whole notice. The socket is bound
  // before the server starts, or the first notice would find no receiver.
  const TFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the closing zero, which the zeroed address supplies because copy
  // adds none.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(manager.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The next notice, or "" when none comes within 30 s.
  auto next = [&manager] {
    pollfd ready{manager.Get(), POLLIN, 0};
    char text[4096];
    if (::poll(&ready, 1, 30000) <= 0)
      return std::string();
    const ssize_t n = ::recv(manager.Get(), text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  };
  const TEnvVar socket("NOTIFY_SOCKET", path);
  // In microseconds, so 0.2 s: far shorter than the 30 s that next() waits.
  const TEnvVar watchdog("WATCHDOG_USEC", "200000");
  const TEnvVar runtimeDir("XDG_RUNTIME_DIR", runtime.string());
  TServeProcess server("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", tokens, "--no-announce"});
  std::string notice = next();
  // The blank before "unix:" means the socket is named after other text in the notice, at its
  // place below XDG_RUNTIME_DIR.
  EXPECT_NE(notice.find(" unix:" + (runtime / "korlink" / "serve.sock").string()), std::string::npos)
      << notice;
  int alive = 0;
  // The count is tested first, so no fourth notice is awaited. Silence or a different notice ends
  // the loop early and stays in notice for the failure message.
  while (alive < 3 && (notice = next()) == "WATCHDOG=1")
    ++alive;
  EXPECT_EQ(alive, 3) << notice;
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

} // namespace
} // namespace korlink::test
