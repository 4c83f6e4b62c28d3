#pragma once
// What the serial tests set up and tear down themselves: a temporary lock
// directory in KORLINK_LOCK_DIR, pseudo-terminal pairs made in the test, and
// korvane-sim processes serving an instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"
#include "support/TempDir.h"

namespace serialtest {

namespace fs = std::filesystem;

using korlink::test::TTempDir;

// Lock files of this test go to a temporary directory, never to /var/lock.
class TLockDir {
public:
  std::string Path() const { return FDir.Path().string(); }
  // The lock file a device's lock takes.
  std::string LockFor(const std::string& device) const
  {
    return FDir / ("LCK.." + fs::path(device).filename().string());
  }

private:
  TTempDir FDir;
  korlink::test::TEnvVar FVariable{"KORLINK_LOCK_DIR", FDir.Path().string()};
};

inline std::string ReadFile(const std::string& path)
{
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// A pseudo-terminal pair made in the test: the slave path stands for a
// serial device, the master is the far end of the line.
class TPty {
public:
  TPty()
  {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256];
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0 ||
        ptsname_r(FMaster, name, sizeof name) != 0)
      throw std::runtime_error(std::string("pty: ") + std::strerror(errno));
    FSlave = name;
    // Until the port under test sets raw mode the line discipline would echo.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0)
      throw std::runtime_error(std::string("pty slave: ") + std::strerror(errno));
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
  }
  ~TPty() { CloseMaster(); }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const std::string& Slave() const { return FSlave; }
  int Master() const { return FMaster; }
  // Hangs the line up under whoever has the slave open.
  void CloseMaster()
  {
    if (FMaster >= 0)
      close(FMaster);
    FMaster = -1;
  }
  // Reads from the master until `count` bytes came or 5 s of silence passed.
  std::string ReadMaster(std::size_t count)
  {
    std::string text;
    char buffer[65536];
    while (text.size() < count) {
      pollfd fd{FMaster, POLLIN, 0};
      if (poll(&fd, 1, 5000) <= 0)
        break;
      const ssize_t n = read(FMaster, buffer, std::min(sizeof buffer, count - text.size()));
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

private:
  int FMaster = -1;
  std::string FSlave;
};

// A korvane-sim process serving one instrument on a pseudo-terminal.
using TSim = korlink::test::TPtySim;

// Tests against korvane-sim: skipped when it was not built.
class TSimTest : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifndef KORVANE_SIM_PATH
    GTEST_SKIP() << "korvane-sim was not built";
#endif
  }

  // A link that opens without any exchange with the instrument, as a link
  // with the identity pattern "-" does; not opened yet.
  static std::unique_ptr<korlink::TKorLink> QuietLink(const std::string& device)
  {
    auto link = std::make_unique<korlink::TKorLink>(korlink::TKorLinkSpec("TTY:" + device));
    link->FSpec->FID = "-";
    return link;
  }
};

} // namespace serialtest
