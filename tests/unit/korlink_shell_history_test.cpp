// korlink shell on a terminal keeps its commands in the history file the
// console shares: a command sent is written there, and the next shell on the
// same link recalls it with readline (Ctrl-P) and sends it again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ProbeHome.h"

extern char** environ;

namespace {

using korlink::test::TEnvVar;
using korlink::test::TProbeHome;
using namespace std::chrono_literals;

const std::string HexReply = "0D,51,4D,30,30,31,30,30,33,0D,";

// `korlink shell --hex` with a pseudo-terminal as its standard input, output
// and error, so that it runs interactively with readline.
class TShellOnTerminal {
public:
  TShellOnTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
  {
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
      throw std::runtime_error("no pseudo-terminal");
    const int slave = ::open(::ptsname(FMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
      throw std::runtime_error("cannot open the pseudo-terminal's slave");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_adddup2(&actions, slave, fd);
    std::vector<std::string> args = {KORLINK_PATH, "shell", "--hex"};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (failed != 0)
      throw std::runtime_error("cannot start korlink");
  }
  ~TShellOnTerminal()
  {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FMaster);
  }
  TShellOnTerminal(const TShellOnTerminal&) = delete;
  TShellOnTerminal& operator=(const TShellOnTerminal&) = delete;

  // Sends keys; what the shell shows from now on is what WaitFor looks at,
  // so a prompt shown before never answers for the one these keys bring.
  void Type(const std::string& keys)
  {
    FMark = FShown.size();
    ASSERT_EQ(::write(FMaster, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the shell shows until `text` has appeared since the last
  // keys typed, at most 10 s.
  bool WaitFor(const std::string& text)
  {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (FShown.find(text, FMark) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp)
        return false;
      pollfd ready{FMaster, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n <= 0)
        return false; // the shell has gone
      FShown.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ctrl-D, then its exit status, waited for at most 10 s. Ctrl-D is sent
  // again every 200 ms: one that arrives while the shell is between two
  // lines, before line editing has the terminal again, is lost.
  int Leave()
  {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      [[maybe_unused]] const ssize_t sent = ::write(FMaster, "\x04", 1);
      Drain(200); // so the shell is never held by a full terminal
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > giveUp)
        return -1;
    }
  }

  // Reads what the shell shows for `ms` milliseconds, or until it has gone.
  void Drain(int ms)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{FMaster, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n <= 0)
        return;
      FShown.append(buffer, static_cast<std::size_t>(n));
    }
  }

  const std::string& Shown() const { return FShown; }

  std::size_t Count(const std::string& text) const
  {
    std::size_t count = 0;
    for (std::size_t at = FShown.find(text); at != std::string::npos; at = FShown.find(text, at + 1))
      ++count;
    return count;
  }

private:
  int FMaster;
  pid_t FPid = -1;
  std::string FShown;
  std::size_t FMark = 0; // where the output after the last keys typed begins
};

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KorlinkShellHistory, ACommandSentIsKeptAndRecalledByTheNextShell)
{
  TProbeHome home;
  TProbeHome::Write(home.XdgDir() + "/korvane.prb", "NIL:\n");
  const std::string state = (home.Root() / "state").string();
  const TEnvVar stateHome("XDG_STATE_HOME", state);
  const std::string history = state + "/korlink/history";
  {
    TShellOnTerminal shell;
    ASSERT_TRUE(shell.WaitFor("]> "));
    shell.Type("?\n");
    ASSERT_TRUE(shell.WaitFor(HexReply));
    shell.Type(":hex\n"); // the shell's own lines stay out of the file
    ASSERT_TRUE(shell.WaitFor("]> "));
    EXPECT_EQ(shell.Leave(), 0);
  }
  EXPECT_EQ(ReadFile(history), "NIL:QM001003:SIMULATE:TALVENOR\t?\n");

  TShellOnTerminal again;
  ASSERT_TRUE(again.WaitFor("]> "));
  again.Type("\x10\n"); // Ctrl-P: the previous command, from the file
  ASSERT_TRUE(again.WaitFor(HexReply));
  EXPECT_EQ(again.Leave(), 0) << ::testing::PrintToString(again.Shown());
  EXPECT_EQ(ReadFile(history), "NIL:QM001003:SIMULATE:TALVENOR\t?\n")
      << "a repeat of the newest is kept once";
}

} // namespace
