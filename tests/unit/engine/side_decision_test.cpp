// The side decision: following the extreme, waiting inside the noise band, and
// ordering on the third event past it while the profit still reaches the least profit.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

// State of the pair after one event, and whether that event placed the order.
struct Step {
  const char* price;  // the bid on the sell side, the ask on the buy side
  int beyond_extreme_run;
  float extreme_price;
  float best_profit;
  int past_band_count;
  bool orders;
};

class SideDecisionTest : public EngineTest {
 protected:
  void run(const char* symbol, int i, bool sell, const std::vector<Step>& steps) {
    for (size_t n = 0; n < steps.size(); ++n) {
      const Step& s = steps[n];
      SCOPED_TRACE(::testing::Message() << "event " << n + 1 << " at " << s.price);
      // The other side of the book sits away from the price that matters.
      if (sell) {
        event(symbol, "200", s.price);
      } else {
        event(symbol, s.price, "50");
      }
      const PairState& v = pairs[i];
      EXPECT_EQ(v.beyond_extreme_run, s.beyond_extreme_run);
      EXPECT_FLOAT_EQ(v.extreme_price, s.extreme_price);
      EXPECT_NEAR(v.best_profit, s.best_profit, 1e-6);
      EXPECT_EQ(v.past_band_count, s.past_band_count);
      EXPECT_EQ(fake_.orders().size(), s.orders ? 1u : 0u);
      EXPECT_EQ(v.order.awaited(), s.orders);
    }
  }
};

TEST_F(SideDecisionTest, SellSideFollowsThePeakAndSellsOnTheThirdCountBelowTheBand) {
  pairs[0].sell_quantity = 0.5;
  pairs[0].qty_decimals = 5;
  run("BTCUSDT", 0, /*sell=*/true,
      {
          {"101", 1, 0, 0, 0, false},
          {"102", 2, 0, 0, 0, false},
          {"103", 0, 103, 0.03f, 0, false},
          {"102.8", 0, 103, 0.03f, 0, false},
          {"102.4", 0, 103, 0.03f, 1, false},
          {"102.6", 0, 103, 0.03f, 0, false},
          {"102.3", 0, 103, 0.03f, 1, false},
          {"102.2", 0, 103, 0.03f, 2, false},
          {"102.1", 0, 103, 0.03f, 0, true},
      });
  EXPECT_TRUE(diag_has("peak = 103"));
  EXPECT_FLOAT_EQ(pairs[0].secured_profit_pct, 2.5f);
  ASSERT_EQ(fake_.orders().size(), 1u);
  const OrderRequest o = fake_.orders()[0];
  EXPECT_EQ(o.symbol, "BTCUSDT");
  EXPECT_EQ(o.side, Side::kSell);
  EXPECT_EQ(o.quantity, "0.5");
  EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 102.1f);
  EXPECT_FLOAT_EQ(stored_pairs[0].last_sell_price, 102.1f);
  EXPECT_EQ(pairs[0].activity_count, 9);
}

// The mirror: the trough is tracked from the first ask (an unset extreme takes it at once),
// moves down on the third ask in a row below it, and a buy follows the third count.
TEST_F(SideDecisionTest, BuySideFollowsTheTroughAndBuysOnTheThirdCountAboveTheBand) {
  pairs[1].buy_amount = 100;
  pairs[1].qty_decimals = 3;
  run("ETHUSDT", 1, /*sell=*/false,
      {
          {"99", 0, 99, 0, 0, false},
          {"98", 1, 99, 0, 0, false},
          {"97", 2, 99, 0, 0, false},
          {"96", 0, 96, 0.04f, 0, false},
          {"96.2", 0, 96, 0.04f, 0, false},  // p 3.8 > m 3.5: waits
          {"96.6", 0, 96, 0.04f, 1, false},
          {"96.4", 0, 96, 0.04f, 0, false},  // back inside the band
          {"96.7", 0, 96, 0.04f, 1, false},
          {"96.8", 0, 96, 0.04f, 2, false},
          {"96.9", 0, 96, 0.04f, 0, true},
      });
  EXPECT_NEAR(pairs[1].secured_profit_pct, 3.5f, 1e-5);
  ASSERT_EQ(fake_.orders().size(), 1u);
  const OrderRequest o = fake_.orders()[0];
  EXPECT_EQ(o.symbol, "ETHUSDT");
  EXPECT_EQ(o.side, Side::kBuy);
  EXPECT_EQ(o.quantity, "1.031");  // 100 USDT at 96.9, cut to 3 places
  EXPECT_FLOAT_EQ(pairs[1].last_buy_price, 96.9f);
  EXPECT_FLOAT_EQ(stored_pairs[1].last_buy_price, 96.9f);
}

// Best recorded profit 2 %, least profit 1 %, noise 0.5: the third count comes at 0.8 %.
TEST_F(SideDecisionTest, ThirdCountBelowTheLeastProfitWritesProfitIsLowAndPlacesNoOrder) {
  PairState& v = pairs[0];
  v.extreme_price = 102.5f;
  v.best_profit = 0.02f;
  for (const char* bid : {"101.8", "101.4", "100.9", "100.8"}) event("BTCUSDT", "200", bid);
  EXPECT_TRUE(diag_has("Wait noise\t:%"));
  EXPECT_FLOAT_EQ(v.secured_profit_pct, 1.5f);
  EXPECT_EQ(diag_count("Sell profit is low :%"), 1);
  EXPECT_EQ(v.past_band_count, 0);
  EXPECT_TRUE(fake_.orders().empty());
}

TEST_F(SideDecisionTest, EventsAtOrPastThePeakLeaveTheCountAlone) {
  PairState& v = pairs[0];
  v.extreme_price = 103;
  v.best_profit = 0.03f;
  event("BTCUSDT", "200", "102.3");
  event("BTCUSDT", "200", "102.2");
  ASSERT_EQ(v.past_band_count, 2);
  event("BTCUSDT", "200", "103");    // at the peak
  event("BTCUSDT", "200", "103.5");  // beyond it, once
  EXPECT_EQ(v.past_band_count, 2);
  EXPECT_TRUE(fake_.orders().empty());
  event("BTCUSDT", "200", "102.1");
  EXPECT_EQ(fake_.orders().size(), 1u);
}

TEST_F(SideDecisionTest, FirstEventSetsMissingReferences) {
  // Buy side after a fill: an unset extreme takes the first ask.
  event("ETHUSDT", "97", "50");
  EXPECT_FLOAT_EQ(pairs[1].extreme_price, 97);
  EXPECT_NEAR(pairs[1].profit, 0.03f, 1e-6);
  // Sell side with no last buy price: the bid becomes it and the profit is 0.
  pairs[0].last_buy_price = 0;
  event("BTCUSDT", "200", "150");
  EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 150);
  EXPECT_EQ(pairs[0].profit, 0);
  EXPECT_EQ(pairs[0].extreme_price, 0);
  EXPECT_EQ(pairs[0].beyond_extreme_run, 1);
}

TEST_F(SideDecisionTest, ZeroPriceStopsBeforeAnyTracking) {
  event("BTCUSDT", "200", "0");
  event("ETHUSDT", "0", "50");
  EXPECT_TRUE(diag_has("Value is ZERO (SELL)!!!"));
  EXPECT_TRUE(diag_has("Value is ZERO (BUY)!!!"));
  EXPECT_EQ(pairs[0].activity_count, 0);
  EXPECT_EQ(pairs[1].extreme_price, 0);
}

}  // namespace
}  // namespace quolva::testing
