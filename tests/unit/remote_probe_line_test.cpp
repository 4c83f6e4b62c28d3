// REMOTE probe lines: what each form names, the link names they give, and
// the lines that are not valid with the part that does not fit.
#include <gtest/gtest.h>

#include <string>

#include "KorSpec/KorLinkSpec.h"
#include "KorSpec/KorLinkSpecExplain.h"
#include "engine/KorLink.h"

namespace korlink {
namespace {

TEST(RemoteProbeLine, FormsAndTheirNames)
{
  struct TCase {
    const char* Line;
    const char* Server;
    const char* Name;
    const char* FullText;
  };
  const TCase cases[] = {
      {"REMOTE:lab7:50051", "lab7:50051", "", "REMOTE:lab7:50051"},
      {"remote : 127.0.0.1:50051  # bench", "127.0.0.1:50051", "", "REMOTE:127.0.0.1:50051"},
      {"REMOTE:[::1]:7", "[::1]:7", "", "REMOTE:[::1]:7"},
      {"REMOTE:unix:/run/user/1000/korlink/serve.sock", "unix:/run/user/1000/korlink/serve.sock", "",
       "REMOTE:unix:/run/user/1000/korlink/serve.sock"},
      // A name's own keyword is not the line's: REMOTE comes first.
      {"REMOTE:lab7:50051/TTY:/dev/ttyUSB0", "lab7:50051", "TTY:/dev/ttyUSB0", "REMOTE:lab7:50051/TTY:/dev/ttyUSB0"},
      {"REMOTE:unix:/tmp/k/serve.sock/NIL:QM001003:SIMULATE:TALVENOR", "unix:/tmp/k/serve.sock",
       "NIL:QM001003:SIMULATE:TALVENOR", "REMOTE:unix:/tmp/k/serve.sock/NIL:QM001003:SIMULATE:TALVENOR"},
      {"REMOTE:lab7:50051/UDP:10.0.0.7:4002 # far", "lab7:50051", "UDP:10.0.0.7:4002",
       "REMOTE:lab7:50051/UDP:10.0.0.7:4002"},
  };
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.Line);
    const TKorLinkSpec spec(row.Line);
    ASSERT_TRUE(spec.FValid);
    EXPECT_EQ(spec.FKind, lkREMOTE);
    EXPECT_EQ(spec.Method(), lpREMOTE);
    EXPECT_EQ(spec.FRemoteServer, row.Server);
    EXPECT_EQ(spec.FRemoteName, row.Name);
    EXPECT_EQ(spec.FullText(), row.FullText);
    // The name is its own probe line.
    EXPECT_EQ(TKorLinkSpec(spec.FullText()).FullText(), spec.FullText());
    // The server checked the identity; the link skips the handshake.
    EXPECT_EQ(spec.FID, "-");
  }
}

TEST(RemoteProbeLine, LinesThatAreNotValidSayWhy)
{
  const struct {
    const char* Line;
    const char* Reason;
  } cases[] = {
      {"REMOTE:", "REMOTE wants HOST:PORT or unix:PATH, optionally followed by /NAME"},
      {"REMOTE:lab7", "REMOTE wants HOST:PORT or unix:PATH, optionally followed by /NAME"},
      {"REMOTE:lab7:50051/not a name", "REMOTE wants HOST:PORT or unix:PATH, optionally followed by /NAME"},
      {"REMOTE:lab7:0", "port 0 is not between 1 and 65535"},
      {"REMOTE:lab7:70000", "port 70000 is not between 1 and 65535"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Line);
    EXPECT_FALSE(TKorLinkSpec(row.Line).FValid);
    EXPECT_EQ(ExplainProbeLine(row.Line), row.Reason);
  }
  // After the keyword of another link, REMOTE is only part of its argument.
  const TKorLinkSpec serial("TTY:/dev/ttyS0 REMOTE:lab7:1");
  EXPECT_EQ(serial.FKind, lkTTY);
}

TEST(RemoteProbeLine, ProgramWithoutTheRemoteClientSaysItCannotReachThem)
{
  // This test program does not carry the remote client.
  std::string failure;
  EXPECT_EQ(TKorLink::Connect(TKorLinkSpec("REMOTE:unix:/nonexistent/serve.sock/NIL:"), &failure), nullptr);
  EXPECT_EQ(failure, "this program cannot reach remote links");
}

} // namespace
} // namespace korlink
