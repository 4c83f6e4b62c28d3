// Flash access and device strings through a link, on simulated instruments
// (some of them made to misbehave), and the process-wide random generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "KorVirtual/KorSockNIL.h"
#include "KorVirtual/KorVM.h"
#include "device/KorLinkFlash.h"
#include "device/KorLinkString.h"
#include "platform/Random.h"
#include "platform/Regex.h"
#include "unit/link_test_support.h"

namespace korlink::test {
namespace {

// What an eight-byte item reads from flash that was never written: each erased byte is 0xFF.
const std::string Erased8(8, '\xFF');

// An instrument made of a virtual device, with a hook that may change what it
// says or does after each chunk.
TScriptedSock::TAnswer Device(std::shared_ptr<TKorVM> vm,
                              std::function<std::string(const std::string&, TKorVM&)> hook = {})
{
  // The shared pointer lets a test look into the device's memory after the exchange. A hook takes
  // the place of the final ReadOutput, so it has to drain the output itself; bytes it left behind
  // would come out in front of the answer to the next chunk.
  return [vm, hook](const std::string& chunk) {
    vm->Process(chunk);
    return hook ? hook(chunk, *vm) : vm->ReadOutput(0);
  };
}

bool LooksGenerated(const std::string& value)
{
  // Two letters and two digits, twice over, such as AB12CD34.
  return TRegex("^[A-Z]{2}[0-9]{2}[A-Z]{2}[0-9]{2}$", false).Search(value).Matched();
}

// Runs `action` and returns the chunks it made the link issue.
std::vector<std::string> IssuedBy(TKorLink& link, const std::function<void()>& action)
{
  // Tracing is on only while the action runs, which keeps earlier traffic out of the result. The
  // lines keep their "Issued: " prefix, so callers test for emptiness or look at the last
  // character. FTrace ends at 0 whatever it held before.
  link.FTrace = trIssued;
  TStdoutCapture capture;
  action();
  auto lines = capture.Finish();
  link.FTrace = 0;
  return lines;
}

struct TSizeCase {
  const char* Identity;
  int32_t Size;
};

TEST(LinkFlash, TheFlashSizeFollowsTheIdentity)
{
  // QM12345 is one digit short and therefore gives no size. With size 0 the data size becomes -16
  // and even address 0 is refused.
  const TSizeCase cases[] = {
      {"QM001003", 64},  {"QN123456", 64},
      {"QXabc-12", 256}, {"QXQM123456", 256}, // both rows match; the first wins
      {"VM000000", 0},   {"QM12345", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Identity);
    // The link is never opened: CheckIdentity is called directly, so no handshake reaches the
    // socket and Writes() can be expected to stay empty.
    auto made = MakeScriptedLink("TTY:/dev/ttyS1", Echo);
    ASSERT_TRUE(made.Link->CheckIdentity(c.Identity));
    TKorLinkFlash& flash = *made.Link->FFlash;
    EXPECT_EQ(flash.Size(), c.Size);
    EXPECT_EQ(flash.DataSize(), c.Size - 16);
    for (const int32_t address : {-1, c.Size}) {
      try {
        flash.ReadByte(address);
        ADD_FAILURE() << "address " << address << " was accepted";
      } catch (const EKorLink& e) {
        EXPECT_EQ(e.Code(), leInvalid);
      }
    }
    EXPECT_THROW(flash.WriteByte(c.Size, 0), EKorLink);
    EXPECT_TRUE(made.Sock->Writes().empty()) << "nothing is sent for a bad address";
  }
}

TEST(LinkFlash, BytesAreReadAndWrittenWithTheRegisterIdioms)
{
  auto vm = std::make_shared<TKorVM>("QM001003");
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", Device(vm));
  ASSERT_TRUE(made.Link->CheckIdentity("QM001003"));
  TKorLinkFlash& flash = *made.Link->FFlash;

  EXPECT_EQ(flash.ReadByte(0x30), 0xFF);
  flash.WriteByte(0x30, 0x41);
  EXPECT_EQ(flash.ReadByte(0x30), 0x41);
  EXPECT_EQ(flash.ReadByte(63), 0xFF);
  // One chunk per call, in call order, so WriteByte does no read-back of its own. Register 11
  // takes the address and register 10 the data. Address 63 is the last one of a 64-byte flash and
  // is sent as 3f.
  EXPECT_EQ(made.Sock->Writes(),
            (std::vector<std::string>{"[11]@[30]sr", "[11]@[30]s[10]@[41]sw", "[11]@[30]sr", "[11]@[3f]sr"}));
  EXPECT_EQ(vm->Memory()[0x30], 0x41);
}

struct TDigitsCase {
  const char* Reply;
  uint8_t Value;
};

TEST(LinkFlash, ReplyDigitsOfEitherCaseAreParsedAndOthersReadAsZero)
{
  // One bad digit spoils the whole byte: "4z" gives 0, not 0x40, and a leading blank is not
  // skipped.
  const TDigitsCase cases[] = {
      {"\r4a\r", 0x4A}, {"\rAB\r", 0xAB}, {"\r00\r", 0}, {"\rzz\r", 0}, {"\r4z\r", 0}, {"\r 1\r", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    const std::string reply = c.Reply;
    // The chunk comes back first because the link expects its echo before the reply.
    auto made =
        MakeScriptedLink("TTY:/dev/ttyS1", [reply](const std::string& chunk) { return chunk + reply; });
    ASSERT_TRUE(made.Link->CheckIdentity("QM001003"));
    EXPECT_EQ(made.Link->FFlash->ReadByte(5), c.Value);
  }
}

// A simulated link that knows its identity but has not been opened, so its
// flash is still erased.
std::unique_ptr<TKorLink> IdentifiedNullLink(const std::string& identity)
{
  // Clearing the pattern lets CheckIdentity accept any identity that is not empty, including
  // VM000000, which tells no flash size. Opening would fill the erased strings, which these tests
  // need untouched.
  auto link = std::make_unique<TKorLink>(TKorLinkSpec("NIL:"));
  link->FSpec->FID.clear();
  EXPECT_TRUE(link->CheckIdentity(identity));
  return link;
}

TEST(LinkString, AnErasedIdentWithoutDefaultGetsAGeneratedValueOnce)
{
  auto link = IdentifiedNullLink("QM001003");
  // An empty default makes the ident invent a value, write it to flash and keep it in its cache.
  TKorLinkStringIdent ident(*link->FFlash, "");
  const std::string value = ident.Read();
  EXPECT_TRUE(LooksGenerated(value)) << value;
  EXPECT_FALSE(ident.Failed());
  {
    TKorSockNIL& nil = dynamic_cast<TKorSockNIL&>(*link->FSock);
    // The device memory is read under its lock, and the block releases it before the link is used
    // again. In a 64-byte flash the ident occupies bytes 48 to 55.
    auto lock = nil.DeviceLock();
    EXPECT_EQ(std::string(nil.Device().Memory().begin() + 48, nil.Device().Memory().begin() + 56), value);
  }
  std::string again;
  EXPECT_TRUE(IssuedBy(*link, [&] { again = ident.Read(); }).empty());
  EXPECT_EQ(again, value);
}

struct TBlankCase {
  std::string Value;
  bool Blank;
};

TEST(LinkString, AValueIsBlankWhenItHasTheFullLengthAndAnErasedByte)
{
  // The literal is split after \xFF because a hex escape takes all hex digits that follow, and D,
  // E and F would be swallowed. One erased byte at any place is enough, but four or nine
  // characters are never blank for an item of length 8.
  const TBlankCase cases[] = {
      {"ABCDEFGH", false},
      {"ABC\xFF"
       "DEFG",
       true},
      {Erased8, true},
      {"ABC\xFF", false},
      {Erased8 + "\xFF", false},
  };
  auto link = IdentifiedNullLink("QM001003");
  TKorLinkString item(*link->FFlash, -8, 8, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(item.IsBlank(c.Value), c.Blank);
  }
}

TEST(LinkString, WithTheFlashSizeUnknownValuesLiveInMemoryOnly)
{
  auto link = IdentifiedNullLink("VM000000");
  TKorLinkStringIdent ident(*link->FFlash, "");
  std::string kept, afterShortWrite, fresh;
  // All steps share one capture, so a chunk sent by any of them would show.
  const auto issued = IssuedBy(*link, [&] {
    ident.Write("ABCDEFGH");
    kept = ident.Read();
    ident.Write("1234567"); // wrong length: ignored
    afterShortWrite = ident.Cache();
    // With no flash behind it the cache was the only copy, so the next read has to generate a new
    // value.
    ident.ClearCache();
    fresh = ident.Read();
  });
  EXPECT_TRUE(issued.empty());
  EXPECT_EQ(kept, "ABCDEFGH");
  EXPECT_EQ(afterShortWrite, "ABCDEFGH");
  EXPECT_TRUE(LooksGenerated(fresh)) << fresh;
}

TEST(LinkString, AReadInterruptedByATimeOutIsCachedAsFailedAndWritesNoDefault)
{
  auto vm = std::make_shared<TKorVM>("QM001003");
  // Declared before the link so that it outlives the link's thread, which holds a reference to it.
  int reads = 0; // touched only by the link thread
  auto made =
      MakeScriptedLink("TTY:/dev/ttyS1", Device(vm, [&reads](const std::string& chunk, TKorVM& device) {
                         const std::string out = device.ReadOutput(0);
                         // The output is drained even when it is withheld, so nothing stale
                         // follows later. The counter moves only for chunks ending in r: reads 1
                         // to 3 are answered with ff, and the fourth gets not even an echo and
                         // times out.
                         return chunk.back() == 'r' && ++reads > 3 ? std::string() : out;
                       }));
  ASSERT_TRUE(made.Link->CheckIdentity("QM001003"));
  TKorLinkString item(*made.Link->FFlash, 0, 8, "DEFAULT1");
  const std::string value = item.Read();
  EXPECT_TRUE(item.Failed());
  ASSERT_EQ(value.size(), 8u);
  EXPECT_EQ(value.substr(0, 3), "\xFF\xFF\xFF");
  EXPECT_EQ(item.Default(), "DEFAULT1");

  const std::size_t sent = made.Sock->Writes().size();
  EXPECT_EQ(item.Read(), value);
  EXPECT_EQ(made.Sock->Writes().size(), sent) << "the cached value is returned without traffic";
}

TEST(LinkString, AFailedWriteKeepsTheDefaultForAnotherTry)
{
  auto vm = std::make_shared<TKorVM>("QM001003");
  // Takes no write at all, and does not answer it.
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", [vm](const std::string& chunk) {
    // The device never sees the write, so its flash stays erased and all three cases below can
    // share one instrument.
    if (chunk.back() == 'w')
      return std::string();
    vm->Process(chunk);
    return vm->ReadOutput(0);
  });
  ASSERT_TRUE(made.Link->CheckIdentity("QM001003"));
  // Items with a default return the erased bytes they read, while an ident that had to generate
  // its value returns nothing. The items are built by functions because they need the flash of the
  // link made above.
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<TKorLinkString>(TKorLinkFlash&)> Make;
    std::string Read;    // what the read gives
    std::string Default; // the default left for another try
  };
  const TCase cases[] = {
      {"string with a default",
       [](TKorLinkFlash& flash) { return std::make_unique<TKorLinkString>(flash, 0, 8, "DEFAULT1"); },
       Erased8, "DEFAULT1"},
      {"ident with a default",
       [](TKorLinkFlash& flash) { return std::make_unique<TKorLinkStringIdent>(flash, "DEFAULT1"); }, Erased8,
       "DEFAULT1"},
      {"ident to generate",
       [](TKorLinkFlash& flash) { return std::make_unique<TKorLinkStringIdent>(flash, ""); }, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::unique_ptr<TKorLinkString> owned = c.Make(*made.Link->FFlash);
    TKorLinkString& item = *owned;
    std::string value;
    const std::vector<std::string> issued = IssuedBy(*made.Link, [&] { value = item.Read(); });
    EXPECT_EQ(value, c.Read);
    EXPECT_TRUE(item.Failed());
    // Each unanswered transfer waits out a time-out: after the write nobody
    // answered, nothing more is sent, neither a read-back nor a new value,
    // and a default stays for another try.
    EXPECT_EQ(item.Default(), c.Default);
    const auto write = std::find_if(issued.begin(), issued.end(), [](const std::string& line) {
      return !line.empty() && line.back() == 'w';
    });
    // This must stop the test, since stepping past the end iterator on the next line would be
    // undefined.
    ASSERT_NE(write, issued.end());
    EXPECT_EQ(write + 1, issued.end()) << issued.back();
  }
}

// An instrument that does not keep what is written must not make a read
// repeat without end: the item gives up and reads empty.
TEST(LinkString, AnInstrumentThatForgetsWritesEndsInAnEmptyFailedItem)
{
  auto vm = std::make_shared<TKorVM>("QM001003");
  // The hook runs after the chunk was processed, so the write is still echoed and answered
  // normally. Only the read-back reveals that the value is gone.
  auto made = MakeScriptedLink("TTY:/dev/ttyS1", Device(vm, [](const std::string& chunk, TKorVM& device) {
                                 if (chunk.back() == 'w')
                                   device.EraseMemory();
                                 return device.ReadOutput(0);
                               }));
  ASSERT_TRUE(made.Link->CheckIdentity("QM001003"));

  TKorLinkStringIdent ident(*made.Link->FFlash, "");
  EXPECT_EQ(ident.Read(), "");
  EXPECT_TRUE(ident.Failed());

  TKorLinkStringVendor vendor(*made.Link->FFlash, "");
  // The first read uses up the default, although the value did not stay in flash. After ClearCache
  // there is nothing left to write, so the second read ends empty and failed.
  EXPECT_EQ(vendor.Read(), Erased8) << "the default was written and read back blank";
  EXPECT_EQ(vendor.Default(), "");
  vendor.ClearCache();
  EXPECT_EQ(vendor.Read(), "");
  EXPECT_TRUE(vendor.Failed());
}

TEST(Random, IsSeededOnceAndServesSeveralThreads)
{
  // 32 letters make an accidental repeat of the sequence practically impossible, so equal strings
  // would mean a restart.
  const auto draws = [] {
    std::string s;
    for (int i = 0; i < 32; ++i)
      s += static_cast<char>('A' + RandomBelow(26));
    return s;
  };
  SeedRandom(7);
  const std::string first = draws();
  SeedRandom(7);
  EXPECT_NE(draws(), first) << "a second seed restarted the sequence";

  std::vector<std::thread> threads;
  // Atomic because four threads may count at once; it is compared only after all of them are
  // joined.
  std::atomic<int> outOfRange{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int n = RandomBelow(10);
        if (n < 0 || n > 9)
          ++outOfRange;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(outOfRange, 0);
  // An empty range gives 0 and not a division by zero.
  EXPECT_EQ(RandomBelow(0), 0);
}

} // namespace
} // namespace korlink::test
