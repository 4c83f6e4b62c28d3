#pragma once
// korvane-sim processes that a test or benchmark starts and stops itself: one
// serving an instrument on a pseudo-terminal, one serving over UDP.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"

extern char** environ;

namespace korlink::test {

// The built korvane-sim; nullptr when it was not built.
inline const char* SimProgram()
{
#ifdef KORVANE_SIM_PATH
  return KORVANE_SIM_PATH;
#else
  return nullptr;
#endif
}

// A file descriptor closed when the object goes.
class TFd {
public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd()
  {
    if (FFd >= 0)
      ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// A program started without a shell, its standard output, error and input
// sent to `out`, `err` and `in` where those are not -1; asked to stop with
// SIGTERM and reaped when the object goes. Throws when it cannot be started.
class TChildProcess {
public:
  TChildProcess(std::vector<std::string> args, int out, int err = -1, int in = -1)
  {
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0)
      posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (in >= 0)
      posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    const int failed = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
  }
  ~TChildProcess() { Stop(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // The process id; -1 once it has been reaped.
  pid_t Pid() const { return FPid; }
  // Sends `signal` and goes on: to pause, resume or kill without waiting.
  void Signal(int signal)
  {
    if (FPid > 0)
      ::kill(FPid, signal);
  }
  // Stops the process and returns once every one of its threads has stopped:
  // SIGSTOP alone is delivered later, and a thread already running on another
  // core may go on serving a little. False when it ended instead.
  bool Pause()
  {
    if (FPid <= 0 || ::kill(FPid, SIGSTOP) != 0)
      return false;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(FPid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (got == FPid && WIFSTOPPED(status))
      return true;
    if (got == FPid) {
      FPid = -1;
      FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return false;
  }
  // Sends `signal` and reaps the process; its exit status.
  int Stop(int signal = SIGTERM)
  {
    if (FPid > 0)
      ::kill(FPid, signal);
    return Wait();
  }
  // Waits for the process to end by itself (at most 10 s, then kills it); its
  // exit status, or 128 plus the signal that ended it.
  int Wait()
  {
    if (FPid <= 0)
      return FStatus;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        break;
      }
      ::usleep(2000);
    }
    FPid = -1;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return FStatus;
  }

private:
  pid_t FPid = -1;
  int FStatus = -1;
};

// korvane-sim --pty with `args` after that, serving one instrument on a
// pseudo-terminal it announces on its first line of output.
class TPtySim {
public:
  explicit TPtySim(std::vector<std::string> args)
  {
    if (SimProgram() == nullptr)
      throw std::runtime_error("korvane-sim was not built");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FOut = std::make_unique<TFd>(out[0]);
    {
      const TFd writeEnd(out[1]);
      args.insert(args.begin(), {SimProgram(), "--pty"});
      FProcess = std::make_unique<TChildProcess>(std::move(args), writeEnd.Get());
    }
    FSlave = ReadLine();
    if (FSlave.empty())
      throw std::runtime_error("korvane-sim announced no pseudo-terminal");
  }
  TPtySim(const TPtySim&) = delete;
  TPtySim& operator=(const TPtySim&) = delete;

  const std::string& Slave() const { return FSlave; }
  int Stop(int signal = SIGTERM) { return FProcess->Stop(signal); }
  int Wait() { return FProcess->Wait(); }

private:
  std::string ReadLine() const
  {
    std::string line;
    char c;
    for (;;) {
      pollfd fd{FOut->Get(), POLLIN, 0};
      if (::poll(&fd, 1, 10000) <= 0 || ::read(FOut->Get(), &c, 1) != 1 || c == '\n')
        return line;
      line += c;
    }
  }

  std::unique_ptr<TFd> FOut;
  std::unique_ptr<TChildProcess> FProcess;
  std::string FSlave;
};

// korvane-sim with `args` (which name the UDP address to serve), its standard
// output and error kept in unnamed temporary files.
class TUdpSim {
public:
  explicit TUdpSim(std::vector<std::string> args) : FOut(TempFile()), FErr(TempFile())
  {
    if (SimProgram() == nullptr)
      throw std::runtime_error("korvane-sim was not built");
    args.insert(args.begin(), SimProgram());
    FProcess = std::make_unique<TChildProcess>(std::move(args), FOut.Get(), FErr.Get());
  }
  TUdpSim(const TUdpSim&) = delete;
  TUdpSim& operator=(const TUdpSim&) = delete;

  // The port from the first line, "udp ADDRESS:PORT"; 0 when none came
  // within 10 s.
  uint16_t Port() const
  {
    for (int64_t end = NowMs() + 10000; FPort == 0 && NowMs() < end; SleepMs(5)) {
      const std::string out = ReadAll(FOut);
      const std::size_t colon = out.find(':');
      if (out.compare(0, 4, "udp ") == 0 && colon != std::string::npos && out.find('\n') != std::string::npos)
        FPort = static_cast<uint16_t>(std::stoul(out.substr(colon + 1)));
    }
    return FPort;
  }
  // What the simulator wrote to its standard error so far.
  std::string Errors() const { return ReadAll(FErr); }
  // Stops the instrument, every thread of it (see TChildProcess::Pause), and
  // lets it go on; datagrams sent meanwhile wait for it in its socket.
  bool Pause() { return FProcess->Pause(); }
  void Resume() { FProcess->Signal(SIGCONT); }

private:
  static int TempFile()
  {
    char pattern[] = "/tmp/korvane-sim.XXXXXX";
    const int fd = ::mkostemp(pattern, O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error(std::string("mkostemp: ") + std::strerror(errno));
    ::unlink(pattern);
    return fd;
  }
  static std::string ReadAll(const TFd& file)
  {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(file.Get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  TFd FOut, FErr;
  std::unique_ptr<TChildProcess> FProcess;
  mutable uint16_t FPort = 0;
};

} // namespace korlink::test
