// The virtual instrument driven through the command idioms the link engine
// sends, and the corners of its interpreter that those idioms rely on.
#include "KorVirtual/KorVM.h"
#include "platform/HexByte.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace korlink {
namespace {

const std::string CR = "\r";

std::string Reply(std::string_view hex)
{
  return CR + std::string(hex) + CR;
}

std::string ReadIdiom(uint8_t address)
{
  return "[11]@[" + HexByte(address) + "]sr";
}

std::string WriteIdiom(uint8_t address, uint8_t value)
{
  return "[11]@[" + HexByte(address) + "]s[10]@[" + HexByte(value) + "]sw";
}

// Everything the link would send on the command pipe: each byte as [hh]x, the last as [hh]|.
std::string PipeWrap(std::string_view text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    out += "[" + HexByte(static_cast<uint8_t>(text[i])) + (i + 1 < text.size() ? "]x" : "]|");
  return out;
}

// Processes one command and returns what it appended after its own echo,
// checking that the echo came first and byte for byte.
std::string Command(TKorVM& vm, std::string_view command)
{
  EXPECT_EQ(vm.Process(command), "");
  const std::string out = vm.ReadOutput(0);
  EXPECT_EQ(out.substr(0, command.size()), command) << "echo of " << command;
  return out.size() >= command.size() ? out.substr(command.size()) : std::string();
}

TEST(KorVM, IdentityAnswersWithTheIdOrTheDefault)
{
  TKorVM named("QM001003");
  EXPECT_EQ(Command(named, "?"), "\rQM001003\r");

  auto unnamed = TKorVM::CreateDevice("");
  ASSERT_NE(unnamed, nullptr);
  unnamed->Process("?");
  EXPECT_EQ(unnamed->ReadOutput(0), "?\rVM000000\r");
}

TEST(KorVM, EchoComesBeforeEachReplyInOrder)
{
  TKorVM vm("QM001003");
  vm.Process("??p");
  EXPECT_EQ(vm.ReadOutput(0), "?\rQM001003\r?\rQM001003\rp\r00\r");
}

TEST(KorVM, FreshDeviceReadsErasedMemoryAndZeroRegisters)
{
  TKorVM vm("QM001003");
  for (int a = 0; a < 256; ++a)
    ASSERT_EQ(Command(vm, ReadIdiom(static_cast<uint8_t>(a))), Reply("ff")) << "address " << a;
  TKorVM fresh("QM001003");
  EXPECT_EQ(Command(fresh, "p"), Reply("00"));
}

TEST(KorVM, RegisterStoreAndPrint)
{
  TKorVM vm("QM001003");
  EXPECT_EQ(Command(vm, "[42]@[a7]s"), "");
  EXPECT_EQ(vm.Registers()[0x42], 0xa7);
  EXPECT_EQ(vm.Registers()[TKorVM::rgIndex], 0x42);
  EXPECT_EQ(Command(vm, "p"), Reply("a7"));
  // "n" steps to the next register, which is still zero.
  EXPECT_EQ(Command(vm, "np"), Reply("00"));
  EXPECT_EQ(vm.Registers()[TKorVM::rgIndex], 0x43);
}

TEST(KorVM, MemoryWriteThenReadEveryByte)
{
  TKorVM vm("QM001003");
  for (int a = 0; a < 256; ++a) {
    const auto value = static_cast<uint8_t>(255 - a);
    ASSERT_EQ(Command(vm, WriteIdiom(static_cast<uint8_t>(a), value)), Reply(HexByte(value)));
    ASSERT_EQ(vm.Registers()[TKorVM::rgIndex], TKorVM::rgData) << "index ends on the data register";
  }
  for (int a = 0; a < 256; ++a)
    ASSERT_EQ(Command(vm, ReadIdiom(static_cast<uint8_t>(a))), Reply(HexByte(static_cast<uint8_t>(255 - a))));
  EXPECT_EQ(vm.Memory()[0x30], 255 - 0x30);
}

TEST(KorVM, ResetKeepsMemoryAndIdentityButClearsRegistersAndOutput)
{
  TKorVM vm("QM001003");
  Command(vm, WriteIdiom(0xF0, 0x41));
  vm.Process("[22]@[33]s?");
  vm.Reset();
  EXPECT_EQ(vm.OutputCount(), 0);
  for (uint8_t r : vm.Registers())
    ASSERT_EQ(r, 0);
  EXPECT_EQ(vm.Memory()[0xF0], 0x41);
  EXPECT_EQ(Command(vm, ReadIdiom(0xF0)), Reply("41"));
  EXPECT_EQ(Command(vm, "?"), "\rQM001003\r");
}

TEST(KorVM, CommandPipeWrappingLeavesOnlyEchoes)
{
  TKorVM vm("QM001003");
  Command(vm, WriteIdiom(0x20, 0x55));
  const auto memoryBefore = vm.Memory();
  for (std::string_view text : {"?", "ab", "[11]@[20]sr", "[11]@[20]s[10]@[00]sw", "!\r\n", "pppp"}) {
    for (const std::string& wrapped : {PipeWrap(text), PipeWrap(PipeWrap(text))}) {
      EXPECT_EQ(Command(vm, wrapped), "") << wrapped;
      // The accumulator took each pair of digits in turn, so it holds the last byte.
      EXPECT_EQ(vm.Registers()[0], std::stoi(wrapped.substr(wrapped.size() - 4, 2), nullptr, 16));
    }
  }
  EXPECT_EQ(vm.Memory(), memoryBefore) << "a wrapped write must not reach this device's memory";
  EXPECT_EQ(PipeWrap("ab"), "[61]x[62]|");
}

struct TAccumulatorCase {
  const char* Input;
  uint8_t Accumulator;
};

TEST(KorVM, AccumulatorKeepsTheLastTwoLowerCaseHexDigits)
{
  const TAccumulatorCase cases[] = {
      {"ff", 0xff}, {"FF", 0x00},   {"123", 0x23}, {"0a", 0x0a},     {"9", 0x09},
      {"fF", 0x0f}, {"a\rb", 0xab}, {"[5]", 0x05}, {"abcdef", 0xef}, {"xyz", 0x00},
  };
  for (const auto& c : cases) {
    TKorVM vm("QM001003");
    EXPECT_EQ(Command(vm, c.Input), "") << c.Input;
    EXPECT_EQ(vm.Registers()[0], c.Accumulator) << c.Input;
  }
}

TEST(KorVM, IndexRegisterCorners)
{
  TKorVM vm("QM001003");
  Command(vm, "[ff]@n");
  EXPECT_EQ(vm.Registers()[TKorVM::rgIndex], 0) << "n wraps at 255";

  // With the index on register 0, store changes nothing.
  Command(vm, "[00]@[77]s");
  EXPECT_EQ(vm.Registers()[0], 0x77);
  EXPECT_EQ(vm.Registers()[TKorVM::rgIndex], 0);

  // With the index on register 1, store acts as select.
  Command(vm, "[01]@[39]s");
  EXPECT_EQ(vm.Registers()[TKorVM::rgIndex], 0x39);
}

TEST(KorVM, EveryOtherByteIsEchoedAndIgnored)
{
  TKorVM vm("QM001003");
  const std::array<uint8_t, 256> registersBefore = vm.Registers();
  std::string ignored;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (std::string_view("0123456789abcdef@nsprw?").find(c) == std::string_view::npos)
      ignored += c;
  }
  EXPECT_EQ(ignored.size(), 256u - 23u);
  EXPECT_EQ(Command(vm, ignored), "");
  EXPECT_EQ(vm.Registers(), registersBefore);
  EXPECT_EQ(vm.OutputCount(), 0);
}

