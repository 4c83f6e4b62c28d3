// The instrument a reopened link reached must be the one it lost, by identity
// and serial number; anything else is told in words and keeps the link broken.
#include <gtest/gtest.h>

#include "engine/KorReturnCheck.h"

namespace korlink {
namespace {

TEST(ReturnCheck, OnlyTheSameInstrumentIsAccepted)
{
  const TKorKnownInstrument lost{"QM001003", "A7K2M9Q4"};
  const struct {
    const char* Name;
    TKorKnownInstrument Reached;
    std::string Words; // empty: accepted
  } cases[] = {
      {"the same", {"QM001003", "A7K2M9Q4"}, ""},
      {"another identity", {"QM002004", "A7K2M9Q4"}, "instrument came back as QM002004, not QM001003"},
      {"another identity and serial",
       {"QM002004", "B1C2D3E4"},
       "instrument came back as QM002004, not QM001003"},
      {"same identity, another serial number",
       {"QM001003", "B1C2D3E4"},
       "instrument came back with serial number `B1C2D3E4`, not `A7K2M9Q4`"},
      {"serial number unreadable now",
       {"QM001003", ""},
       "instrument came back with serial number ``, not `A7K2M9Q4`"},
      {"identity differs only in case",
       {"qm001003", "A7K2M9Q4"},
       "instrument came back as qm001003, not QM001003"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReturnedAsAnother(lost, c.Reached), c.Words) << c.Name;
}

} // namespace
} // namespace korlink
