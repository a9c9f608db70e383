// rebuild_pair_states: which state a pass carries over for a pair that is still listed.
#include <tuple>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

// Every member of a pair state, for comparing whole states. A member added to
// PairState stops this from compiling, so the tests below must be told what a pass
// does with it.
auto all_fields(const PairState& v) {
  const auto& [base_asset, quote_asset, last_buy_price, last_sell_price, min_profit_pct, secured_profit_pct,
               noise_pct, sell_share_pct, buy_share_pct, sell_quantity, buy_amount, buy_now, sell_now, orders_paused,
               side, qty_decimals, min_notional, market_data, exchange_status, places, activity_count,
               beyond_extreme_run, past_band_count, extreme_price, base_free, quote_free, order_size_ok, order,
               refusals, best_bid, best_ask, profit, best_profit, info_line, order_line, error_line, error_text,
               version] = v;
  return std::tie(base_asset, quote_asset, last_buy_price, last_sell_price, min_profit_pct, secured_profit_pct,
                  noise_pct, sell_share_pct, buy_share_pct, sell_quantity, buy_amount, buy_now, sell_now,
                  orders_paused, side, qty_decimals, min_notional, market_data, exchange_status, places, activity_count,
                  beyond_extreme_run, past_band_count, extreme_price, base_free, quote_free, order_size_ok,
                  order, refusals, best_bid, best_ask, profit, best_profit,
                  info_line, order_line, error_line, error_text, version);
}

// A pair that has traded: every member away from its default.
PairState traded(const std::string& cur0, const std::string& cur1) {
  PairState v;
  v.base_asset = cur0;
  v.quote_asset = cur1;
  v.last_buy_price = 1;
  v.last_sell_price = 2;
  v.min_profit_pct = 11;
  v.secured_profit_pct = 3;
  v.noise_pct = 12;
  v.sell_share_pct = 13;
  v.buy_share_pct = 14;
  v.sell_quantity = 1;
  v.buy_amount = 15;
  v.buy_now = true;
  v.sell_now = true;
  v.orders_paused = true;
  v.side = Side::kBuy;
  v.qty_decimals = 5;
  v.min_notional = 10;
  v.market_data = MarketData::kNotListed;
  v.exchange_status = "BREAK";
  v.places = {2, 3, 4, 5, 6};
  v.activity_count = 4;
  v.beyond_extreme_run = 2;
  v.past_band_count = 1;
  v.extreme_price = 5;
  v.base_free = "1";
  v.quote_free = "16";
  v.order_size_ok = false;
  v.order.take(OrderLifecycle::Step::kPlaced, "qv-1", 6'000'000'000);
  v.refusals = {-2010, 3, 60000, 123456};
  v.best_bid = 7;
  v.best_ask = 8;
  v.profit = 0.09f;
  v.best_profit = 0.1f;
  v.info_line = "info";
  v.order_line = "opt";
  v.error_line = "err";
  v.error_text = "err text";
  v.version = "old";
  return v;
}

// What every pass sets, kept pair or new: the currencies upper-cased, the row's
// settings and pause, the side its text names, the program's version.
PairState with_row(PairState v, const std::string& base, const std::string& quote, const PairConfig& r, Side side) {
  v.base_asset = base;
  v.quote_asset = quote;
  v.last_buy_price = r.last_buy_price;
  v.last_sell_price = r.last_sell_price;
  v.min_profit_pct = r.min_profit_pct;
  v.noise_pct = r.noise_pct;
  v.sell_share_pct = r.sell_share_pct;
  v.buy_share_pct = r.buy_share_pct;
  v.orders_paused = r.paused;
  v.side = side;
  v.version = kVersion;
  return v;
}

// A kept pair: its trading state and its info and error lines carry over; requests,
// the order-progress line, everything the pass fetches again and a wait after repeated
// refusals (a pass follows an edit of the list, which ends it) start afresh.
PairState kept(const PairState& old, const std::string& base, const std::string& quote, const PairConfig& r,
               Side side) {
  PairState v = with_row(old, base, quote, r, side);
  v.buy_now = false;
  v.sell_now = false;
  v.order_line = "";
  v.qty_decimals = 0;
  v.min_notional = 0;
  v.places = {};
  v.base_free = "";
  v.quote_free = "";
  v.sell_quantity = 0;
  v.buy_amount = 0;
  v.refusals = {};
  return v;
}

TEST(RebuildPairs, KeptPairCarriesItsTradingStateAndTakesSettingsFromTheRow) {
  PairConfig r = row("Btc", "usdT", "sell", 30000, 31000, 1.5f, 0.2f);
  r.paused = true;
  const PairState old = traded("BTC", "USDT");
  const auto pairs = rebuild_pair_states({r}, {traded("ETH", "USDT"), old}, kVersion);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(all_fields(pairs[0]), all_fields(kept(old, "BTC", "USDT", r, Side::kSell)));
}

TEST(RebuildPairs, RenamedCurrencyStartsFresh) {
  const PairConfig r = row("btc", "busd", "buy", 30000, 31000);
  const auto pairs = rebuild_pair_states({r}, {traded("BTC", "USDT")}, kVersion);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(all_fields(pairs[0]), all_fields(with_row(PairState{}, "BTC", "BUSD", r, Side::kBuy)));
}

TEST(RebuildPairs, DuplicatedRowGivesTwoRecordsWithTheSameOldState) {
  const PairState first = traded("BTC", "USDT");
  PairState second = first;
  second.activity_count = 99;  // only the first match is carried
  const std::vector<PairConfig> rows = {row("btc", "usdt", "sell", 1), row("BTC", "USDT", "buy", 2)};
  const auto pairs = rebuild_pair_states(rows, {first, second}, kVersion);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(all_fields(pairs[0]), all_fields(kept(first, "BTC", "USDT", rows[0], Side::kSell)));
  EXPECT_EQ(all_fields(pairs[1]), all_fields(kept(first, "BTC", "USDT", rows[1], Side::kBuy)));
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
