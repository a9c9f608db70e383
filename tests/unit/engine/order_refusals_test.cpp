// Refusals that repeat: the run of one code, the wait it sets before the pair's next
// automatic order, and what ends the wait; and the line of an order the exchange
// expired.
#include <gtest/gtest.h>

#include <vector>

#include "engine/trader.h"
#include "engine_fixture.h"
#include "trading_state_for_tests.h"

namespace quolva::testing {
namespace {

constexpr int kNoFunds = -2010;
constexpr int kFilter = -1013;
constexpr int kAccepted = 0;  // the exchange takes the order

class OrderRefusalsTest : public EngineTest {
 protected:
  OrderRefusalsTest() {
    set_pairs({row("btc", "usdt", "sell", 100, 200)});
    pairs[0].sell_quantity = 1;
  }
  // An automatic sell (or a manual one) that the exchange answers with `code`.
  void sell(int code, OrderOrigin origin = OrderOrigin::kDecision) {
    if (code != kAccepted) {
      fake_.push_order(api_error(code, code == kNoFunds ? "Account has insufficient balance for requested action."
                                                        : "Filter failure: LOT_SIZE"));
    }
    MutexLock lock(state_.mutex());
    trader_.place_sell(0, 30000, 0.01f, origin);
  }
  // The wait has run out, as a minute later.
  void wait_runs_out() {
    if (pairs[0].refusals.paused_until_ms != 0) pairs[0].refusals.paused_until_ms = 1;
  }
  // Settles an accepted order, so that the pair may order again.
  void forget_order() { pairs[0].order.take(OrderLifecycle::Step::kEnded); }
};

TEST_F(OrderRefusalsTest, TheThirdRefusalInARowWithOneCodeWaitsAMinuteDoublingUpToAnHour) {
  struct Case {
    const char* name;
    std::vector<int> answers;
    std::vector<int64_t> wait_minutes;  // after each answer; 0: no wait
  };
  const std::vector<Case> cases = {
      {"the same refusal again and again", {kNoFunds, kNoFunds, kNoFunds, kNoFunds, kNoFunds}, {0, 0, 1, 2, 4}},
      {"up to an hour",
       std::vector<int>(10, kFilter),
       {0, 0, 1, 2, 4, 8, 16, 32, 60, 60}},
      {"another code starts a new run", {kNoFunds, kNoFunds, kFilter, kFilter, kFilter}, {0, 0, 0, 0, 1}},
      {"an accepted order ends the run", {kNoFunds, kNoFunds, kAccepted, kNoFunds, kNoFunds}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pairs[0].refusals = {};
    for (size_t at = 0; at < c.answers.size(); ++at) {
      SCOPED_TRACE(at);
      const size_t sent = fake_.orders().size();
      sell(c.answers[at]);
      ASSERT_EQ(fake_.orders().size(), sent + 1) << "the wait had run out";
      if (c.answers[at] == kAccepted) forget_order();
      const bool waits = pairs[0].refusals.paused_until_ms != 0;
      EXPECT_EQ(waits ? pairs[0].refusals.pause_ms / 60000 : 0, c.wait_minutes[at]);
      wait_runs_out();
    }
  }
}

TEST_F(OrderRefusalsTest, DuringTheWaitNoAutomaticOrderGoesAndTheLinesSayWhy) {
  for (int i = 0; i < 5; ++i) {
    sell(kNoFunds);
    wait_runs_out();
  }
  const std::string said =
      "Orders paused for 4 minutes after 5 refusals (-2010 Account has insufficient balance for requested action)";
  EXPECT_NE(pairs[0].error_line.find(said), std::string::npos) << pairs[0].error_line;
  EXPECT_NE(status_log().find("BTCUSDT: " + said), std::string::npos);
  EXPECT_NE(order_log().find("BTCUSDT " + said), std::string::npos);

  pairs[0].refusals.paused_until_ms = steady_clock_ms() + 60000;
  const size_t sent = fake_.orders().size();
  sell(kAccepted);
  EXPECT_EQ(fake_.orders().size(), sent);
  EXPECT_TRUE(diag_has("BTCUSDT no order: paused after repeated refusals"));
}

// What may have removed the refusals' cause ends the wait at once.
TEST_F(OrderRefusalsTest, AManualOrderOrABalanceThatMovedEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool ends;
    const char* why;  // in "Orders resume after ..."
  };
  const auto refresh = [&](const char* usdt) {
    fake_.push_account(account({{"BTC", "1.00000000"}, {"USDT", usdt}, {"BNB", "0.5"}}));
    MutexLock lock(state_.mutex());
    (void)trader_.refresh_balances();
  };
  const std::vector<Case> cases = {
      {"a manual order", [&] { sell(kAccepted, OrderOrigin::kManual); }, true, "a manual order"},
      {"a balance that moved", [&] { refresh("20.00000000"); }, true, "a balance change"},
      {"a balance as it was", [&] { refresh("10.00000000"); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_order();
    refresh("10.00000000");
    for (int i = 0; i < 3; ++i) sell(kNoFunds);
    ASSERT_NE(pairs[0].refusals.paused_until_ms, 0);
    c.act();
    EXPECT_EQ(pairs[0].refusals.paused_until_ms == 0, c.ends);
    if (c.ends) {
      EXPECT_EQ(pairs[0].refusals.count, 0);
      EXPECT_NE(status_log().find("BTCUSDT: Orders resume after " + std::string(c.why)), std::string::npos)
          << status_log();
    }
    pairs[0].refusals = {};
  }
}

}  // namespace
}  // namespace quolva::testing
