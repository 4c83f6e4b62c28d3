/*
 * Plays the instrument as a small byte machine: a table turns an input byte into a class, the byte
 * is echoed, and the class selects one operation on 256 registers and 256 bytes of memory. Echoes
 * and replies queue in one output string in the order they arise, and a moving start index marks
 * how much has been read. Byte-wide indices keep register and memory access inside the arrays.
 */
#include "KorVirtual/KorVM.h"

#include "platform/HexByte.h"

namespace korlink {

namespace {

constexpr std::string_view DefaultId = "VM000000";
constexpr char CR = '\r';
// Below this much consumed output the front is never moved; above it, it is
// moved once it outweighs what is still waiting, which keeps reads amortised O(1).
constexpr std::size_t CompactThreshold = 4096;

} // namespace

std::unique_ptr<TKorVM> TKorVM::CreateDevice(std::string_view id)
{
  return std::make_unique<TKorVM>(id);
}

TKorVM::TKorVM(std::string_view id) : FId(id.empty() ? DefaultId : id)
{
  // Bytes given no class below are echoed and otherwise skipped, among them the brackets that
  // flash access puts around hex pairs and the letters A to F.
  FClassTable.fill(ccIgnore);
  for (int c = '0'; c <= '9'; ++c)
    FClassTable[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    FClassTable[c] = static_cast<uint8_t>(c - 'a' + 10);
  FClassTable['@'] = ccSelect;
  FClassTable['n'] = ccNext;
  FClassTable['s'] = ccStore;
  FClassTable['p'] = ccPrint;
  FClassTable['r'] = ccRead;
  FClassTable['w'] = ccWrite;
  FClassTable['?'] = ccIdentity;
  Reset();
  EraseMemory();
}

TKorVM::~TKorVM() = default;

std::string TKorVM::Process(std::string_view input)
{
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto b = static_cast<uint8_t>(input[i]);
    const uint8_t k = FClassTable[b];
    // The returned rest begins with the refused byte itself; one that Execute refuses has already
    // been echoed by then.
    if (k == ccHalt)
      return std::string(input.substr(i));
    EmitByte(input[i]); // the echo precedes the byte's own reply
    if (!Execute(k))
      return std::string(input.substr(i));
  }
  return {};
}

bool TKorVM::Execute(uint8_t cls)
{
  auto& r = FRegisters;
  if (cls <= 15) {
    // Only the last two hex digits typed stay in the accumulator.
    r[rgAccumulator] = static_cast<uint8_t>(((r[rgAccumulator] & 0x0F) << 4) | cls);
    return true;
  }
  // For "[11]@[05]sr" the index becomes 0x11, 0x05 is stored in that register, and the read
  // replies with memory byte 5.
  switch (cls) {
  case ccSelect: r[rgIndex] = r[rgAccumulator]; return true;
  case ccNext: r[rgIndex] = static_cast<uint8_t>(r[rgIndex] + 1); return true;
  // With index 1 the store overwrites the index register itself.
  case ccStore: r[r[rgIndex]] = r[rgAccumulator]; return true;
  case ccPrint: Reply(r[r[rgIndex]]); return true;
  case ccRead: Reply(FMemory[r[rgAddress]]); return true;
  case ccWrite:
    FMemory[r[rgAddress]] = r[rgData];
    Reply(FMemory[r[rgAddress]]);
    return true;
  case ccIdentity:
    EmitByte(CR);
    Emit(FId);
    EmitByte(CR);
    return true;
  case ccIgnore: return true;
  default: return false;
  }
}

std::string TKorVM::ReadOutput(int count)
{
  const std::size_t waiting = FOutput.size() - FOutputStart;
  if (count <= 0 || static_cast<std::size_t>(count) >= waiting) {
    std::string all = FOutputStart == 0 ? std::move(FOutput) : FOutput.substr(FOutputStart);
    FOutput.clear();
    FOutputStart = 0;
    return all;
  }
  std::string front = FOutput.substr(FOutputStart, static_cast<std::size_t>(count));
  FOutputStart += static_cast<std::size_t>(count);
  // With 5000 bytes consumed and 3000 waiting the front is dropped; with 8000 waiting it stays.
  if (FOutputStart >= CompactThreshold && FOutputStart >= FOutput.size() - FOutputStart) {
    FOutput.erase(0, FOutputStart);
    FOutputStart = 0;
  }
  return front;
}

int TKorVM::OutputCount() const
{
  return static_cast<int>(FOutput.size() - FOutputStart);
}

void TKorVM::Reset()
{
  FRegisters.fill(0);
  FOutput.clear();
  FOutputStart = 0;
}

void TKorVM::EraseMemory()
{
  FMemory.fill(0xFF);
}

void TKorVM::Emit(std::string_view text)
{
  FOutput.append(text);
}

void TKorVM::EmitByte(char byte)
{
  FOutput.push_back(byte);
}

std::string TKorVM::HexByte(uint8_t value)
{
  return korlink::HexByte(value);
}

// The value 5 goes out as CR, "05", CR: the four bytes flash access asks for.
void TKorVM::Reply(uint8_t value)
{
  const std::string hex = korlink::HexByte(value);
  const char reply[] = {CR, hex[0], hex[1], CR};
  FOutput.append(reply, sizeof reply);
}

} // namespace korlink