TEST(KorVM, ExecuteReportsClassesWithoutAnOperation)
{
  TKorVM vm("QM001003");
  for (int k = 0; k < 256; ++k) {
    const bool named = k <= 15 || (k >= 17 && k <= 23) || k == 126;
    EXPECT_EQ(vm.Execute(static_cast<uint8_t>(k)), named) << "class " << k;
  }
}

// A device whose table gives some bytes the halting class or a class without an
// operation, to show where interpretation stops and what the remainder is.
class TStoppingVM : public TKorVM {
public:
  TStoppingVM() : TKorVM("QM001003")
  {
    FClassTable['H'] = ccHalt;
    FClassTable['X'] = 200;
  }
};

TEST(KorVM, InterpretationStopsWhereTheTableSays)
{
  TStoppingVM vm;
  EXPECT_EQ(vm.Process("?Hp"), "Hp");
  EXPECT_EQ(vm.ReadOutput(0), "?\rQM001003\r") << "a halting byte is not echoed";
  EXPECT_EQ(vm.Process("1X2"), "X2");
  EXPECT_EQ(vm.ReadOutput(0), "1X") << "a byte without an operation stays echoed";
  EXPECT_EQ(vm.Registers()[0], 0x01);
}

TEST(KorVM, ReadOutputTakesFromTheFront)
{
  TKorVM vm("QM001003");
  vm.Process("?");
  ASSERT_EQ(vm.OutputCount(), 11);
  EXPECT_EQ(vm.ReadOutput(3), "?\rQ");
  EXPECT_EQ(vm.OutputCount(), 8);
  vm.Process("p");
  EXPECT_EQ(vm.ReadOutput(-1), "M001003\rp\r00\r");
  EXPECT_EQ(vm.OutputCount(), 0);

  for (int count : {0, 11, 12, 1000}) {
    vm.Process("?");
    EXPECT_EQ(vm.ReadOutput(count), "?\rQM001003\r") << count;
    EXPECT_EQ(vm.OutputCount(), 0) << count;
  }
  EXPECT_EQ(vm.ReadOutput(5), "");
}

TEST(KorVM, ReadingALongOutputInChunksKeepsEveryByteInOrder)
{
  TKorVM vm("QM001003");
  std::string expected;
  std::string got;
  for (int round = 0; round < 2000; ++round) {
    const std::string read = ReadIdiom(static_cast<uint8_t>(round));
    vm.Process(read + "?");
    expected += read + Reply("ff") + "?\rQM001003\r";
    // Read less than arrives, so the front is consumed while the back grows.
    got += vm.ReadOutput(17);
  }
  while (vm.OutputCount() > 0)
    got += vm.ReadOutput(7);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(KorVM, HexByteIsLowerCaseHighNibbleFirst)
{
  EXPECT_EQ(TKorVM::HexByte(0), "00");
  EXPECT_EQ(TKorVM::HexByte(10), "0a");
  EXPECT_EQ(TKorVM::HexByte(0xA5), "a5");
  EXPECT_EQ(TKorVM::HexByte(255), "ff");
}

} // namespace
} // namespace korlink
