/*
 * Checks that newerVersion compares three numeric parts as numbers, so 2.10.0 beats 2.9.9 and a
 * leading zero is accepted. It answers false for equal versions and for any input with a prefix, a
 * sign, the wrong part count or non-digits.
 */
#include <gtest/gtest.h>

#include "core/version_compare.h"

namespace kelvane {
namespace {

TEST(Version, NewerIsNumericAndStrict) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  };
  const Case cases[] = {
      {"2.2.0", "2.1.9", true},   {"2.10.0", "2.9.9", true},  {"2.1.9", "2.2.0", false}, {"2.1.4", "2.1.4", false},
      {"02.1.5", "2.1.4", true},  {"2.1.5", "", false},       {"2.1", "2.0.0", false},   {"2.1.5.1", "2.1.4", false},
      {"v2.1.5", "2.1.4", false}, {"2.1.-5", "2.1.4", false}, {"2.1.5", "x.y.z", false}, {"3.0.0", "2.99.99", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newerVersion(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace kelvane
