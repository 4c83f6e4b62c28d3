#pragma once
// The process-wide pseudo-random generator, seeded once per process: by the
// first SeedRandom call (the connection manager seeds it with the time when it
// is created) or, when a number is drawn before that, from the operating
// system's entropy source. Later seeds are ignored, so a second manager made
// within the same second does not replay the numbers of the first. Safe to
// call from several threads.
#include <cstdint>

namespace korlink {

// Seeds the generator unless it is seeded already.
void SeedRandom(uint32_t seed);

// A number from 0 to n - 1, each equally likely; 0 when n <= 0.
int RandomBelow(int n);

} // namespace korlink
