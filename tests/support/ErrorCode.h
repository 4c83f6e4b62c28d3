#pragma once
// The link error an action raises, as a value a test can compare.
#include <functional>

#include "engine/KorError.h"

namespace korlink::test {

// The code of the EKorLink that `action` throws; leOK when it returns.
inline EKorLinkErrno CodeOf(const std::function<void()>& action)
{
  try {
    action();
  } catch (const EKorLink& e) {
    return e.Code();
  }
  return leOK;
}

} // namespace korlink::test
