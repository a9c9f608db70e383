// The price history: one point a second and one a minute in fixed rings, gaps left
// empty, a clock that steps back, the orders kept, and the feed from the trading step.
#include "engine/price_history.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

constexpr int64_t kStart_ms = 1'700'000'040'000;  // a whole minute

HistoryPoint at_bid(float bid) { return HistoryPoint{bid, bid + 1, 0, 0, 0}; }

// (time, bid) of the points `range` holds after `since_ms`, oldest first.
std::vector<std::pair<int64_t, float>> points(const PriceHistory& h, HistoryRange range, int64_t since_ms = 0,
                                              const std::string& symbol = "BTCUSDT") {
  std::vector<std::pair<int64_t, float>> out;
  h.each_point(symbol, range, since_ms, [&](int64_t t, const HistoryPoint& p) { out.emplace_back(t, p.bid); });
  return out;
}

using Points = std::vector<std::pair<int64_t, float>>;

TEST(PriceHistory, KeepsTheLastPointOfEachSecondAndMinuteAndSkipsTheEmptyOnes) {
  PriceHistory h;
  h.record("BTCUSDT", kStart_ms + 200, at_bid(10));
  h.record("BTCUSDT", kStart_ms + 700, at_bid(11));     // same second: replaces
  h.record("BTCUSDT", kStart_ms + 2'100, at_bid(12));   // the second between had no event
  h.record("BTCUSDT", kStart_ms + 61'000, at_bid(13));  // the next minute
  EXPECT_EQ(points(h, HistoryRange::kHour),
            (Points{{kStart_ms, 11}, {kStart_ms + 2'000, 12}, {kStart_ms + 61'000, 13}}));
  EXPECT_EQ(points(h, HistoryRange::kDay), (Points{{kStart_ms, 12}, {kStart_ms + 60'000, 13}}));
  // Only points after `since`; a symbol never recorded has none.
  EXPECT_EQ(points(h, HistoryRange::kHour, kStart_ms), (Points{{kStart_ms + 2'000, 12}, {kStart_ms + 61'000, 13}}));
  EXPECT_EQ(points(h, HistoryRange::kHour, kStart_ms + 61'000), Points{});
  EXPECT_EQ(points(h, HistoryRange::kHour, 0, "ETHUSDT"), Points{});
}

TEST(PriceHistory, RingsHoldTheLastHourBySecondAndTheLastDayByMinute) {
  PriceHistory h;
  const int64_t day_ms = 24 * 3'600'000;
  for (int64_t t = 0; t <= day_ms; t += 1000) h.record("BTCUSDT", kStart_ms + t, at_bid(static_cast<float>(t / 1000)));
  const Points hour = points(h, HistoryRange::kHour);
  ASSERT_EQ(hour.size(), static_cast<size_t>(PriceHistory::kSecondPoints));
  EXPECT_EQ(hour.front().first, kStart_ms + day_ms - 3'599'000);
  EXPECT_EQ(hour.back().first, kStart_ms + day_ms);
  const Points day = points(h, HistoryRange::kDay);
  ASSERT_EQ(day.size(), static_cast<size_t>(PriceHistory::kMinutePoints));
  EXPECT_EQ(day.front(), (std::pair<int64_t, float>{kStart_ms + 60'000, 119}));  // last of its minute
  EXPECT_EQ(day.back().first, kStart_ms + day_ms);
}

TEST(PriceHistory, AClockSteppingBackWritesTheNewestPointOrStartsAfresh) {
  PriceHistory h;
  h.record("BTCUSDT", kStart_ms, at_bid(1));
  h.record("BTCUSDT", kStart_ms + 5'000, at_bid(2));
  h.record("BTCUSDT", kStart_ms + 3'000, at_bid(3));  // a small step back
  EXPECT_EQ(points(h, HistoryRange::kHour), (Points{{kStart_ms, 1}, {kStart_ms + 5'000, 3}}));
  h.record("BTCUSDT", kStart_ms - 7'200'000, at_bid(4));  // back by more than an hour
  EXPECT_EQ(points(h, HistoryRange::kHour), (Points{{kStart_ms - 7'200'000, 4}}));
  // Two hours is within the day ring's span: its newest minute takes the point.
  EXPECT_EQ(points(h, HistoryRange::kDay), (Points{{kStart_ms, 4}}));
}

TEST(PriceHistory, KeepsTheLastOrdersAndOnlyListedPairs) {
  PriceHistory h;
  for (int n = 0; n < PriceHistory::kOrdersKept + 2; ++n) {
    h.record_order("BTCUSDT", kStart_ms + n, n % 2 ? Side::kBuy : Side::kSell, static_cast<float>(n));
  }
  std::vector<float> prices;
  h.each_order("BTCUSDT", kStart_ms + 30, [&](const HistoryOrder& o) { prices.push_back(o.price); });
  EXPECT_EQ(prices, (std::vector<float>{31, 32, 33}));
  prices.clear();
  h.each_order("BTCUSDT", 0, [&](const HistoryOrder& o) { prices.push_back(o.price); });
  ASSERT_EQ(prices.size(), static_cast<size_t>(PriceHistory::kOrdersKept));
  EXPECT_EQ(prices.front(), 2);

  h.record("ETHUSDT", kStart_ms, at_bid(5));
  h.keep_only({"ETHUSDT"});
  EXPECT_EQ(points(h, HistoryRange::kHour, 0, "ETHUSDT").size(), 1u);
  size_t orders_left = 0;
  h.each_order("BTCUSDT", 0, [&](const HistoryOrder&) { ++orders_left; });
  EXPECT_EQ(orders_left, 0u);
}

// The trading step records what the pair shows after the event, band edge included,
// and marks the order it placed.
class PriceHistoryFeed : public EngineTest {};

TEST_F(PriceHistoryFeed, TheTradingStepRecordsEachEventAndItsOrder) {
  pairs[0].sell_quantity = 0.5;
  pairs[0].qty_decimals = 5;
  for (const char* bid : {"101", "102", "103", "102.4", "102.3", "102.2"}) event("BTCUSDT", "200", bid);
  ASSERT_EQ(fake_.orders().size(), 1u);
  HistoryPoint last;
  int count = 0;
  state_.price_history.each_point("BTCUSDT", HistoryRange::kHour, 0, [&](int64_t, const HistoryPoint& p) {
    last = p;
    ++count;
  });
  ASSERT_GE(count, 1);
  EXPECT_FLOAT_EQ(last.bid, 102.2f);
  EXPECT_FLOAT_EQ(last.ask, 200);
  EXPECT_FLOAT_EQ(last.extreme, 103);
  // The band edge is kept as the step then saw it (best profit 3 %, noise 0.5).
  EXPECT_NEAR(last.band_edge, 102.5f, 1e-4);
  EXPECT_NEAR(last.least_profit, 101, 1e-4);
  std::vector<HistoryOrder> orders;
  state_.price_history.each_order("BTCUSDT", 0, [&](const HistoryOrder& o) { orders.push_back(o); });
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, Side::kSell);
  EXPECT_FLOAT_EQ(orders[0].price, 102.2f);
}

}  // namespace
}  // namespace quolva::testing
