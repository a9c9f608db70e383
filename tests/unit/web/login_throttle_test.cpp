#include "web/login_throttle.h"

#include <gtest/gtest.h>

namespace quolva::web {
namespace {

using Verdict = LoginThrottle::Verdict;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(LoginThrottle, FiveFailuresLockTheAddressForADelayThatDoublesUpToFiveMinutes) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 0; i < 4; ++i) throttle.failed("a", t0);
  EXPECT_EQ(throttle.before_attempt("a", t0), Verdict::kCheck);
  throttle.failed("a", t0);
  EXPECT_EQ(throttle.before_attempt("a", t0), Verdict::kRefuseFirst);
  EXPECT_EQ(throttle.before_attempt("a", t0 + std::chrono::milliseconds(900)), Verdict::kRefuse);
  EXPECT_EQ(throttle.before_attempt("b", t0), Verdict::kCheck) << "other addresses are not locked";

  // Each further failure within the window doubles the delay: 2, 4, ... 256, then 300 s.
  auto now = t0 + seconds(1);
  std::chrono::seconds expected(1);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(throttle.before_attempt("a", now), Verdict::kCheck);
    throttle.failed("a", now);
    expected = std::min<std::chrono::seconds>(expected * 2, minutes(5));
    EXPECT_EQ(throttle.before_attempt("a", now + expected - seconds(1)), Verdict::kRefuseFirst) << i;
    EXPECT_EQ(throttle.before_attempt("a", now + expected), Verdict::kCheck) << i;
    now += expected;
  }
}

TEST(LoginThrottle, ACorrectLoginOrAQuietWindowStartsAfresh) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 0; i < 4; ++i) throttle.failed("a", t0);
  throttle.succeeded("a");
  throttle.failed("a", t0);
  EXPECT_EQ(throttle.before_attempt("a", t0), Verdict::kCheck);

  for (int i = 0; i < 3; ++i) throttle.failed("b", t0);
  const auto later = t0 + minutes(11);
  for (int i = 0; i < 2; ++i) throttle.failed("b", later);
  EXPECT_EQ(throttle.before_attempt("b", later), Verdict::kCheck) << "failures older than 10 minutes do not count";
}

TEST(LoginThrottle, TheTableIsBoundedAndForgetsTheQuietestAddress) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 0; i < 5; ++i) throttle.failed("guesser", t0 + seconds(100));
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i) throttle.failed("x" + std::to_string(i), t0);
  EXPECT_EQ(throttle.before_attempt("guesser", t0 + seconds(100)), Verdict::kRefuseFirst);
}

}  // namespace
}  // namespace quolva::web
