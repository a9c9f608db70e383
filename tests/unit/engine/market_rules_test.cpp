// Market rules from the exchange information, and the balances behind the next orders.
#include <gtest/gtest.h>

#include "engine/market_rules.h"
#include "funcs/funcs.h"
#include "engine_fixture.h"

namespace quolva::testing {
namespace {

class MarketRulesTest : public EngineTest {
 protected:
  int balances() {
    std::unique_lock lock(state_mutex);
    return getbalances(lock);
  }
};

TEST_F(MarketRulesTest, MissingQuoteAssetStopsTheWalkAndLeavesLaterPairsAlone) {
  for (auto& v : vars_ex) {
    v.Balance1 = "old";
    v.Balance2 = "old";
    v.Amount_sell_str = 7;
    v.Amount_buy_str = 8;
  }
  fake_.push_account(account({{"BTC", "0.30000000"}, {"BNB", "1.00000000"}, {"ETH", "2.00000000"}}));
  EXPECT_EQ(balances(), 2);
  EXPECT_EQ(vars_ex[0].Balance1, "0.30000000");
  EXPECT_EQ(vars_ex[0].Balance2, "old");
  EXPECT_EQ(vars_ex[0].Amount_sell_str, 7);
  EXPECT_EQ(vars_ex[0].Amount_buy_str, 8);
  EXPECT_EQ(vars_ex[1].Balance1, "old");
  EXPECT_EQ(vars_ex[1].Amount_sell_str, 7);
}

TEST_F(MarketRulesTest, AmountsAreTheConfiguredShareOfTheFreeBalances) {
  vars_ex[0].Amount_sell = 50;
  vars_ex[0].Amount_buy = 25;
  fake_.push_account(account({{"BTC", "0.02000000"}, {"ETH", "abc"}, {"USDT", "400.00000000"}, {"BNB", "0.5"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_DOUBLE_EQ(vars_ex[0].Amount_sell_str, 0.01);
  EXPECT_DOUBLE_EQ(vars_ex[0].Amount_buy_str, 100);
  EXPECT_EQ(vars_ex[1].Balance1, "abc");
  EXPECT_EQ(vars_ex[1].Amount_sell_str, 0);  // unreadable counts as 0
  EXPECT_EQ(balance_bnb, "0.5");
}

TEST_F(MarketRulesTest, WholeBalanceSellsToTheLastUnit) {
  // 0.06196 x 100 / 100 lands just below 0.06196 in doubles; cut to 5 places that
  // would leave one unit unsold.
  vars_ex[0].Amount_sell = 100;
  vars_ex[0].Amount_buy = 100;
  fake_.push_account(account({{"BTC", "0.06196000"}, {"ETH", "1"}, {"USDT", "1.13000000"}, {"BNB", "0"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_EQ(funcs::ToFixedNR(vars_ex[0].Amount_sell_str, 5), "0.06196");
  EXPECT_EQ(funcs::ToFixedNR(vars_ex[0].Amount_buy_str, 2), "1.13");
}

TEST_F(MarketRulesTest, BnbPairFillsBothBalancesAndStopsAfterBnbAndQuote) {
  set_pairs({row("bnb", "usdt", "buy")});
  fake_.push_account(account({{"BNB", "3.00000000"}, {"USDT", "100.00000000"}, {"BNB", "9.00000000"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_EQ(vars_ex[0].Balance1, "3.00000000");
  EXPECT_EQ(vars_ex[0].Balance2, "100.00000000");
  EXPECT_EQ(balance_bnb, "3.00000000");
}

TEST_F(MarketRulesTest, OnlyTheThirdFailureInARowReachesTheDashboard) {
  const exchange::Error down{"Could not connect"};
  const auto ok = account({{"BTC", "1"}, {"USDT", "1"}, {"BNB", "1"}, {"ETH", "1"}});
  struct Step {
    bool fails;
    int result;
    bool reported;
  };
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
    log_err_g.clear();
    EXPECT_EQ(balances(), s.result);
    EXPECT_EQ(log_err_g.ends_with(" > Get balances error !"), s.reported) << log_err_g;
    if (!s.reported) {
      EXPECT_EQ(log_err_g, "");
    }
  }
}

TEST_F(MarketRulesTest, ExcludedPairIsSkipped) {
  vars_ex[0].Err = true;
  fake_.push_account(account({{"ETH", "1"}, {"USDT", "1"}, {"BNB", "1"}}));
  EXPECT_EQ(balances(), 0);
  EXPECT_EQ(vars_ex[0].Balance1, "");
}

TEST_F(MarketRulesTest, ExchangeInfoGivesDecimalPlacesAndLeastOrderValue) {
  set_pairs({row("btc", "usdt", "sell"), row("eth", "usdt", "sell"), row("bnb", "usdt", "sell"),
             row("xrp", "usdt", "sell"), row("ada", "usdt", "sell"), row("sol", "usdt", "sell")});
  vars_ex[3].Virgul = 3;
  vars_ex[3].MinNotional = 7;
  vars_ex[4].Virgul = 6;
  resne = std::make_shared<const exchange::ExchangeInfo>(exchange::ExchangeInfo{{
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
    std::lock_guard lock(state_mutex);
    update_exchangeinfo();
  }
  struct Expect {
    int virgul;
    float min_notional;
  };
  const Expect expected[] = {{4, 5}, {3, 10}, {2, 0}, {3, 7}, {6, 0}, {0, 0}};
  for (size_t i = 0; i < vars_ex.size(); ++i) {
    SCOPED_TRACE(vars_ex[i].symbol());
    EXPECT_EQ(vars_ex[i].Virgul, expected[i].virgul);
    EXPECT_FLOAT_EQ(vars_ex[i].MinNotional, expected[i].min_notional);
  }
}

}  // namespace
}  // namespace quolva::testing
