#include "exchange/market_fill.h"

#include <string>

#include <gtest/gtest.h>

#include "exchange/decimal_units.h"
#include "exchange/simulated_account.h"

namespace quolva::exchange {
namespace {

int64_t u(const char* text) { return *parse_units(text); }

// BTCUSDT as the exchange lists it: minQty 0.00001, step 0.00001, minNotional 5.
SymbolInfo btcusdt() {
  SymbolInfo s{"BTCUSDT", "TRADING", "BTC", "USDT", {}};
  s.filters.push_back({"PRICE_FILTER", {{"tickSize", "0.01000000"}}});
  s.filters.push_back({"LOT_SIZE", {{"minQty", "0.00001000"}, {"maxQty", "9000.00000000"}, {"stepSize", "0.00001000"}}});
  s.filters.push_back({"NOTIONAL", {{"minNotional", "5.00000000"}}});
  return s;
}

struct FillCase {
  const char* name;
  Side side;
  const char* best;      // the level met
  const char* quantity;  // base amount asked
  const char* quote_quantity;
  const char* base_free;
  const char* quote_free;
  int64_t fee_rate;
  // Expected: the exchange code (0: filled), then the fill and the funds after it.
  int code;
  const char* fill_quantity;
  const char* fee;
  const char* base_after;
  const char* quote_after;
};

class MarketFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(MarketFill, FillsWholeAtTheLevelMetOrRefusesWithTheExchangeCode) {
  const FillCase& c = GetParam();
  Funds funds{u(c.base_free), u(c.quote_free)};
  auto fill = decide_market_fill(lot_rules(btcusdt()), c.side, u(c.best), u(c.quantity), u(c.quote_quantity), funds,
                                 c.fee_rate);
  if (c.code != 0) {
    ASSERT_FALSE(fill.ok());
    EXPECT_EQ(fill.error().code, c.code) << fill.error().text;
    return;
  }
  ASSERT_TRUE(fill.ok()) << fill.error().text;
  EXPECT_EQ(fill.value().price, u(c.best));
  EXPECT_EQ(format_units(fill.value().quantity), format_units(u(c.fill_quantity)));
  EXPECT_EQ(format_units(fill.value().fee), format_units(u(c.fee)));
  settle(fill.value(), funds);
  EXPECT_EQ(format_units(funds.base), format_units(u(c.base_after)));
  EXPECT_EQ(format_units(funds.quote), format_units(u(c.quote_after)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarketFill,
    ::testing::Values(
        FillCase{"buy_pays_the_ask", Side::kBuy, "30000", "0.01", "0", "0", "1000", 0, 0, "0.01", "0", "0.01", "700"},
        FillCase{"sell_gets_the_bid", Side::kSell, "29990", "0.01", "0", "0.05", "0", 0, 0, "0.01", "0", "0.04",
                 "299.9"},
        // The fee comes out of what the order receives: base on a buy, quote on a sell.
        FillCase{"buy_fee_in_base", Side::kBuy, "30000", "0.01", "0", "0", "1000", kDefaultSimulatedFee, 0, "0.01",
                 "0.00001", "0.00999", "700"},
        FillCase{"sell_fee_in_quote", Side::kSell, "30000", "0.01", "0", "0.01", "0", kDefaultSimulatedFee, 0, "0.01",
                 "0.3", "0", "299.7"},
        // A quote amount buys what it pays for at the level met, cut down to the step.
        FillCase{"quote_amount_cut_to_step", Side::kBuy, "30000", "0", "100", "0", "1000", 0, 0, "0.00333", "0",
                 "0.00333", "900.1"},
        FillCase{"empty_side", Side::kBuy, "0", "0.01", "0", "0", "1000", 0, -2010, "", "", "", ""},
        FillCase{"below_min_qty", Side::kBuy, "30000", "0.000001", "0", "0", "1000", 0, -1013, "", "", "", ""},
        FillCase{"off_the_step", Side::kSell, "30000", "0.000015", "0", "1", "0", 0, -1013, "", "", "", ""},
        FillCase{"above_max_qty", Side::kSell, "1", "9000.00001", "0", "10000", "0", 0, -1013, "", "", "", ""},
        FillCase{"below_notional", Side::kSell, "30000", "0.00016", "0", "1", "0", 0, -1013, "", "", "", ""},
        FillCase{"notional_equal_passes", Side::kSell, "31250", "0.00016", "0", "1", "0", 0, 0, "0.00016", "0",
                 "0.99984", "5"},
        FillCase{"buy_short_of_quote", Side::kBuy, "30000", "0.01", "0", "0", "299.99", 0, -2010, "", "", "", ""},
        FillCase{"sell_short_of_base", Side::kSell, "30000", "0.01", "0", "0.00999", "0", 0, -2010, "", "", "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarketFill, RulesFallBackToTheLegacyMinNotionalAndToPassingDefaults) {
  SymbolInfo legacy{"OLDUSDT", "TRADING", "OLD", "USDT", {{"MIN_NOTIONAL", {{"minNotional", "10.00000000"}}}}};
  const LotRules rules = lot_rules(legacy);
  EXPECT_EQ(rules.min_notional, u("10"));
  EXPECT_TRUE(rules.legacy_min_notional);
  EXPECT_EQ(rules.step_size, 1);  // no LOT_SIZE: any quantity in units is on the step
  auto refused = decide_market_fill(rules, Side::kSell, u("1"), u("9"), 0, Funds{u("100"), 0}, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Filter failure: MIN_NOTIONAL");
}

ExchangeInfo info_with_btcusdt() { return ExchangeInfo{{btcusdt()}}; }

DepthEvent event(const char* bid, const char* ask) { return DepthEvent{"BTCUSDT", 1, {{bid, "1"}}, {{ask, "1"}}}; }

TEST(SimulatedAccount, FillsAtTheLastSeenBookAndMovesItsBalancesLessTheFee) {
  SimulatedAccount account(info_with_btcusdt(), {{"USDT", u("1000")}}, kDefaultSimulatedFee);
  account.observe(event("29990", "30000"), 1000);
  auto buy = account.new_market_order("BTCUSDT", Side::kBuy, "0.01", "qv-b1");
  ASSERT_TRUE(buy.ok()) << buy.error().text;
  account.observe(event("31000", "31010"), 2000);
  auto sell = account.new_market_order("BTCUSDT", Side::kSell, "0.00999", "qv-s1");
  ASSERT_TRUE(sell.ok()) << sell.error().text;
  EXPECT_NE(buy.value().order_id, sell.value().order_id);

  const auto orders = account.orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].fill.price, u("30000"));
  EXPECT_EQ(orders[0].time_ms, 1000);
  EXPECT_EQ(orders[1].fill.price, u("31000"));
  // 1000 - 300 + 309.69 - 0.30969 (fee); BTC: 0.01 - 0.00001 - 0.00999.
  const auto balances = account.balances();
  EXPECT_EQ(format_units(balances.at("USDT")), "1009.38031000");
  EXPECT_EQ(balances.at("BTC"), 0);

  // What the trader reads back: BNB is always listed, nothing is ever open.
  auto listed = account.account();
  ASSERT_TRUE(listed.ok());
  std::map<std::string, std::string> free;
  for (const Balance& b : listed.value().balances) free[b.asset] = b.free;
  EXPECT_EQ(free["USDT"], "1009.38031000");
  EXPECT_EQ(free["BNB"], "0.00000000");
  EXPECT_TRUE(account.open_orders("").value().empty());

  // The fee as the ledger reads it: in the reply's fill, and in the trade list by order id.
  ASSERT_EQ(sell.value().fills.size(), 1u);
  EXPECT_EQ(sell.value().status, "FILLED");
  EXPECT_EQ(sell.value().transact_time_ms, 2000);
  EXPECT_EQ(sell.value().fills[0].commission, "0.30969000");
  EXPECT_EQ(sell.value().fills[0].commission_asset, "USDT");
  auto trades = account.my_trades("BTCUSDT", buy.value().order_id);
  ASSERT_TRUE(trades.ok());
  ASSERT_EQ(trades.value().size(), 1u);
  EXPECT_EQ(trades.value()[0].qty, "0.01000000");
  EXPECT_EQ(trades.value()[0].commission, "0.00001000");
  EXPECT_EQ(trades.value()[0].commission_asset, "BTC");
  EXPECT_TRUE(account.my_trades("BTCUSDT", 999).value().empty());

  // The order journal's look-up by client order id, as after a restart.
  auto found = account.query_order("BTCUSDT", "qv-s1");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(found.value().order_id, sell.value().order_id);
  EXPECT_EQ(found.value().status, "FILLED");
  EXPECT_EQ(found.value().executed_qty, "0.00999000");
  EXPECT_EQ(found.value().side, "SELL");
  auto unknown = account.query_order("BTCUSDT", "qv-never");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, -2013);
}

TEST(SimulatedAccount, RefusesAsTheExchangeWouldWithoutMovingBalances) {
  struct Case {
    const char* symbol;
    const char* quantity;
    const char* text;
  };
  SimulatedAccount account(info_with_btcusdt(), {{"USDT", u("100")}}, 0);
  account.observe(event("29990", "30000"), 1000);
  for (const Case& c : {Case{"ETHUSDT", "1", "<APIError> code=-1121, msg=Invalid symbol."},
                        Case{"BTCUSDT", "1e-3", "<APIError> code=-1100"},
                        Case{"BTCUSDT", "0.0001", "<APIError> code=-1013, msg=Filter failure: NOTIONAL"},
                        Case{"BTCUSDT", "0.01",
                             "<APIError> code=-2010, msg=Account has insufficient balance for requested action."}}) {
    auto reply = account.new_market_order(c.symbol, Side::kBuy, c.quantity, "qv-c");
    ASSERT_FALSE(reply.ok()) << c.quantity;
    EXPECT_EQ(reply.error().text.rfind(c.text, 0), 0u) << reply.error().text;
  }
  EXPECT_TRUE(account.orders().empty());
  EXPECT_EQ(account.balances().at("USDT"), u("100"));
}

TEST(SimulatedAccount, ReadsAStartingBalanceList) {
  auto good = parse_balance_list("btc=0.5,USDT=1000");
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good.value(), (std::map<std::string, int64_t>{{"BTC", u("0.5")}, {"USDT", u("1000")}}));
  for (const char* bad : {"BTC", "=1", "BTC=-1", "BTC=1,,USDT=2", "BTC=abc"}) EXPECT_FALSE(parse_balance_list(bad).ok()) << bad;
}

}  // namespace
}  // namespace quolva::exchange
