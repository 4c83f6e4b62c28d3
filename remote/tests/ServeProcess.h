#pragma once
// A `korlink serve` that a test starts in a process of its own and stops:
// it waits until the server says where it serves, and keeps what the server
// writes on stderr for the test to read.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/KorvaneSim.h"

namespace korlink::test {

inline const char* KorlinkProgram()
{
#ifdef KORLINK_PATH
  return KORLINK_PATH;
#else
  return nullptr;
#endif
}

// A line a child writes on `fd`, without its newline; what came when it
// writes nothing for 30 s or closes its end.
inline std::string ReadLine(int fd)
{
  std::string line;
  char c;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n')
      return line;
    line += c;
  }
}

class TServeProcess {
public:
  // Runs `korlink --probe PROBE serve ARGS...`; throws when it does not say
  // "serving ..." within 30 s, with what it wrote on stderr.
  TServeProcess(const std::string& probe, std::vector<std::string> args)
      : TServeProcess(KorlinkServe(probe, std::move(args)))
  {
  }
  // Runs `command`, a server that says "serving ... ADDRESS" on its standard
  // output once clients can connect.
  explicit TServeProcess(std::vector<std::string> command) : FErr(TempFile())
  {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FOut = std::make_unique<TFd>(out[0]);
    const std::string program = command.front();
    {
      const TFd writeEnd(out[1]);
      FProcess = std::make_unique<TChildProcess>(std::move(command), writeEnd.Get(), FErr.Get());
    }
    for (std::string line = ReadLine(FOut->Get()); !line.empty(); line = ReadLine(FOut->Get())) {
      if (line.rfind("serving ", 0) == 0) {
        FAddress = line.substr(line.rfind(' ') + 1);
        return;
      }
    }
    FProcess->Stop(SIGKILL);
    throw std::runtime_error(program + " did not start serving: " + Errors());
  }
  TServeProcess(const TServeProcess&) = delete;
  TServeProcess& operator=(const TServeProcess&) = delete;

  // "unix:PATH" or HOST:PORT, as a REMOTE line takes it.
  const std::string& Address() const { return FAddress; }
  pid_t Pid() const { return FProcess->Pid(); }
  void Signal(int signal) { FProcess->Signal(signal); }
  bool Pause() { return FProcess->Pause(); }
  int Stop(int signal = SIGTERM) { return FProcess->Stop(signal); }
  // What the server wrote on stderr so far.
  std::string Errors() const
  {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(FErr.Get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

private:
  static std::vector<std::string> KorlinkServe(const std::string& probe, std::vector<std::string> args)
  {
    args.insert(args.begin(), {KorlinkProgram(), "--probe", probe, "serve"});
    return args;
  }
  static int TempFile()
  {
    char pattern[] = "/tmp/korlink-serve.XXXXXX";
    const int fd = ::mkostemp(pattern, O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error("mkostemp");
    ::unlink(pattern);
    return fd;
  }

  TFd FErr;
  std::unique_ptr<TFd> FOut;
  std::unique_ptr<TChildProcess> FProcess;
  std::string FAddress;
};

} // namespace korlink::test
