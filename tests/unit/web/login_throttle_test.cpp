#include "web/login_throttle.h"

#include "web/client_source.h"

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

TEST(LoginThrottle, ARefusedAttemptIsToldTheSecondsLeftOfItsLockout) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  EXPECT_EQ(throttle.seconds_to_wait("a", t0), 1) << "no lockout: the next second";
  for (int i = 0; i < 5; ++i) throttle.failed("a", t0);
  EXPECT_EQ(throttle.seconds_to_wait("a", t0), 1);
  // The next failures lock for 2, 4, 8 s; what is left is rounded up.
  throttle.failed("a", t0 + seconds(1));
  throttle.failed("a", t0 + seconds(3));
  throttle.failed("a", t0 + seconds(7));
  EXPECT_EQ(throttle.seconds_to_wait("a", t0 + seconds(7)), 8);
  EXPECT_EQ(throttle.seconds_to_wait("a", t0 + seconds(7) + std::chrono::milliseconds(2500)), 6);
  EXPECT_EQ(throttle.seconds_to_wait("a", t0 + seconds(15)), 1) << "the lockout is over";
  EXPECT_EQ(throttle.seconds_to_wait("b", t0 + seconds(7)), 1) << "another address";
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

// Guesses from many addresses slow the addresses that guessed, never the operator's.
TEST(LoginThrottle, ManyFailuresSlowTheAddressesThatFailedToOneASecondWhileOthersAreCheckedAtOnce) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  // 30 failures within a minute, one per address: still every attempt is checked.
  for (int i = 0; i < 30; ++i) throttle.failed("10.0.0." + std::to_string(i), t0 + seconds(i));
  EXPECT_EQ(throttle.before_attempt("10.0.0.7", t0 + seconds(30)), Verdict::kCheck);
  // The 31st within the minute slows the addresses that failed.
  throttle.failed("10.0.0.99", t0 + seconds(30));
  const auto slow = t0 + seconds(31);
  const auto half = std::chrono::milliseconds(500);
  struct Case {
    const char* address;
    LoginThrottle::Clock::time_point at;
    Verdict verdict;
  };
  const Case cases[] = {
      {"10.0.0.1", slow, Verdict::kCheck},  // the one check a second
      {"10.0.0.2", slow, Verdict::kSlowedFirst},
      {"10.0.0.3", slow + half, Verdict::kSlowed},
      {"192.168.1.5", slow + half, Verdict::kCheck},  // never failed: at once
      {"192.168.1.6", slow + half, Verdict::kCheck},
      {"10.0.0.4", slow + seconds(1), Verdict::kCheck},
      {"10.0.0.5", slow + seconds(1), Verdict::kSlowed},
      // A minute after the 31st failure the pace is free again.
      {"10.0.0.6", t0 + seconds(90), Verdict::kCheck},
      {"10.0.0.8", t0 + seconds(90), Verdict::kCheck},
  };
  for (const Case& c : cases) EXPECT_EQ(throttle.before_attempt(c.address, c.at), c.verdict) << c.address;
}

// Checks from addresses that have not failed are bounded too, by a budget that the
// addresses that failed cannot spend.
TEST(LoginThrottle, AddressesWithoutFailuresShareABudgetOfChecksThatRefills) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::time_point{} + minutes(100);
  for (int i = 0; i < 3; ++i) throttle.failed("10.9.9.9", t0);
  for (int i = 0; i < LoginThrottle::kFreshBurst; ++i) {
    EXPECT_EQ(throttle.before_attempt("10.0.1." + std::to_string(i), t0), Verdict::kCheck) << i;
  }
  struct Case {
    const char* address;
    std::chrono::milliseconds after;
    Verdict verdict;
  };
  const Case cases[] = {
      {"10.0.2.1", std::chrono::milliseconds(0), Verdict::kBusy},
      {"10.9.9.9", std::chrono::milliseconds(0), Verdict::kCheck},  // has failed: not from this budget
      {"10.0.2.2", std::chrono::milliseconds(499), Verdict::kBusy},
      {"10.0.2.3", std::chrono::milliseconds(500), Verdict::kCheck},  // two a second come back
      {"10.0.2.4", std::chrono::milliseconds(500), Verdict::kBusy},
      // Refilled up to the burst, no further.
      {"10.0.2.5", std::chrono::milliseconds(60000), Verdict::kCheck},
  };
  for (const Case& c : cases) EXPECT_EQ(throttle.before_attempt(c.address, t0 + c.after), c.verdict) << c.address;
  int checks = 1;
  while (throttle.before_attempt("10.0.3.1", t0 + seconds(60)) == Verdict::kCheck) ++checks;
  EXPECT_EQ(checks, LoginThrottle::kFreshBurst);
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
  for (const Case& c : cases) EXPECT_EQ(client_source(c.address), c.key) << c.address;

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
