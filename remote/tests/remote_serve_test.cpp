// korlink serve and REMOTE probe lines, through the programs alone: the
// server and every client run in processes of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ServeProcess.h"
#include "TestCertificates.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/RunProgram.h"

namespace korlink::test {
namespace {

// Four upper-case hex digits padded with zeros, the form in which the UDP probe line below takes
// its port: 50051 gives C383 and 80 gives 0050.
std::string Hex4(unsigned value)
{
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

TProgramRun Korlink(const std::vector<std::string>& args)
{
  return RunProgram(KorlinkProgram(), args);
}

// A Unix socket in the test's own directory, which only its owner can enter.
std::string SocketPath(const TProbeHome& home)
{
  return (home.Root() / "run" / "serve.sock").string();
}

TEST(RemoteSend, ReplyThroughTheServerIsTheDirectReply)
{
  struct TCase {
    const char* Kind;
    std::string Line;
  };
  TProbeHome home;
  TPtySim pty({});
  TUdpSim udp({"--udp", "127.0.0.1:0"});
  // Stops the test before a probe line with port 0 is built from a simulator that has no port.
  ASSERT_NE(udp.Port(), 0);
  for (const TCase& row :
       {TCase{"pty", "TTY:" + pty.Slave()}, TCase{"udp", "UDP:127.0.0.1:" + Hex4(udp.Port())}}) {
    SCOPED_TRACE(row.Kind);
    TProbeHome::Write(home.XdgDir() + "/direct.prb", row.Line + "\n");
    // The direct run has ended before the server starts, so the two do not compete for the
    // instrument. Its output is the reference for the remote run.
    const TProgramRun direct = Korlink({"--probe", "direct.prb", "send", "--hex", "?", "!"});
    ASSERT_EQ(direct.Exit, 0) << direct.Err;

    TServeProcess server("direct.prb", {"--listen", SocketPath(home)});
    // Written only now, because the address comes from the running server.
    TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + server.Address() + "\n");
    const TProgramRun remote = Korlink({"--probe", "client.prb", "send", "--hex", "?", "!"});
    EXPECT_EQ(remote.Exit, 0) << remote.Err;
    EXPECT_EQ(remote.Out, direct.Out);
    const TProgramRun scan = Korlink({"--probe", "client.prb", "scan"});
    // A remote link's name is the server's address, a slash and the server's own probe line, so a
    // client can tell what lies behind it.
    EXPECT_NE(scan.Out.find("[0] REMOTE:" + server.Address() + "/" + row.Line), std::string::npos)
        << scan.Out;
    // Stopped within the round, as the next one listens on the same socket path.
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
  }
}

TEST(RemoteSend, ServerThatIsNotThereIsPassedOverWithTheReason)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:unix:" + SocketPath(home) + "\n");
  // No server was started, so the socket does not exist. The file's only line is passed over,
  // which leaves the scan without a link and its exit code at 1.
  const TProgramRun scan = Korlink({"--probe", "client.prb", "scan", "--why"});
  EXPECT_EQ(scan.Exit, 1);
  // The path appears twice: first in the probe line as written, then in the server address that
  // the reason names.
  EXPECT_NE(scan.Err.find("line 1: REMOTE:unix:" + SocketPath(home) + ": server unix:" + SocketPath(home) +
                          " not reachable"),
            std::string::npos)
      << scan.Err;
}

// Every way in that must be refused, each with its words; and none of the
// server's messages holds a token.
TEST(RemoteSecurity, RefusalsSayWhatIsMissing)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/serve.prb", "NIL:\n");
  // The file holds the tokens' digests, made as the README says.
  const std::string tokens = (home.Root() / "tokens").string();
  // Kept in plain form for the clients to present and for the search of the logs at the end; the
  // server's file gets digests only.
  const std::string aliceToken = "alice-secret-7f3a", bobToken = "bob-secret-91c2";
  // printf %s adds no newline, so the digest covers the token alone. cut keeps the 64 hex digits
  // and drops the file name that sha256sum prints after them.
  const TProgramRun digests =
      RunProgram("/bin/sh", {"-c", "printf '# lab clients\\nalice:%s\\nbob:%s\\n' $(printf %s '" +
                                       aliceToken + "' | sha256sum | cut -c1-64) $(printf %s '" + bobToken +
                                       "' | sha256sum | cut -c1-64) > '" + tokens + "'"});
  ASSERT_EQ(digests.Exit, 0) << digests.Err;
  const TCertificates tls = MakeCertificates(home.Root());
  const std::filesystem::path open = home.Root() / "open";
  std::filesystem::create_directories(open);
  // Adding keeps the owner's own rights; replacing would leave the directory with the rights for
  // others alone.
  std::filesystem::permissions(open,
                               std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);

