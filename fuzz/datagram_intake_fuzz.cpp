// Feeds arbitrary datagrams to a UDP link's intake. Besides the sanitizers'
// checks it compares the intake with the rules written out plainly here: a
// datagram carries a payload when it has at least one byte after its 4-byte
// header, its first two bytes are the tag (when the tag is not 0) and its
// sequence byte differs from the last one taken; exactly those payloads reach
// the reply queue, in order.
//
// Input: two bytes of tag, one byte of switches (bit 0: trace the drops), then
// datagrams, each a length byte and that many bytes (the last one cut short).
#include "engine/KorDatagramIntake.h"
#include "engine/KorLink.h"
#include "engine/KorQueueTimed.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace korlink;

constexpr int32_t QueueCapacity = 1 << 16;

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

// The rules, independent of the intake's code.
class TModel {
public:
  explicit TModel(int32_t tag) : FTag(tag) {}

  bool Take(std::string_view datagram)
  {
    if (datagram.size() < TKorDatagramIntake::HeaderSize + 1)
      return false;
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(datagram[i]); };
    if (FTag != 0 && (byte(0) != (FTag >> 8) || byte(1) != (FTag & 0xFF)))
      return false;
    if (byte(3) == FSequence)
      return false;
    FSequence = byte(3);
    Payload += datagram.substr(TKorDatagramIntake::HeaderSize);
    return true;
  }

  std::string Payload;

private:
  const int32_t FTag;
  int32_t FSequence = -1;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Traced drops go to standard output; the fuzzer reports on standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Check(null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 3 || size >= static_cast<size_t>(QueueCapacity))
    return 0; // every payload must fit the queue
  const int32_t tag = data[0] << 8 | data[1];
  const std::atomic<uint16_t> trace{static_cast<uint16_t>(data[2] & 1 ? trErrors : 0)};
  TKorQueueTimed queue(QueueCapacity);
  TKorDatagramIntake intake([&queue](std::string_view payload) { queue.Store(payload); }, tag, trace);
  TModel model(tag);

  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  while (!rest.empty()) {
    const std::size_t length = std::min<std::size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    const std::string_view datagram = rest.substr(1, length);
    rest.remove_prefix(1 + length);
    Check(intake.Take(datagram) == model.Take(datagram));
  }
  Check(queue.Count() == static_cast<int32_t>(model.Payload.size()));
  if (!model.Payload.empty())
    Check(queue.Get(queue.Count()) == model.Payload);
  return 0;
}
