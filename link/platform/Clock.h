#pragma once
// Millisecond time for deadlines and waits. The clock is steady: it never jumps
// with the wall clock, so a deadline always means "this long from now".
#include <chrono>
#include <cstdint>
#include <limits>

namespace korlink {

// Milliseconds on a steady clock with an arbitrary origin.
int64_t NowMs();

// Sleeps the calling thread for at least `ms` milliseconds (nothing for ms <= 0).
void SleepMs(int ms);

// A time limit in milliseconds that means "no limit at all".
inline constexpr int32_t ForeverMs = std::numeric_limits<int32_t>::max();

// a + b milliseconds, saturated to 0 .. ForeverMs, so that adding an allowance
// to a limit can neither overflow nor turn "as long as it takes" into a
// short wait.
inline int32_t AddMs(int64_t a, int64_t b)
{
  const int64_t sum = a + b;
  if (a >= ForeverMs || b >= ForeverMs || sum >= ForeverMs)
    return ForeverMs;
  return sum < 0 ? 0 : static_cast<int32_t>(sum);
}

// The end of a silence limit, restartable whenever input arrives. A limit of
// ForeverMs never passes.
class TDeadline {
public:
  using TClock = std::chrono::steady_clock;

  explicit TDeadline(int32_t limitMs) : FLimitMs(limitMs) { Restart(); }
  void Restart()
  {
    if (!Forever())
      FEnd = TClock::now() + std::chrono::milliseconds(FLimitMs < 0 ? 0 : FLimitMs);
  }
  bool Forever() const { return FLimitMs >= ForeverMs; }
  bool Passed() const { return !Forever() && TClock::now() >= FEnd; }
  TClock::time_point End() const { return FEnd; }

private:
  int32_t FLimitMs;
  TClock::time_point FEnd{};
};

} // namespace korlink
