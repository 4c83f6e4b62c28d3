// Feeds arbitrary bytes to the virtual instrument. Besides the sanitizers'
// bounds checks it asserts what the link protocol relies on: every byte is
// taken, each byte's output begins with its echo, and a whole input's output
// is the same whether it arrives at once or a byte at a time.
#include "KorVirtual/KorVM.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view id = size > 0 && (data[0] & 1) ? "QM001003" : "";

  korlink::TKorVM whole(id);
  Check(whole.Process(input).empty());
  Check(input.empty() || (whole.OutputCount() > 0 && whole.ReadOutput(1)[0] == input[0]));
  // Read the rest in uneven pieces, as a link reading echoes would.
  std::string wholeOut(input.substr(0, 1));
  for (int piece = 1; whole.OutputCount() > 0; piece = piece % 13 + 1) {
    const int before = whole.OutputCount();
    const std::string got = whole.ReadOutput(piece);
    Check(static_cast<int>(got.size()) == (piece < before ? piece : before));
    wholeOut += got;
  }

  korlink::TKorVM bytewise(id);
  std::string bytewiseOut;
  for (char c : input) {
    Check(bytewise.Process(std::string_view(&c, 1)).empty());
    const std::string out = bytewise.ReadOutput(0);
    Check(!out.empty() && out[0] == c);
    // Only an echo, an echo and a four-byte reply, or an echo and the identity.
    Check(out.size() == 1 || out.size() == 5 || out.size() == 3 + bytewise.Id().size());
    bytewiseOut += out;
  }
  Check(wholeOut == bytewiseOut);
  Check(whole.Registers() == bytewise.Registers() && whole.Memory() == bytewise.Memory());
  return 0;
}
