#include "SimPty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace korvanesim {

namespace {

struct TPtyOptions {
  std::string Link;        // symbolic link to the slave, made at start and removed at exit
  uint64_t StallAfter = 0; // stop reading after this many input bytes and fill the line; 0: never
};

// A symbolic link to the slave that is removed again, but only while it still
// points there: whatever someone else put at that path afterwards stays.
class TSlaveLink {
public:
  TSlaveLink(std::string path, std::string target) : FPath(std::move(path)), FTarget(std::move(target))
  {
    if (symlink(FTarget.c_str(), FPath.c_str()) != 0)
      throw std::runtime_error("cannot link " + FPath + ": " + std::strerror(errno));
  }
  TSlaveLink(const TSlaveLink&) = delete;
  TSlaveLink& operator=(const TSlaveLink&) = delete;
  ~TSlaveLink()
  {
    char target[4096];
    const ssize_t n = readlink(FPath.c_str(), target, sizeof target);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == FTarget)
      unlink(FPath.c_str());
  }

private:
  std::string FPath;
  std::string FTarget;
};

// Waits until `fd` is ready for `events`. False when a stop signal came first.
bool WaitReady(int fd, short events, TStopSignals& stop)
{
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    return !(fds[1].revents != 0 && stop.Raised());
  }
}

// Writes all of `data` to the non-blocking master. False when the pair failed
// or a stop signal arrived first.
bool WriteAll(int fd, std::string_view data, TStopSignals& stop)
{
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN)
      return false;
    // The host is not reading: wait for room (a reopening host flushes it).
    if (!WaitReady(fd, POLLOUT, stop))
      return false;
  }
  return true;
}

// The pause after each input byte; ends early on a stop signal.
bool Pause(unsigned delayUs, TStopSignals& stop)
{
  if (delayUs == 0)
    return true;
  const timespec timeout{static_cast<time_t>(delayUs / 1000000), static_cast<long>(delayUs % 1000000) * 1000};
  pollfd signals{stop.Fd(), POLLIN, 0};
  const int ready = ppoll(&signals, 1, &timeout, nullptr);
  return !(ready > 0 && stop.Raised());
}

// Plays an instrument that stopped reading while the line toward it is full:
// the simulator fills that line itself, through the slave end it holds, and
// never reads the master again, so the host's next write blocks. Returns
// when a stop signal arrives.
int StallLine(int slave, TStopSignals& stop)
{
  const int flags = fcntl(slave, F_GETFL);
  if (flags < 0 || fcntl(slave, F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  const std::string filler(1024, 'Z');
  std::size_t filled = 0;
  // The kernel moves written bytes on into the master's own buffer a little
  // later, which makes room again: the line is full only once it has stayed
  // without room for a while.
  for (;;) {
    const ssize_t n = write(slave, filler.data(), filler.size());
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    pollfd room{slave, POLLOUT, 0};
    if (poll(&room, 1, 200) <= 0)
      break;
  }
  Verbose("stalled: the line toward the instrument holds %zu bytes and is not read", filled);
  while (!stop.Raised()) {
    pollfd signals{stop.Fd(), POLLIN, 0};
    poll(&signals, 1, -1);
  }
  return 0;
}

// The master side of a new pair, and the slave's path.
TUniqueFd OpenMaster(std::string& slavePath)
{
  TUniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid())
    throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  char name[256];
  if (grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0 ||
      ptsname_r(master.Get(), name, sizeof name) != 0)
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  const int flags = fcntl(master.Get(), F_GETFL);
  if (flags < 0 || fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  slavePath = name;
  return master;
}

// The simulator keeps the slave open itself, so the pair survives the host
// closing and reopening its end; raw, so the line discipline neither echoes
// nor translates before the host has set its own mode.
TUniqueFd HoldSlave(const std::string& slavePath)
{
  TUniqueFd slave(open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  if (!slave.Valid() || tcgetattr(slave.Get(), &tio) != 0)
    throw std::runtime_error("cannot open " + slavePath + ": " + std::strerror(errno));
  cfmakeraw(&tio);
  if (tcsetattr(slave.Get(), TCSANOW, &tio) != 0)
    throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
  return slave;
}

int ServePty(const TPtyOptions& options, const TSimSettings& settings, TStopSignals& stop)
{
  // Made first: a log that cannot be replayed is told before any pty is announced.
  TSimDevice device(MakeInstrument(settings), settings.Faults);
  std::string slavePath;
  TUniqueFd master = OpenMaster(slavePath);
  TUniqueFd slave = HoldSlave(slavePath);
  std::unique_ptr<TSlaveLink> link;
  if (!options.Link.empty())
    link = std::make_unique<TSlaveLink>(options.Link, slavePath);
  // The one line a starting script or test waits for.
  std::printf("%s\n", slavePath.c_str());
  std::fflush(stdout);
  Verbose("serving %s on %s", settings.Replay.empty() ? settings.Id.c_str() : settings.Replay.c_str(),
          slavePath.c_str());

  char buffer[4096];
  uint64_t taken = 0;
  while (WaitReady(master.Get(), POLLIN, stop)) {
    if (options.StallAfter != 0 && taken >= options.StallAfter)
      return StallLine(slave.Get(), stop);
    uint64_t room = device.Room();
    if (options.StallAfter != 0)
      room = std::min(room, options.StallAfter - taken);
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, room));
    const ssize_t n = read(master.Get(), buffer, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n <= 0) {
      Error("reading the pseudo-terminal: %s", n < 0 ? std::strerror(errno) : "end of input");
      return 1;
    }
    const std::string_view input(buffer, static_cast<std::size_t>(n));
    taken += static_cast<uint64_t>(n);
    // With a delay each byte is answered on its own, as on a slow line.
    const std::size_t step = settings.ByteDelayUs > 0 ? 1 : input.size();
    for (std::size_t at = 0; at < input.size(); at += step) {
      if (!WriteAll(master.Get(), device.Feed(input.substr(at, step)), stop) ||
          !Pause(settings.ByteDelayUs, stop))
        return 0;
    }
    if (device.Done()) {
      // Closing the master hangs the line up under the host.
      Verbose("input limit reached: hanging up");
      return 0;
    }
  }
  return 0;
}

} // namespace

void AddPtyMode(TSimModes& modes)
{
  auto options = std::make_shared<TPtyOptions>();
  CLI::App& app = modes.App();
  CLI::Option* pty =
      app.add_flag("--pty")->description("serve on a new pseudo-terminal; its slave path is printed first");
  app.add_option("--link", options->Link, "also make a symbolic link to the slave here (removed on exit)")
      ->needs(pty);
  app.add_option("--stall-after", options->StallAfter,
                 "after N input bytes stop reading and fill the line toward the instrument, so the "
                 "host's writes block (an instrument wedged with its input full)")
      ->type_name("N")
      ->needs(pty);
  modes.Add(pty, [options](const TSimSettings& settings, TStopSignals& stop) {
    return ServePty(*options, settings, stop);
  });
}

} // namespace korvanesim
