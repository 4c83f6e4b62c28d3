#pragma once
// Millisecond time for deadlines and waits. The clock is steady: it never jumps
// with the wall clock, so a deadline always means "this long from now".
#include <cstdint>

namespace korlink {

// Milliseconds on a steady clock with an arbitrary origin.
int64_t NowMs();

// Sleeps the calling thread for at least `ms` milliseconds (nothing for ms <= 0).
void SleepMs(int ms);

} // namespace korlink