  struct TStart {
    std::vector<std::string> Args;
    std::string Refusal;
  };
  // The last row pairs an address that is acceptable with tokens and one that is not: each address
  // is judged by itself, and one bad address refuses the whole start.
  const std::vector<TStart> starts = {
      {{"--listen", "127.0.0.1:0"},
       "127.0.0.1:0 is loopback TCP, open to every user of this host: give --tokens FILE"},
      {{"--listen", "0.0.0.0:0", "--tokens", tokens},
       "0.0.0.0:0 is reachable from other hosts: give --tls-cert and --tls-key"},
      {{"--listen", "0.0.0.0:0", "--tls-cert", tls.Cert, "--tls-key", tls.Key},
       "0.0.0.0:0 is reachable from other hosts and clients must authenticate: give --tokens FILE or "
       "--client-ca FILE"},
      {{"--listen", (open / "serve.sock").string()},
       "the socket's directory " + open.string() + " can be entered by other users"},
      {{"--tls-cert", tls.Cert}, "--tls-cert and --tls-key go together"},
      {{"--listen", "unix:serve.sock"}, "--listen unix:serve.sock: a Unix socket's path must be absolute (unix:/PATH)"},
      {{"--listen", "127.0.0.1:0", "--listen", "0.0.0.0:0", "--tokens", tokens},
       "0.0.0.0:0 is reachable from other hosts: give --tls-cert and --tls-key"},
  };
  for (const TStart& start : starts) {
    std::vector<std::string> args = {"--probe", "serve.prb", "serve"};
    args.insert(args.end(), start.Args.begin(), start.Args.end());
    const TProgramRun refused = Korlink(args);
    // Refused options end with 2, unlike the 1 of a server that finds nothing to serve.
    EXPECT_EQ(refused.Exit, 2) << start.Refusal;
    EXPECT_NE(refused.Err.find("korlink: " + start.Refusal), std::string::npos) << refused.Err;
  }

  // Both servers run at once, each on a port the system picks for port 0. They share the token
  // file; only this one limits bob to reading, and only the other uses TLS.
  TServeProcess plain("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", tokens, "--read-only", "bob"});
  TServeProcess secure("serve.prb", {"--listen", "127.0.0.1:0", "--tokens", tokens, "--tls-cert", tls.Cert,
                                     "--tls-key", tls.Key});
  struct TCall {
    const char* What;
    // A reference, so the servers have to outlive the table; they are declared before it in the
    // same scope.
    const TServeProcess& Server;
    std::optional<std::string> Token, Ca;
    std::string Refusal; // empty: the call goes through
  };
  // The two "not reachable" rows carry a good token, but the connection fails before a token can
  // count, so the words differ from "unauthenticated".
  const std::vector<TCall> calls = {
      {"no token, loopback", plain, std::nullopt, std::nullopt, "unauthenticated"},
      {"wrong token", plain, "not-a-token", std::nullopt, "unauthenticated"},
      {"read-only client commanding", plain, bobToken, std::nullopt, "permission denied"},
      {"good token, loopback", plain, aliceToken, std::nullopt, ""},
      {"no token, TLS", secure, std::nullopt, tls.Ca, "unauthenticated"},
      {"token on a plaintext connection to a TLS port", secure, aliceToken, std::nullopt,
       "server " + secure.Address() + " not reachable"},
      {"server certificate not trusted", secure, aliceToken, tls.OtherCa,
       "server " + secure.Address() + " not reachable"},
      {"good token, TLS", secure, aliceToken, tls.Ca, ""},
  };
  for (const TCall& call : calls) {
    SCOPED_TRACE(call.What);
    // Set before the client is run, since a process receives its environment when it starts.
    const TEnvVar token("KORLINK_REMOTE_TOKEN", call.Token);
    const TEnvVar ca("KORLINK_REMOTE_CA", call.Ca);
    // gRPC would write its own lines about a failed handshake at this level.
    const TEnvVar verbosity("GRPC_VERBOSITY", "ERROR");
    TProbeHome::Write(home.XdgDir() + "/client.prb", "REMOTE:" + call.Server.Address() + "\n");
    const TProgramRun run = Korlink({"--probe", "client.prb", "send", "?"});
    // The refusal comes in the library's words; gRPC's own log lines stay out.
    EXPECT_EQ(run.Err.find(".cc:"), std::string::npos) << run.Err;
    if (call.Refusal.empty()) {
      EXPECT_EQ(run.Exit, 0) << run.Err;
      // Without --hex the reply's two carriage returns are shown as dots: "\rQM001003\r" becomes
      // ".QM001003.".
      EXPECT_EQ(run.Out, ".QM001003.\n");
    } else {
      EXPECT_NE(run.Exit, 0);
      EXPECT_NE(run.Err.find(call.Refusal), std::string::npos) << run.Err;
    }
  }
  const std::string logged = plain.Errors() + secure.Errors();
  // These two finds also show that the refusals were logged; with an empty log the search for
  // tokens below would pass without proving anything.
  EXPECT_NE(logged.find("no token"), std::string::npos) << logged;
  EXPECT_NE(logged.find("read-only"), std::string::npos) << logged;
  // The wrong token is searched for as well, since a refused one must not be logged either.
  for (const std::string& secret : {aliceToken, bobToken, std::string("not-a-token")})
    EXPECT_EQ(logged.find(secret), std::string::npos) << "the server logged a token: " << logged;
}

} // namespace
} // namespace korlink::test
