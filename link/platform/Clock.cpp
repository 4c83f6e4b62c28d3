/*
 * Wraps the standard steady clock and thread sleep; duration_cast drops fractions, so 1.9 ms reads
 * as 1.
 */
#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace korlink {

int64_t NowMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace korlink
