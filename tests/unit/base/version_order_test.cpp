#include "base/version_order.h"

#include <string>

#include <gtest/gtest.h>

namespace quolva {
namespace {

TEST(VersionOrder, ComparesNumbersThenTheBuildStamp) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"1.1.5 260923T1608", "1.1.5 260923T1608", 0},
      {"1.1.6 250101T0000", "1.1.5 260923T1608", 1},   // the number decides before the stamp
      {"1.1.10", "1.1.9", 1},                          // numbers, not text
      {"1.2", "1.1.9", 1},
      {"1.1", "1.1.0", 0},                             // a missing number counts as 0
      {"1.1.5 260923T1609", "1.1.5 260923T1608", 1},
      {"1.1.5 260924T0000", "1.1.5 260923T2359", 1},
      {"1.1.5", "1.1.5 260923T1608", -1},              // no stamp is older than any
      {"1.1.4 991231T2359", "1.1.5 260923T1608", -1},
      {"v1.2", "1.1", std::nullopt},
      {"1..2", "1.1", std::nullopt},
      {"1.2.", "1.1", std::nullopt},
      {"1.2 a b", "1.1", std::nullopt},
      {"1.2 ", "1.1", std::nullopt},
      {"", "1.1", std::nullopt},
      {"1.1", "99999999999999999999.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compare_versions(c.a, c.b);
    ASSERT_EQ(order.has_value(), c.order.has_value());
    if (order) {
      EXPECT_EQ(*order > 0, *c.order > 0);
      EXPECT_EQ(*order < 0, *c.order < 0);
      // The same the other way round.
      EXPECT_EQ(*compare_versions(c.b, c.a), -*order);
    }
  }
}

}  // namespace
}  // namespace quolva
