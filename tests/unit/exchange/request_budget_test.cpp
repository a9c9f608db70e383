// The request budget's rules: what a reply's weight and a 429 or 418 make of the
// next requests.
#include "exchange/request_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quolva::exchange::RequestBudget;
using quolva::exchange::RestFigures;

constexpr int64_t kNow = 1'000'000;  // steady ms
constexpr int64_t kWall = 1'767'225'600'000;

TEST(RequestBudget, RequestsThatAreNoOrderWaitFromEightyPercentOfTheLimitWhileTheReadingIsFresh) {
  struct Case {
    const char* name;
    int64_t limit;          // 0: the default 6000
    int64_t used;           // -1: no header
    int64_t asked_after_ms;
    int64_t pause_ms;
  };
  const std::vector<Case> cases = {
      {"no reading yet", 0, -1, 0, 0},
      {"below 80 % of 6000", 0, 4799, 0, 0},
      {"at 80 % of 6000", 0, 4800, 0, RequestBudget::kSlowDownPause_ms},
      {"at 80 % of a stated 1200", 1200, 960, 0, RequestBudget::kSlowDownPause_ms},
      {"below 80 % of a stated 1200", 1200, 959, 0, 0},
      {"a reading older than its minute", 1200, 1199, RequestBudget::kWeightWindow_ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestFigures figures;
    RequestBudget budget(figures);
    budget.set_limit(c.limit);
    budget.took_reply(kNow, kWall, 200, c.used, -1);
    EXPECT_EQ(budget.pause_before_ms(kNow + c.asked_after_ms), c.pause_ms);
    EXPECT_FALSE(budget.held(kNow));
    EXPECT_EQ(figures.used_weight(), c.used);
  }
}

TEST(RequestBudget, A429Or418HoldsEveryRequestUntilItsRetryAfterHasRun) {
  struct Case {
    const char* name;
    int status;
    int retry_after_s;
    int64_t held_ms;
    const char* text_start;
  };
  const std::vector<Case> cases = {
      {"429 with Retry-After", 429, 7, 7000, "not sent: the exchange asked to wait until "},
      {"429 without", 429, -1, RequestBudget::kRateLimitedWait_s * 1000, "not sent: the exchange asked to wait until "},
      {"418 with Retry-After", 418, 300, 300000, "not sent: the exchange banned this address until "},
      {"418 without", 418, -1, RequestBudget::kBanWait_s * 1000, "not sent: the exchange banned this address until "},
      {"another refusal", 400, 30, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestFigures figures;
    RequestBudget budget(figures);
    budget.took_reply(kNow, kWall, c.status, -1, c.retry_after_s);
    if (c.held_ms == 0) {
      EXPECT_FALSE(budget.held(kNow));
      EXPECT_EQ(figures.hold().until_wall_ms, 0);
      continue;
    }
    const auto held = budget.held(kNow + c.held_ms - 1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->code, quolva::exchange::kRequestHeldCode);
    EXPECT_EQ(held->http_status, 0);
    EXPECT_EQ(held->text.rfind(c.text_start, 0), 0u) << held->text;
    EXPECT_FALSE(budget.held(kNow + c.held_ms));
    EXPECT_EQ(figures.hold().status, c.status);
    EXPECT_EQ(figures.hold().until_wall_ms, kWall + c.held_ms);
    EXPECT_EQ(figures.hold().until_steady_ms, kNow + c.held_ms);
  }
}

TEST(RequestBudget, AShorterWaitNeverCutsARunningOneAndABanOutranksTheWaitItFollows) {
  RestFigures figures;
  RequestBudget budget(figures);
  budget.took_reply(kNow, kWall, 429, -1, 30);
  budget.took_reply(kNow + 1000, kWall + 1000, 429, -1, 5);
  EXPECT_TRUE(budget.held(kNow + 29999));
  budget.took_reply(kNow + 2000, kWall + 2000, 418, -1, 120);
  EXPECT_EQ(figures.hold().status, 418);
  EXPECT_EQ(figures.hold().until_steady_ms, kNow + 122000);
  EXPECT_NE(budget.held(kNow + 60000)->text.find("banned"), std::string::npos);
}

TEST(RequestBudget, TheHeaderIsReadAsAWholeNumberOnly) {
  EXPECT_EQ(quolva::exchange::used_weight_of("1200"), 1200);
  EXPECT_EQ(quolva::exchange::used_weight_of("0"), 0);
  for (const char* bad : {"", "12a", "-5", " 12", "1234567890123"}) {
    EXPECT_EQ(quolva::exchange::used_weight_of(bad), -1) << bad;
  }
}

}  // namespace
