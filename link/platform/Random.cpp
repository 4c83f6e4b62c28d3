#include "platform/Random.h"

#include <mutex>
#include <random>

namespace korlink {

namespace {

struct TRandomState {
  std::mutex Guard;
  std::mt19937 Engine; // default seed until SeedRandom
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
  state.Engine.seed(seed);
}

int RandomBelow(int n)
{
  if (n <= 0)
    return 0;
  TRandomState& state = State();
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::lock_guard guard(state.Guard);
  return pick(state.Engine);
}

} // namespace korlink
