// The serial reader on a pseudo-terminal of the test's own: which port errors
// break it, what a broken or closed-link reader tells its queue, and the
// transport's Available, Flush, Close and reopening around it.
#include <gtest/gtest.h>

#include <chrono>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorStreamTTY.h"
#include "platform/SerialPort.h"
#include "serial_fixture.h"
#include "support/ErrorCode.h"
#include "transport/KorSockTTY.h"

using namespace korlink;
using korlink::test::CodeOf;
using namespace serialtest;
using namespace std::chrono_literals;

namespace {

class SerialReaderTest : public ::testing::Test {
protected:
  SerialReaderTest() : FLink(TKorLinkSpec("TTY:" + FPty.Slave())), FSock(FLink) {}

  void Connect()
  {
    FSock.Serial().Connect(FPty.Slave());
    FSock.Serial().Config(115200, 8, 'N', 1, false, false);
    ASSERT_EQ(FSock.Serial().LastError(), 0);
  }

  TLockDir FLocks;
  TPty FPty;
  TKorLink FLink; // never opened: its own transport stays closed
  TKorSockTTY FSock;
};

TEST_F(SerialReaderTest, OnlyPortFailuresBreakTheReader)
{
  struct TCase {
    int Code;
    bool Breaks;
    bool ClosesPort;
  };
  const TCase cases[] = {
      {0, false, false},
      {TSerialPort::ErrRecvTimeout, false, false},
      {TSerialPort::ErrFraming, false, false},
      {TSerialPort::ErrOverrun, false, false},
      {TSerialPort::ErrRecvOverflow, false, false},
      {TSerialPort::ErrParity, false, false},
      {TSerialPort::ErrPortNotOpen, true, false},
      {EIO, true, true},
      {EBADF, true, true},
  };
  FLink.FOpen = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    Connect();
    {
      TKorStreamTTY reader(FLink, FSock);
      reader.CheckError(c.Code);
      EXPECT_EQ(reader.Broken(), c.Breaks);
      EXPECT_EQ(reader.IsStopped(), c.Breaks);
      EXPECT_EQ(FSock.Serial().IsOpen(), !c.ClosesPort);
      if (c.Breaks) {
        // Bytes already queued stay readable; a read for more fails at once.
        EXPECT_EQ(CodeOf([&] { reader.Queue().Read(1, 60000); }), leBroken);
      }
      reader.Terminate();
    }
    FSock.Serial().CloseSocket();
  }
  FLink.FOpen = false;
}

// While the link is not marked open the reader delivers nothing and fails
// waiting reads, but leaves the port alone.
TEST_F(SerialReaderTest, ReaderOfClosedLinkSignalsBrokenWithoutClosingPort)
{
  Connect();
  ASSERT_EQ(write(FPty.Master(), "xyz", 3), 3);
  TKorStreamTTY reader(FLink, FSock);
  EXPECT_TRUE(reader.IsStopped());
  EXPECT_FALSE(reader.Broken());
  EXPECT_EQ(CodeOf([&] { reader.Queue().Read(1, 60000); }), leBroken);
  EXPECT_TRUE(FSock.Serial().IsOpen());
  reader.Terminate();
  reader.WaitFor();
  FSock.Serial().CloseSocket();
}

TEST_F(SerialReaderTest, TransportAroundItsReader)
{
  FLink.FOpen = true;
  ASSERT_TRUE(FSock.Open());
  ASSERT_EQ(write(FPty.Master(), "early", 5), 5);
  // No reader yet: nothing counts as waiting, and a flush changes nothing.
  EXPECT_EQ(FSock.Available(), 0);
  FSock.Flush();

  EXPECT_EQ(FSock.Read(5, 1000), "early");
  ASSERT_EQ(write(FPty.Master(), "12345", 5), 5);
  int32_t waiting = 0;
  for (int i = 0; i < 2000 && waiting < 5; ++i) {
    waiting = FSock.Available();
    usleep(1000);
  }
  EXPECT_EQ(waiting, 5);
  // A flush with no read waiting drops what waits and leaves nothing behind.
  FSock.Flush();
  EXPECT_EQ(FSock.Available(), 0);
  EXPECT_EQ(CodeOf([&] { FSock.Read(1, 50); }), leTimeOut);

  // Fewer bytes than asked for: a time-out that takes them with it.
  ASSERT_EQ(write(FPty.Master(), "ab", 2), 2);
  EXPECT_EQ(CodeOf([&] { FSock.Read(3, 50); }), leTimeOut);
  EXPECT_EQ(FSock.Available(), 0);

  FSock.Close();
  EXPECT_FALSE(FSock.Serial().IsOpen());
  EXPECT_FALSE(fs::exists(FLocks.LockFor(FPty.Slave())));

  // Bytes sent while the port was closed are gone after the next open.
  ASSERT_EQ(write(FPty.Master(), "stale", 5), 5);
  ASSERT_TRUE(FSock.Open());
  EXPECT_EQ(CodeOf([&] { FSock.Read(1, 50); }), leTimeOut);
  ASSERT_EQ(write(FPty.Master(), "fresh", 5), 5);
  EXPECT_EQ(FSock.Read(5, 1000), "fresh");
  FSock.Close();
  FLink.FOpen = false;
}

} // namespace
