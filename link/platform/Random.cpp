#include "platform/Random.h"

#include <mutex>
#include <random>

namespace korlink {

namespace {

struct TRandomState {
  std::mutex Guard;
  std::mt19937 Engine;
  bool Seeded = false; // guarded by Guard
};

TRandomState& State()
{
  static TRandomState state;
  return state;
}

} // namespace

void SeedRandom(uint32_t seed)
{
  TRandomState& state = State();
  std::lock_guard guard(state.Guard);
  if (state.Seeded)
    return;
  state.Engine.seed(seed);
  state.Seeded = true;
}

int RandomBelow(int n)
{
  if (n <= 0)
    return 0;
  TRandomState& state = State();
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::lock_guard guard(state.Guard);
  if (!state.Seeded) {
    // Never the engine's fixed default seed: every process would then make
    // up the same ident strings.
    state.Engine.seed(std::random_device{}());
    state.Seeded = true;
  }
  return pick(state.Engine);
}

} // namespace korlink
