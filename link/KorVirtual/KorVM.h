#pragma once
// A Korvane instrument that exists only in memory. It takes the instrument
// command language byte by byte, echoes every byte it takes, and answers the
// identity, register and memory queries in the instrument's reply format, so
// the link protocol and flash access run unchanged against it.
//
// The device takes no lock: its owner (the null transport) guards it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korlink {

class TKorVM {
public:
  // Character classes with a meaning of their own; 0 to 15 are hex digits.
  static constexpr uint8_t ccSelect = 17;
  static constexpr uint8_t ccNext = 18;
  static constexpr uint8_t ccStore = 19;
  static constexpr uint8_t ccPrint = 20;
  static constexpr uint8_t ccRead = 21;
  static constexpr uint8_t ccWrite = 22;
  static constexpr uint8_t ccIdentity = 23;
  static constexpr uint8_t ccIgnore = 126;
  static constexpr uint8_t ccHalt = 127; // stops before the echo; no byte has it as built

  // Registers with a fixed role.
  static constexpr uint8_t rgAccumulator = 0;
  static constexpr uint8_t rgIndex = 1;
  static constexpr uint8_t rgData = 0x10;
  static constexpr uint8_t rgAddress = 0x11;

  static std::unique_ptr<TKorVM> CreateDevice(std::string_view id);

  // "VM000000" when id is empty; builds the class table, resets and erases memory.
  explicit TKorVM(std::string_view id);
  virtual ~TKorVM();
  TKorVM(const TKorVM&) = delete;
  TKorVM& operator=(const TKorVM&) = delete;

  // Interprets input, appending echoes and replies to the output. Returns the
  // part of the input that was not taken (always empty with the built table).
  std::string Process(std::string_view input);
  // Carries out one class's operation; false when the class names none.
  virtual bool Execute(uint8_t cls);

  // The first `count` bytes of the output, or all of it when count is not
  // between 0 and OutputCount() exclusive.
  std::string ReadOutput(int count);
  int OutputCount() const;

  // Zeroes the registers and empties the output; memory and identity stay.
  void Reset();
  // Sets every memory byte to 0xFF.
  void EraseMemory();
  void Emit(std::string_view text);

  static std::string HexByte(uint8_t value);

  const std::array<uint8_t, 256>& Memory() const { return FMemory; }
  const std::array<uint8_t, 256>& Registers() const { return FRegisters; }
  const std::string& Id() const { return FId; }

protected:
  std::array<uint8_t, 256> FMemory;
  // Output waiting to be read starts at FOutputStart; the consumed front is
  // dropped now and then so that reading a long buffer piecewise stays linear.
  std::string FOutput;
  std::string FId;
  std::array<uint8_t, 256> FClassTable;
  std::array<uint8_t, 256> FRegisters;

private:
  void Reply(uint8_t value);
  void EmitByte(char byte);

  std::size_t FOutputStart = 0;
};

} // namespace korlink
