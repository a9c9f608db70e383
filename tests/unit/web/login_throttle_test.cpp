#include "web/login_throttle.h"

#include <optional>
#include <string>
#include <vector>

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

TEST(LoginThrottle, AFloodOfNewAddressesCannotLiftALockout) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 0; i < 5; ++i) throttle.failed("guesser", t0);
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i) throttle.failed("x" + std::to_string(i), t0);
  EXPECT_EQ(throttle.before_attempt("guesser", t0), Verdict::kRefuseFirst);
}

TEST(LoginThrottle, ManyAddressesTogetherSlowEveryLoginToOneASecondUntilTheFailuresStop) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  // 30 failures within a minute, one per address: still every attempt is checked.
  for (int i = 0; i < 30; ++i) throttle.failed("10.0.0." + std::to_string(i), t0 + seconds(i));
  EXPECT_EQ(throttle.before_attempt("10.0.1.1", t0 + seconds(30)), Verdict::kCheck);
  // The 31st within the minute slows everyone, the operator's own address included.
  throttle.failed("10.0.0.99", t0 + seconds(30));
  const auto slow = t0 + seconds(31);
  EXPECT_EQ(throttle.before_attempt("10.0.2.1", slow), Verdict::kCheck);
  EXPECT_EQ(throttle.before_attempt("10.0.2.2", slow), Verdict::kSlowedFirst);
  EXPECT_EQ(throttle.before_attempt("192.168.1.5", slow + std::chrono::milliseconds(500)), Verdict::kSlowed);
  EXPECT_EQ(throttle.before_attempt("10.0.2.3", slow + seconds(1)), Verdict::kCheck);
  // A minute after the 31st failure the pace is free again.
  EXPECT_EQ(throttle.before_attempt("10.0.2.4", t0 + seconds(90)), Verdict::kCheck);
  EXPECT_EQ(throttle.before_attempt("10.0.2.5", t0 + seconds(90)), Verdict::kCheck);
}

TEST(LoginThrottle, AnIpv6HostCountsByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"127.0.0.1", "127.0.0.1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginThrottle::address_key(c.address), c.key) << c.address;

  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 1; i <= 5; ++i) throttle.failed("2001:db8:1:2::" + std::to_string(i), t0);
  EXPECT_EQ(throttle.before_attempt("2001:db8:1:2::77", t0), Verdict::kRefuseFirst);
  EXPECT_EQ(throttle.before_attempt("2001:db8:1:3::1", t0), Verdict::kCheck);
}

TEST(LoginThrottle, FailuresAreLoggedAtMostOnceASecondWithACountOfTheRest) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  EXPECT_EQ(throttle.failed("a", t0).log_line, std::optional<int>(0));
  EXPECT_EQ(throttle.failed("b", t0 + std::chrono::milliseconds(300)).log_line, std::nullopt);
  EXPECT_EQ(throttle.failed("c", t0 + std::chrono::milliseconds(900)).log_line, std::nullopt);
  EXPECT_EQ(throttle.failed("d", t0 + seconds(1)).log_line, std::optional<int>(2));
  EXPECT_EQ(throttle.failed("e", t0 + seconds(5)).log_line, std::optional<int>(0));
}

// Only an address's first lockout in its window is news; a guesser who keeps going
// earns longer lockouts, not more notices, and many addresses at once are told of
// once a minute with a count of the rest.
TEST(LoginThrottle, AFirstLockoutIsNoticedOncePacedWithACountOfTheAddressesHeldBack) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  auto fail_times = [&](const std::string& address, int times, LoginThrottle::Clock::time_point at) {
    std::vector<std::optional<LoginThrottle::Lockout>> notices;
    for (int i = 0; i < times; ++i) notices.push_back(throttle.failed(address, at).lockout);
    return notices;
  };
  auto first = fail_times("2001:db8:1:2::9", 5, t0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(first[i].has_value()) << i;
  ASSERT_TRUE(first[4].has_value());
  EXPECT_EQ(first[4]->source, "2001:db8:1:2::/64");
  EXPECT_EQ(first[4]->others, 0);

  // The same guesser after its lockout: locked again for longer, no new notice.
  EXPECT_FALSE(throttle.failed("2001:db8:1:2::9", t0 + seconds(2)).lockout.has_value());
  EXPECT_EQ(throttle.before_attempt("2001:db8:1:2::9", t0 + seconds(3)), Verdict::kRefuseFirst);

  // Two more addresses within the minute wait; the next after it carries their count.
  for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
    for (const auto& notice : fail_times(address, 5, t0 + seconds(10))) EXPECT_FALSE(notice.has_value()) << address;
  }
  const auto later = fail_times("10.0.0.3", 5, t0 + seconds(61));
  ASSERT_TRUE(later[4].has_value());
  EXPECT_EQ(later[4]->source, "10.0.0.3");
  EXPECT_EQ(later[4]->others, 2);

  // A window later the first address is news again.
  const auto again = fail_times("2001:db8:1:2::9", 5, t0 + minutes(30));
  ASSERT_TRUE(again[4].has_value());
  EXPECT_EQ(again[4]->others, 0);
}

}  // namespace
}  // namespace quolva::web
