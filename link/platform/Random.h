#pragma once
// The process-wide pseudo-random generator. The connection manager seeds it
// once with the current time in whole seconds; until then it runs from a fixed
// seed. Safe to call from several threads.
#include <cstdint>

namespace korlink {

// Restarts the generator from `seed`.
void SeedRandom(uint32_t seed);

// A number from 0 to n - 1, each equally likely; 0 when n <= 0.
int RandomBelow(int n);

} // namespace korlink
