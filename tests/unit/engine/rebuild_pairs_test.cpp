// rebuild_pair_states: which state a pass carries over for a pair that is still listed.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

PairState traded(const std::string& cur0, const std::string& cur1) {
  PairState v;
  v.base_asset = cur0;
  v.quote_asset = cur1;
  v.last_buy_price = 1;
  v.last_sell_price = 2;
  v.secured_profit_pct = 3;
  v.activity_count = 4;
  v.beyond_extreme_run = 2;
  v.past_band_count = 1;
  v.extreme_price = 5;
  v.order_size_ok = false;
  v.awaiting_fill = true;
  v.awaited_order_id = 6'000'000'000;
  v.best_bid = 7;
  v.best_ask = 8;
  v.profit = 0.09f;
  v.best_profit = 0.1f;
  v.info_line = "info";
  v.error_line = "err";
  v.order_line = "opt";
  v.excluded = true;
  v.buy_now = true;
  v.sell_now = true;
  v.qty_decimals = 5;
  v.min_notional = 10;
  v.base_free = "1";
  v.sell_quantity = 1;
  return v;
}

void expect_carried(const PairState& v) {
  EXPECT_EQ(v.secured_profit_pct, 3);
  EXPECT_EQ(v.activity_count, 4);
  EXPECT_EQ(v.beyond_extreme_run, 2);
  EXPECT_EQ(v.past_band_count, 1);
  EXPECT_EQ(v.extreme_price, 5);
  EXPECT_FALSE(v.order_size_ok);
  EXPECT_EQ(v.awaiting_fill, true);
  EXPECT_EQ(v.awaited_order_id, 6'000'000'000);
  EXPECT_EQ(v.best_bid, 7);
  EXPECT_EQ(v.best_ask, 8);
  EXPECT_FLOAT_EQ(v.profit, 0.09f);
  EXPECT_FLOAT_EQ(v.best_profit, 0.1f);
  EXPECT_EQ(v.info_line, "info");
  EXPECT_EQ(v.error_line, "err");
  EXPECT_TRUE(v.excluded);
}

void expect_fresh(const PairState& v) {
  EXPECT_EQ(v.secured_profit_pct, 0);
  EXPECT_EQ(v.activity_count, 0);
  EXPECT_EQ(v.beyond_extreme_run, 0);
  EXPECT_EQ(v.past_band_count, 0);
  EXPECT_EQ(v.extreme_price, 0);
  EXPECT_TRUE(v.order_size_ok);
  EXPECT_EQ(v.awaiting_fill, false);
  EXPECT_EQ(v.awaited_order_id, 0);
  EXPECT_EQ(v.best_bid, 0);
  EXPECT_EQ(v.profit, 0);
  EXPECT_EQ(v.best_profit, 0);
  EXPECT_EQ(v.info_line, "");
  EXPECT_EQ(v.error_line, "");
  EXPECT_FALSE(v.excluded);
}

// Never carried: requests, the order-status line, and what the pass fetches again.
void expect_pass_fields(const PairState& v, const PairConfig& r) {
  EXPECT_FLOAT_EQ(v.last_buy_price, r.last_buy_price);
  EXPECT_FLOAT_EQ(v.last_sell_price, r.last_sell_price);
  EXPECT_FLOAT_EQ(v.min_profit_pct, r.min_profit_pct);
  EXPECT_FLOAT_EQ(v.noise_pct, r.noise_pct);
  EXPECT_EQ(v.sell_share_pct, r.sell_share_pct);
  EXPECT_EQ(v.buy_share_pct, r.buy_share_pct);
  EXPECT_EQ(v.orders_paused, r.paused);
  EXPECT_FALSE(v.buy_now);
  EXPECT_FALSE(v.sell_now);
  EXPECT_EQ(v.order_line, "");
  EXPECT_EQ(v.qty_decimals, 0);
  EXPECT_EQ(v.min_notional, 0);
  EXPECT_EQ(v.base_free, "");
  EXPECT_EQ(v.sell_quantity, 0);
  EXPECT_EQ(v.version, kVersion);
}

TEST(RebuildPairs, KeptPairCarriesItsTradingStateAndTakesSettingsFromTheRow) {
  PairConfig r = row("Btc", "usdT", "sell", 30000, 31000, 1.5f, 0.2f);
  r.paused = true;
  const auto pairs = rebuild_pair_states({r}, {traded("ETH", "USDT"), traded("BTC", "USDT")}, kVersion);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].base_asset, "BTC");
  EXPECT_EQ(pairs[0].quote_asset, "USDT");
  EXPECT_EQ(pairs[0].side, Side::kSell);
  expect_carried(pairs[0]);
  expect_pass_fields(pairs[0], r);
}

TEST(RebuildPairs, RenamedCurrencyStartsFresh) {
  const PairConfig r = row("btc", "busd", "buy", 30000, 31000);
  const auto pairs = rebuild_pair_states({r}, {traded("BTC", "USDT")}, kVersion);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].side, Side::kBuy);
  expect_fresh(pairs[0]);
  expect_pass_fields(pairs[0], r);
}

TEST(RebuildPairs, DuplicatedRowGivesTwoRecordsWithTheSameOldState) {
  PairState second = traded("BTC", "USDT");
  second.activity_count = 99;  // only the first match is carried
  const std::vector<PairConfig> rows = {row("btc", "usdt", "sell", 1), row("BTC", "USDT", "buy", 2)};
  const auto pairs = rebuild_pair_states(rows, {traded("BTC", "USDT"), second}, kVersion);
  ASSERT_EQ(pairs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_carried(pairs[i]);
    expect_pass_fields(pairs[i], rows[i]);
  }
}

TEST(RebuildPairs, ProgressIsExactLowerCaseText) {
  const std::pair<const char*, Side> cases[] = {{"buy", Side::kBuy},     {"sell", Side::kSell}, {"Buy", Side::kNeither},
                                                {"SELL", Side::kNeither}, {"", Side::kNeither},  {"buy ", Side::kNeither}};
  for (const auto& [text, side] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rebuild_pair_states({row("btc", "usdt", text)}, {}, kVersion).at(0).side, side);
  }
}

}  // namespace
}  // namespace quolva::testing
