// Times past January 2038, which a 32-bit time_t cannot hold. The build gives 32-bit
// boxes a 64-bit time_t; these fail there (under qemu-arm) if it does not.
#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "base/clock.h"

namespace {

TEST(Clock, TimesPast2038AreHeldAndTakenApart) {
  const std::time_t in_2100 = static_cast<std::time_t>(INT64_C(4102444800));  // 2100-01-01 00:00:00 UTC
  ASSERT_EQ(static_cast<int64_t>(in_2100), INT64_C(4102444800)) << "time_t holds 32 bits only";
  std::tm parts{};
  ASSERT_NE(::gmtime_r(&in_2100, &parts), nullptr);
  EXPECT_EQ(parts.tm_year + 1900, 2100);
  EXPECT_EQ(parts.tm_mon, 0);
  EXPECT_EQ(parts.tm_mday, 1);
  // A year beyond 2038 from now, as the login cookie's expiry reckons it.
  const std::time_t later = std::time(nullptr) + std::time_t{20} * 365 * 24 * 3600;
  EXPECT_GT(later, std::time(nullptr));
}

TEST(Clock, WallClockAgreesWithTimeAndIsInMilliseconds) {
  const int64_t before_s = static_cast<int64_t>(std::time(nullptr));
  const int64_t ms = quolva::wall_clock_ms();
  const int64_t after_s = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(ms / 1000, before_s);
  EXPECT_LE(ms / 1000, after_s);
}

}  // namespace
