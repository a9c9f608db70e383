// The "waiting for" sentence: one row per pair state, and the promise checked against
// the trading step itself (the order comes at the price the sentence names).
#include "engine/waiting_for.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/number_text.h"
#include "engine_fixture.h"

namespace quolva::testing {
namespace {

// A sell-side pair bought at 32768 whose best profit was 50 % with a 25-point band:
// the band edge is a profit of 25 %, a bid of exactly 40960 (powers of two keep the
// float arithmetic exact, so the texts are plain).
PairState selling() {
  PairState p;
  p.base_asset = "BTC";
  p.quote_asset = "USDT";
  p.side = Side::kSell;
  // The prices follow from this one: the bid 45056 / 32768 = 1.375 gives the profit of 0.375, and
  // the peak 49152 / 32768 = 1.5 the best of 0.5. Profits are fractions, while the _pct fields are
  // in percent.
  p.last_buy_price = 32768;
  p.min_profit_pct = 12.5f;
  p.noise_pct = 25;
  p.best_bid = 45056;
  p.best_ask = 45060;
  p.extreme_price = 49152;
  p.best_profit = 0.5f;
  p.profit = 0.375f;
  return p;
}

// The mirror: sold at 32768, best profit 50 % (the ask went down to 16384), band at
// 25 %, an ask of 24576.
PairState buying() {
  PairState p = selling();
  p.side = Side::kBuy;
  // Zero here, so a sentence worked out from the buy price instead of the sell price would come
  // out wrong. On this side profit grows as the ask falls: (32768 - 20480) / 32768 = 0.375.
  p.last_buy_price = 0;
  p.last_sell_price = 32768;
  p.best_bid = 20476;
  p.best_ask = 20480;
  p.extreme_price = 16384;
  return p;
}

struct Case {
  const char* name;
  std::function<PairState()> state;
  const char* sentence;
};

// Takes the pair by value, so a row changes its own copy and no state leaks into the next row.
PairState with(PairState p, const std::function<void(PairState&)>& change) {
  change(p);
  return p;
}

TEST(WaitingFor, SaysWhatTheNextEventsWouldDo) {
  const Case cases[] = {
      {"sell, peak taken, above the band", [] { return selling(); },
       "Selling when the bid falls back to 40,960 (3 events below the band); profit now 37.5 %, best 50 %"},
      {"sell, one event counted below the band", [] { return with(selling(), [](PairState& p) {
         p.past_band_count = 1;
         p.profit = 0.25f;
       }); },
       "Selling when the bid falls back to 40,960 (2 more events below the band); profit now 25 %, best 50 %"},
      {"sell, two counted", [] { return with(selling(), [](PairState& p) { p.past_band_count = 2; }); },
       "Selling when the bid falls back to 40,960 (1 more event below the band); profit now 37.5 %, best 50 %"},
      {"sell, profit fallen below the least", [] { return with(selling(), [](PairState& p) {
         p.profit = 0.0625f;
         p.past_band_count = 1;
       }); },
       "Selling when the bid is back between 36,864 and 40,960 (2 more events below the band); profit now 6.25 %, "
       "least 12.5 %"},
      {"sell, band short of the least profit", [] { return with(selling(), [](PairState& p) {
         p.best_profit = 0.25f;
         p.profit = 0.125f;
       }); },
       "Waiting for the profit to reach 37.5 % (now 12.5 %)"},
      {"sell, no peak yet", [] { return with(selling(), [](PairState& p) {
         p.extreme_price = 0;
         p.beyond_extreme_run = 1;
       }); },
       "Waiting for 2 more events to set the peak"},
      {"sell, no band: just below the peak", [] { return with(selling(), [](PairState& p) {
         p.noise_pct = 0;
         p.extreme_price = 40960;
         p.best_profit = 0.25f;
       }); },
       "Selling when the bid falls back to 40,959.996 (3 events below the band); profit now 37.5 %, best 25 %"},
      {"buy, trough taken", [] { return buying(); },
       "Buying when the ask rises back to 24,576 (3 events above the band); profit now 37.5 %, best 50 %"},
      {"buy, profit fallen below the least", [] { return with(buying(), [](PairState& p) { p.profit = 0.0625f; }); },
       "Buying when the ask is back between 24,576 and 28,672 (3 events above the band); profit now 6.25 %, "
       "least 12.5 %"},
      {"buy, band short of the least profit", [] { return with(buying(), [](PairState& p) {
         p.best_profit = 0.125f;
         p.profit = 0.0625f;
       }); },
       "Waiting for the profit to reach 37.5 % (now 6.25 %)"},
      {"neither side", [] { return with(selling(), [](PairState& p) { p.side = Side::kNeither; }); },
       "Not traded: its row names no side"},
      {"no prices yet", [] { return with(selling(), [](PairState& p) { p.best_bid = 0; }); },
       "Waiting for the first prices"},
      {"paused", [] { return with(selling(), [](PairState& p) { p.orders_paused = true; }); }, "Paused"},
      {"paused with a manual sell asked", [] { return with(selling(), [](PairState& p) {
         p.orders_paused = true;
         p.sell_now = true;
       }); },
       "Paused"},
      {"order size too small", [] { return with(selling(), [](PairState& p) { p.order_size_ok = false; }); },
       "Orders refused: the balance is below the least order value"},
      {"manual buy and sell asked: the buy goes first", [] { return with(selling(), [](PairState& p) {
         p.buy_now = true;
         p.sell_now = true;
       }); },
       "Buying at the next event, as asked"},
      {"manual sell", [] { return with(buying(), [](PairState& p) { p.sell_now = true; }); },
       "Selling at the next event, as asked"},
      {"order awaited, paused meanwhile", [] { return with(selling(), [](PairState& p) {
         p.order.take(OrderLifecycle::Step::kPlaced, "", 12345);
         p.orders_paused = true;
       }); },
       "Waiting for order 12345 to fill"},
      {"order whose request had no clear answer", [] { return with(selling(), [](PairState& p) {
         p.order.take(OrderLifecycle::Step::kSent, "qv-17");
       }); },
       "Waiting for the exchange to confirm order qv-17"},
      {"not listed by the exchange", [] { return with(selling(), [](PairState& p) {
         p.market_data = MarketData::kNotListed;
         p.order.take(OrderLifecycle::Step::kSent);
       }); },
       "BTCUSDT is not listed by the exchange; left out of market data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waiting_for(c.state()), c.sentence) << c.name;
  }
}

// The promise against the step: with the peak at 103 (best profit 3 %, band 0.5
// points, least profit 1 %), three events one float inside the promised price order
// nothing, and three at it order at it. The same on the buy side with the trough at 97.
struct TriggerCase {
  const char* symbol;
  int pair;
  bool sell;
  // Prices sent one event each until the peak or trough is taken.
  std::vector<const char*> to_the_extreme;
};

class WaitingForTrigger : public EngineTest, public ::testing::WithParamInterface<TriggerCase> {
 protected:
  // Moves only the price that matters to the side. The other one stays far off, at an ask of 200
  // or a bid of 50, so it cannot explain an order.
  void at(float price) {
    const TriggerCase& s = GetParam();
    if (s.sell) {
      event(s.symbol, "200", float_text(price));
    } else {
      event(s.symbol, float_text(price), "50");
    }
  }
};

TEST_P(WaitingForTrigger, TheOrderComesAtThePromisedPrice) {
  const TriggerCase& s = GetParam();
  // Both pairs get an order size, although each case trades only one of them.
  pairs[0].sell_quantity = 0.5;
  pairs[0].qty_decimals = 5;
  pairs[1].buy_amount = 100;
  pairs[1].qty_decimals = 3;
  for (const char* price : s.to_the_extreme) at(*parse_float32(price));
  // A reference, so the checks after later events see the changed pair; the promised price is
  // copied because it must stay as it was before the order.
  const PairState& p = pairs[static_cast<size_t>(s.pair)];
  // For the sell case the best 3 % less the band of 0.5 points leaves 2.5 %, about 102.5; for the
  // buy case about 97.5.
  const float promised = p.band_edge_price();
  ASSERT_GT(promised, 0);
  EXPECT_NE(waiting_for(p).find(" back to " + float_text(promised) + " ("), std::string::npos) << waiting_for(p);

  // The next float on the side where no order is due: above the edge when selling, below it when
  // buying. The price travels as text, so float_text must keep two neighbouring floats apart.
  const float just_inside = std::nextafter(promised, s.sell ? 1e9f : 0.0f);
  // Three events would be enough for an order if the price counted as beyond the band, so an empty
  // order list proves the edge exact to one float.
  for (int n = 0; n < 3; ++n) at(just_inside);
  EXPECT_TRUE(fake_.orders().empty());
  for (int n = 0; n < 3; ++n) at(promised);
  ASSERT_EQ(fake_.orders().size(), 1u);
  EXPECT_FLOAT_EQ(s.sell ? p.last_sell_price : p.last_buy_price, promised);
  // rfind with position 0 tests only the start of the text, whatever order id follows.
  EXPECT_EQ(waiting_for(p).rfind("Waiting for order ", 0), 0u) << waiting_for(p);
}

// The generator makes the test names end in Sell and Buy instead of an index.
INSTANTIATE_TEST_SUITE_P(BothSides, WaitingForTrigger,
                         ::testing::Values(TriggerCase{"BTCUSDT", 0, true, {"101", "102", "103"}},
                                           TriggerCase{"ETHUSDT", 1, false, {"99", "98", "97", "97"}}),
                         [](const auto& info) { return std::string(info.param.sell ? "Sell" : "Buy"); });

// The Buy NOW and Sell NOW confirmations: the order the step would send now, its
// share of the free balance, the price with the symbol's tick places, and the side the
// pair waits on after it; or why none would go.
TEST_F(EngineTest, AManualOrderTextNamesTheAmountItsShareAndThePrice) {
  PairState p = selling();
  p.base_free = "0.12345600";
  p.quote_free = "1000.00000000";
  p.buy_share_pct = 10;
  p.sell_share_pct = 100;
  p.buy_amount = 100;
  p.sell_quantity = 0.123456;
  p.qty_decimals = 4;
  p.places.price = 2;
  p.best_ask = 2319.04f;
  p.best_bid = 43100;
  EXPECT_EQ(manual_order_text(p, Side::kBuy),
            "Buy BTC with 100 USDT (10 % of 1,000 USDT) at about 2,319.04? The pair then waits to sell.");
  // The quantity the order sends, cut to the symbol's places, and the bid with its tick places.
  EXPECT_EQ(manual_order_text(p, Side::kSell),
            "Sell 0.1234 BTC (100 % of 0.123456 BTC) at about 43,100.00? The pair then waits to buy.");
  // A share of a balance with more places than a cent; a price past the tick's places rounded.
  PairState odd = p;
  odd.quote_free = "1234.56780000";
  odd.buy_share_pct = 33;
  odd.best_ask = 0.123456f;
  odd.places.price = 4;
  EXPECT_EQ(manual_order_text(odd, Side::kBuy),
            "Buy BTC with 407.407374 USDT (33 % of 1,234.5678 USDT) at about 0.1235? The pair then waits to sell.");
  const std::pair<std::function<void(PairState&)>, const char*> refused[] = {
      {[](PairState& q) { q.orders_paused = true; }, "BTCUSDT: orders are paused; a buy is refused"},
      {[](PairState& q) { q.order.take(OrderLifecycle::Step::kSent); }, "BTCUSDT: an order is awaited; a buy asked for now is dropped"},
      {[](PairState& q) { q.best_ask = 0; }, "BTCUSDT: buy at the next prices (none yet)"},
      {[](PairState& q) { q.market_data = MarketData::kNotListed; },
       "BTCUSDT: BTCUSDT is not listed by the exchange; left out of market data"},
      {[](PairState& q) { q.quote_free = ""; }, "BTCUSDT: buy at the next event (the balance is not known yet)"},
  };
  for (const auto& [change, text] : refused) {
    PairState q = p;
    change(q);
    EXPECT_EQ(manual_order_text(q, Side::kBuy), text);
  }
}

}  // namespace
}  // namespace quolva::testing
