// Serial lock files found at the lock path, in the ASCII form and the old
// binary form, naming a running process, this process or one that has ended:
// which are honoured, which are replaced, and which holder a refusal names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/SerialLock.h"
#include "serial_fixture.h"

namespace korlink {
namespace {

using serialtest::ReadFile;
using serialtest::TLockDir;
using serialtest::WriteFile;

constexpr const char* Device = "/dev/ttyKORLOCK0";

std::string AsciiPid(pid_t pid)
{
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

std::string BinaryPid(pid_t pid)
{
  const int32_t value = pid;
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The id of a process that has ended and been reaped.
pid_t DeadPid()
{
  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(SerialLock, ExistingLocksInEitherForm)
{
  const TLockDir locks;
  const std::string path = locks.LockFor(Device);
  const pid_t running = getppid(); // the test runner, alive throughout
  const pid_t self = getpid();
  const pid_t dead = DeadPid();
  const struct {
    const char* Name;
    std::string Content;
    int Result;
    pid_t Holder;
  } cases[] = {
      {"ascii, running process", AsciiPid(running), EBUSY, running},
      {"binary, running process", BinaryPid(running), EBUSY, running},
      {"ascii, this process", AsciiPid(self), EBUSY, self},
      {"binary, this process", BinaryPid(self), EBUSY, self},
      {"ascii, ended process", AsciiPid(dead), 0, 0},
      {"binary, ended process", BinaryPid(dead), 0, 0},
      {"binary, no process", BinaryPid(0), 0, 0},
      {"no process named", "garbage\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(path, c.Content);
    TSerialLock lock;
    EXPECT_EQ(lock.Acquire(Device), c.Result);
    EXPECT_EQ(lock.Holder(), c.Holder);
    if (c.Result == 0) {
      EXPECT_EQ(ReadFile(path), AsciiPid(self)) << "replaced by this process's lock";
      lock.Release();
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(ReadFile(path), c.Content) << "a live holder's lock is left alone";
      EXPECT_FALSE(lock.Held());
    }
  }
}

TEST(SerialLock, HolderNamesOnlyTheLastRefusal)
{
  const TLockDir locks;
  const std::string path = locks.LockFor(Device);
  TSerialLock lock;
  EXPECT_EQ(lock.Holder(), 0) << "no Acquire yet";
  WriteFile(path, BinaryPid(getppid()));
  ASSERT_EQ(lock.Acquire(Device), EBUSY);
  EXPECT_EQ(lock.Holder(), getppid());
  std::filesystem::remove(path);
  ASSERT_EQ(lock.Acquire(Device), 0);
  EXPECT_EQ(lock.Holder(), 0) << "the lock was taken";
}

} // namespace
} // namespace korlink
