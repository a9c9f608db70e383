// Market rules from the exchange information, and the balances behind the next orders.
#include <gtest/gtest.h>

#include "engine/trader.h"
#include "base/number_text.h"
#include "engine_fixture.h"
#include "trading_state_for_tests.h"

namespace quolva::testing {
namespace {

class MarketRulesTest : public EngineTest {
 protected:
  // 0 on success, else the failure's code (1 request failed, 2 an asset missing).
  int balances() {
    // The state's mutex is held for the whole refresh, since it writes to the pairs in the shared
    // state.
    MutexLock lock(state_.mutex());
    const Status refreshed = trader_.refresh_balances();
    return refreshed.ok() ? 0 : refreshed.error().code;
  }
};

TEST_F(MarketRulesTest, MissingQuoteAssetStopsTheWalkAndLeavesLaterPairsAlone) {
  // Marker values show which fields the refresh wrote and which it left alone.
  for (auto& v : pairs) {
    v.base_free = "old";
    v.quote_free = "old";
    v.sell_quantity = 7;
    v.buy_amount = 8;
  }
  // USDT is missing. The first pair's base balance is stored before the quote is looked for, but
  // its order amounts are not yet worked out. ETH is in the answer, yet the second pair keeps its
  // marker because the walk has already stopped.
  fake_.push_account(account({{"BTC", "0.30000000"}, {"BNB", "1.00000000"}, {"ETH", "2.00000000"}}));
  EXPECT_EQ(balances(), 2);
  EXPECT_EQ(pairs[0].base_free, "0.30000000");
  EXPECT_EQ(pairs[0].quote_free, "old");
  EXPECT_EQ(pairs[0].sell_quantity, 7);
  EXPECT_EQ(pairs[0].buy_amount, 8);
  EXPECT_EQ(pairs[1].base_free, "old");
  EXPECT_EQ(pairs[1].sell_quantity, 7);
}

TEST_F(MarketRulesTest, AmountsAreTheConfiguredShareOfTheFreeBalances) {
  pairs[0].sell_share_pct = 50;
  pairs[0].buy_share_pct = 25;
  // Half of 0.02 BTC is 0.01 to sell, a quarter of 400 USDT is 100 to spend. The unreadable ETH
  // text is stored as it came and does not fail the refresh.
  fake_.push_account(account({{"BTC", "0.02000000"}, {"ETH", "abc"}, {"USDT", "400.00000000"}, {"BNB", "0.5"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_DOUBLE_EQ(pairs[0].sell_quantity, 0.01);
  EXPECT_DOUBLE_EQ(pairs[0].buy_amount, 100);
  EXPECT_EQ(pairs[1].base_free, "abc");
  EXPECT_EQ(pairs[1].sell_quantity, 0);  // unreadable counts as 0
  EXPECT_EQ(bnb_free, "0.5");
}

TEST_F(MarketRulesTest, WholeBalanceSellsToTheLastUnit) {
  // 0.06196 x 100 / 100 lands just below 0.06196 in doubles; cut to 5 places that
  // would leave one unit unsold.
  pairs[0].sell_share_pct = 100;
  pairs[0].buy_share_pct = 100;
  fake_.push_account(account({{"BTC", "0.06196000"}, {"ETH", "1"}, {"USDT", "1.13000000"}, {"BNB", "0"}}));
  EXPECT_EQ(balances(), 0);
  // The amount is cut, not rounded, so a product even slightly below 0.06196 would come out as
  // 0.06195.
  EXPECT_EQ(cut_to_decimals(pairs[0].sell_quantity, 5), "0.06196");
  EXPECT_EQ(cut_to_decimals(pairs[0].buy_amount, 2), "1.13");
}

TEST_F(MarketRulesTest, BnbPairFillsBothBalancesAndStopsAfterBnbAndQuote) {
  set_pairs({row("bnb", "usdt", "buy")});
  // BNB is listed twice on purpose: the 9 after both needed assets were found must not replace the
  // 3. The one BNB entry also serves both the pair's base and the separate BNB balance.
  fake_.push_account(account({{"BNB", "3.00000000"}, {"USDT", "100.00000000"}, {"BNB", "9.00000000"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_EQ(pairs[0].base_free, "3.00000000");
  EXPECT_EQ(pairs[0].quote_free, "100.00000000");
  EXPECT_EQ(bnb_free, "3.00000000");
}

TEST_F(MarketRulesTest, OnlyTheThirdFailureInARowReachesTheDashboard) {
  const Error down{"Could not connect"};
  const auto ok = account({{"BTC", "1"}, {"USDT", "1"}, {"BNB", "1"}, {"ETH", "1"}});
  struct Step {
    bool fails;
    int result;
    bool reported;
  };
  // Two failures stay silent, and the success after them starts the count again, so the next two
  // are silent as well. The third in that run is reported, and so is the fourth.
  const Step steps[] = {{true, 1, false}, {true, 1, false}, {false, 0, false}, {true, 1, false},
                        {true, 1, false}, {true, 1, true},  {true, 1, true}};
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++n);
    if (s.fails) {
      fake_.push_account(down);
    } else {
      fake_.push_account(ok);
    }
    // Cleared before each step, so that a line found afterwards was written by this refresh and
    // not left from an earlier one.
    global_error_line.clear();
    EXPECT_EQ(balances(), s.result);
    EXPECT_EQ(global_error_line.ends_with(" > Get balances error !"), s.reported) << global_error_line;
    if (!s.reported) {
      EXPECT_EQ(global_error_line, "");
    }
  }
}

TEST_F(MarketRulesTest, PairLeftOutOfMarketDataIsSkipped) {
  pairs[0].market_data = MarketData::kNotListed;
  // BTC is absent from the answer. Were the unlisted pair not skipped, this would end with code 2
  // for a missing asset.
  fake_.push_account(account({{"ETH", "1"}, {"USDT", "1"}, {"BNB", "1"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_EQ(pairs[0].base_free, "");
}

TEST_F(MarketRulesTest, ExchangeInfoGivesDecimalPlacesAndLeastOrderValue) {
  set_pairs({row("btc", "usdt", "sell"), row("eth", "usdt", "sell"), row("bnb", "usdt", "sell"),
             row("xrp", "usdt", "sell"), row("ada", "usdt", "sell"), row("sol", "usdt", "sell")});
  // Values set beforehand tell kept from overwritten: XRP is not in the exchange information and
  // keeps both, while ADA keeps its places but has its minimum set to 0 by the unreadable
  // notional.
  pairs[3].qty_decimals = 3;
  pairs[3].min_notional = 7;
  pairs[4].qty_decimals = 6;
  inside(state_).exchange_info = std::make_shared<const exchange::ExchangeInfo>(exchange::ExchangeInfo{{
      // The minimum quantity decides, not the step size.
      symbol_info("BTCUSDT", "0.00010000", "5.00000000"),
      // Only the legacy filter.
      symbol_info("ETHUSDT", {filter("LOT_SIZE", {{"minQty", "0.00100000"}}),
                              filter("MIN_NOTIONAL", {{"minNotional", "10.00000000"}})}),
      // Neither notional filter.
      symbol_info("BNBUSDT", {filter("LOT_SIZE", {{"minQty", "0.01000000"}})}),
      // No LOT_SIZE: the places stay.
      symbol_info("ADAUSDT", {filter("NOTIONAL", {{"minNotional", "junk"}})}),
      symbol_info("SOLUSDT", {filter("LOT_SIZE", {{"stepSize", "0.01000000"}})}),
  }});
  {
    // The rules are applied under the state's mutex, and the lock is released before the results
    // are read.
    MutexLock lock(state_.mutex());
    trader_.apply_market_rules();
  }
  struct Expect {
    int qty_decimals;
    float min_notional;
  };
  // In the order of the pairs. A minimum quantity of 0.0001 gives BTC 4 places. SOL has a step
  // size of 0.01 but no minimum quantity, so it ends at 0 places, not 2.
  const Expect expected[] = {{4, 5}, {3, 10}, {2, 0}, {3, 7}, {6, 0}, {0, 0}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(pairs[i].symbol());
    EXPECT_EQ(pairs[i].qty_decimals, expected[i].qty_decimals);
    EXPECT_FLOAT_EQ(pairs[i].min_notional, expected[i].min_notional);
  }
}

}  // namespace
}  // namespace quolva::testing
