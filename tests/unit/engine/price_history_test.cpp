// The price history: one point a second and one a minute in fixed rings, gaps left
// empty, a clock that steps back, the older blocks packed (exact for prices that move
// little, within half a step otherwise), the orders kept, and the feed from the
// trading step.
#include "engine/price_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "engine_fixture.h"
#include "trading_state_for_tests.h"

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

// --- Packing: a ring keeps its newest block as recorded and packs each older one.

using FullPoints = std::vector<std::pair<int64_t, HistoryPoint>>;

FullPoints full_points(const PriceHistory& h, HistoryRange range, int64_t since_ms = -1,
                       const std::string& symbol = "BTCUSDT") {
  FullPoints out;
  h.each_point(symbol, range, since_ms, [&](int64_t t, const HistoryPoint& p) { out.emplace_back(t, p); });
  return out;
}

std::array<float, 5> columns(const HistoryPoint& p) { return {p.bid, p.ask, p.extreme, p.band_edge, p.least_profit}; }

// Exact, column by column (a price of 0 is unset).
void expect_same_points(const FullPoints& got, const FullPoints& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "point " << i;
    EXPECT_EQ(columns(got[i].second), columns(want[i].second)) << "point " << i << " at " << want[i].first;
  }
}

FullPoints after(const FullPoints& recorded, int64_t since_ms) {
  FullPoints out;
  for (const auto& tp : recorded) {
    if (tp.first > since_ms) out.push_back(tp);
  }
  return out;
}

// How many floats lie between two positive prices.
int64_t ulps_apart(float a, float b) {
  return std::abs(static_cast<int64_t>(std::bit_cast<uint32_t>(a)) - static_cast<int64_t>(std::bit_cast<uint32_t>(b)));
}

// A point around `price` that moves by up to 0.15 % either way, with the extreme,
// band edge and least profit sometimes unset.
HistoryPoint around(float price, std::mt19937& random) {
  std::uniform_real_distribution<float> move(-0.0015f, 0.0015f);
  auto moved = [&] { return price * (1 + move(random)); };
  auto maybe = [&](float value) { return random() % 5 == 0 ? 0.0f : value; };
  const float bid = moved();
  return HistoryPoint{bid, bid * 1.0002f, maybe(moved()), maybe(moved()), maybe(moved())};
}

TEST(PriceHistoryPacking, PricesThatMoveLessThanTheExactSpanComeBackExactlyInBothRings) {
  // Coins from a fraction of a cent to a hundred thousand, at the bottom and the top
  // of their powers of two.
  for (float price : {0.00001234f, 0.37f, 1.01f, 1.99f, 27.5f, 1234.56f, 43012.5f, 98765.4f}) {
    SCOPED_TRACE(price);
    std::mt19937 random(7);
    PriceHistory h;
    FullPoints seconds;
    FullPoints minutes;
    // Three minutes of seconds and ten of the seconds after (three closed blocks and
    // an open one), with a second now and then no event reached.
    for (int64_t s = 0; s < 190; ++s) {
      if (s % 17 == 5) continue;
      const HistoryPoint p = around(price, random);
      h.record("BTCUSDT", kStart_ms + s * 1000, p);
      seconds.emplace_back(kStart_ms + s * 1000, p);
    }
    expect_same_points(full_points(h, HistoryRange::kHour), seconds);
    // Three hours of minutes: the one-hour blocks of the day ring.
    PriceHistory d;
    for (int64_t m = 0; m < 190; ++m) {
      const HistoryPoint p = around(price, random);
      d.record("BTCUSDT", kStart_ms + m * 60'000, p);
      minutes.emplace_back(kStart_ms + m * 60'000, p);
    }
    expect_same_points(full_points(d, HistoryRange::kDay), minutes);
  }
}

TEST(PriceHistoryPacking, AWideBlockComesBackWithinHalfItsStepAndOtherColumnsStayExact) {
  struct Case {
    float low;
    float high;
    int64_t most_ulps_off;  // half the step: 2^(shift - 1), shift the least that fits the span in 65534 steps
  };
  // The cases follow each other an hour apart, so each block is packed where the one
  // before lay: a block packed exactly after a rounded one is exact.
  const Case cases[] = {
      {43000, 43100, 0},                                   // within the exact span
      {100, 105, 8},                                       // 655360 ulps: shift 4
      {1, 2, 128},                                         // 2^23 ulps: shift 8
      {1, 60, 0},                                          // whole numbers: the dropped bits are all zero
      {0.5f, 2, 256},                                      // 2^24 ulps: shift 9
      {1e-30f, std::numeric_limits<float>::max(), 16384},  // most of all floats: shift 15, never infinite
  };
  PriceHistory h;
  int64_t start_ms = kStart_ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << " to " << c.high);
    std::vector<float> bids;
    for (int s = 0; s < 60; ++s) {
      const float bid = s == 59 ? c.high : c.low + (c.high - c.low) / 59 * static_cast<float>(s);
      bids.push_back(bid);
      h.record("BTCUSDT", start_ms + s * 1000, HistoryPoint{bid, 3.25f, 0, 7.5f, 0});
    }
    h.record("BTCUSDT", start_ms + 60'000, at_bid(1));  // closes the block
    const FullPoints got = full_points(h, HistoryRange::kHour, start_ms - 1);
    start_ms += 3'600'000;
    ASSERT_EQ(got.size(), 61u);
    int64_t most_off = 0;
    for (size_t s = 0; s < 60; ++s) {
      const HistoryPoint& p = got[s].second;
      ASSERT_TRUE(std::isfinite(p.bid));
      most_off = std::max(most_off, ulps_apart(p.bid, bids[s]));
      EXPECT_EQ(p.ask, 3.25f);
      EXPECT_EQ(p.extreme, 0);
      EXPECT_EQ(p.band_edge, 7.5f);
      EXPECT_EQ(p.least_profit, 0);
    }
    EXPECT_LE(most_off, c.most_ulps_off);
  }
}

TEST(PriceHistoryPacking, TheNewestBlockReadsExactlyAsRecordedWhileBeingWritten) {
  PriceHistory h;
  h.record("BTCUSDT", kStart_ms - 1000, at_bid(50));  // the block before, closed by the next
  h.record("BTCUSDT", kStart_ms, HistoryPoint{1, 2, 3e-7f, 0, 4e30f});
  h.record("BTCUSDT", kStart_ms + 1000, HistoryPoint{1.0000001f, 2.5f, 0, 77, 0});
  FullPoints want{{kStart_ms - 1000, at_bid(50)},
                  {kStart_ms, HistoryPoint{1, 2, 3e-7f, 0, 4e30f}},
                  {kStart_ms + 1000, HistoryPoint{1.0000001f, 2.5f, 0, 77, 0}}};
  expect_same_points(full_points(h, HistoryRange::kHour), want);
  h.record("BTCUSDT", kStart_ms + 1500, HistoryPoint{9, 9, 9, 9, 9});  // the same second
  want.back().second = HistoryPoint{9, 9, 9, 9, 9};
  expect_same_points(full_points(h, HistoryRange::kHour), want);
}

TEST(PriceHistoryPacking, PricesTheChartCannotDrawAreStoredAsUnset) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    float given;
    float kept;
  };
  const Case cases[] = {{0, 0},    {-0.0f, 0}, {-5, 0},        {kNan, 0},
                        {kInf, 0}, {-kInf, 0}, {tiny, tiny}, {largest, largest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    PriceHistory h;
    h.record("BTCUSDT", kStart_ms, HistoryPoint{10, c.given, c.given, c.given, c.given});
    h.record("ETHUSDT", kStart_ms, HistoryPoint{c.given, 10, 10, 10, 10});  // no point unless its bid is kept
    FullPoints btc{{kStart_ms, HistoryPoint{10, c.kept, c.kept, c.kept, c.kept}}};
    FullPoints eth;
    if (c.kept != 0) eth.emplace_back(kStart_ms, HistoryPoint{c.kept, 10, 10, 10, 10});
    for (bool packed : {false, true}) {
      SCOPED_TRACE(packed ? "packed" : "open");
      expect_same_points(full_points(h, HistoryRange::kHour), btc);
      expect_same_points(full_points(h, HistoryRange::kHour, -1, "ETHUSDT"), eth);
      for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) h.record(symbol, kStart_ms + 60'000, at_bid(1));
      btc.emplace_back(kStart_ms + 60'000, at_bid(1));
      eth.emplace_back(kStart_ms + 60'000, at_bid(1));
    }
  }
}

TEST(PriceHistoryPacking, ATimeBefore1970IsIgnored) {
  PriceHistory h;
  h.record("BTCUSDT", -61'000, at_bid(5));  // would write before the ring's storage (the sanitizer build sees it)
  EXPECT_EQ(points(h, HistoryRange::kHour, -100'000), Points{});
  h.record("BTCUSDT", kStart_ms, at_bid(6));
  EXPECT_EQ(points(h, HistoryRange::kDay), (Points{{kStart_ms, 6}}));
}

// An hour and 25 seconds of one point a second: the oldest block is partly
// overwritten by the newest, which is open. Then a jump forward of `jump` seconds.
TEST(PriceHistoryPacking, JumpsForwardKeepTheRingsSpanAndLeaveTheSkippedBlocksEmpty) {
  for (int64_t jump : {0, 1, 35, 61, 1810, 3540, 3599, 3600, 7200}) {
    SCOPED_TRACE(jump);
    PriceHistory h;
    FullPoints recorded;
    int64_t t = kStart_ms;
    for (int64_t s = 0; s < 3625; ++s) {
      t = kStart_ms + s * 1000;
      const HistoryPoint p = at_bid(1000 + static_cast<float>(s % 600) * 0.01f);
      h.record("BTCUSDT", t, p);
      recorded.emplace_back(t, p);
    }
    if (jump > 0) {
      t += jump * 1000;
      h.record("BTCUSDT", t, at_bid(2000));
      recorded.emplace_back(t, at_bid(2000));
    }
    expect_same_points(full_points(h, HistoryRange::kHour), after(recorded, t - 3'600'000));
  }
}

TEST(PriceHistoryPacking, SinceCutsAnywhereInAClosedOrTheOpenBlock) {
  PriceHistory h;
  FullPoints seconds;
  for (int64_t s = 0; s < 190; ++s) {
    const HistoryPoint p = at_bid(500 + static_cast<float>(s) * 0.01f);
    h.record("BTCUSDT", kStart_ms + s * 1000, p);
    seconds.emplace_back(kStart_ms + s * 1000, p);
  }
  for (int64_t since : {int64_t{-1}, int64_t{0}, kStart_ms - 1, kStart_ms, kStart_ms + 59'000, kStart_ms + 59'999,
                        kStart_ms + 60'000, kStart_ms + 119'500, kStart_ms + 179'000, kStart_ms + 180'000,
                        kStart_ms + 189'000, kStart_ms + 189'001}) {
    SCOPED_TRACE(since);
    expect_same_points(full_points(h, HistoryRange::kHour, since), after(seconds, since));
  }
}

// The rings' meaning without their blocks: every point of the span, as recorded.
class PlainRing {
 public:
  PlainRing(int64_t size, int64_t step_ms) : size_(size), step_ms_(step_ms) {}

  void record(int64_t now_ms, const HistoryPoint& p) {
    const int64_t interval = now_ms / step_ms_;
    if (points_.empty() || std::abs(interval - newest_) >= size_) {
      points_.clear();
      newest_ = interval;
    }
    newest_ = std::max(newest_, interval);
    points_[newest_] = p;
    points_.erase(points_.begin(), points_.lower_bound(newest_ - size_ + 1));
  }

  FullPoints after(int64_t since_ms) const {
    FullPoints out;
    for (const auto& [interval, p] : points_) {
      if (interval * step_ms_ > since_ms && p.bid != 0) out.emplace_back(interval * step_ms_, p);
    }
    return out;
  }

 private:
  int64_t size_;
  int64_t step_ms_;
  int64_t newest_ = 0;
  std::map<int64_t, HistoryPoint> points_;
};

TEST(PriceHistoryPacking, MatchesAPlainRingThroughGapsJumpsAndClockSteps) {
  std::mt19937 random(2026);
  auto between = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
  PriceHistory h;
  PlainRing hour(PriceHistory::kSecondPoints, 1000);
  PlainRing day(PriceHistory::kMinutePoints, 60'000);
  int64_t t = kStart_ms;
  for (int step = 0; step < 30'000; ++step) {
    const int64_t kind = between(0, 99);
    if (kind < 70) {
      t += between(0, 1500);  // the stream's pace
    } else if (kind < 85) {
      t += between(2, 200) * 1000;  // a quiet market or a short outage
    } else if (kind < 90) {
      t += between(200, 3700) * 1000;  // about an hour away
    } else if (kind < 95) {
      t -= between(0, 10'000);  // the clock set back a little
    } else if (kind < 98) {
      t -= between(3500, 3700) * 1000;  // back about an hour
    } else {
      t += (between(0, 1) ? 1 : -1) * between(86'000, 90'000) * 1000;  // about a day either way
    }
    HistoryPoint p = around(43012.5f, random);
    if (between(0, 29) == 0) p.bid = 0;  // an event that leaves its second empty
    h.record("BTCUSDT", t, p);
    hour.record(t, p);
    day.record(t, p);
    if (step % 97 == 0) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " at " << t);
      const int64_t since = between(0, 3) == 0 ? -1 : t - between(0, 90'000'000);
      expect_same_points(full_points(h, HistoryRange::kHour, since), hour.after(since));
      expect_same_points(full_points(h, HistoryRange::kDay, since), day.after(since));
      if (::testing::Test::HasFailure()) return;
    }
  }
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
  inside(state_).price_history.each_point("BTCUSDT", HistoryRange::kHour, 0, [&](int64_t, const HistoryPoint& p) {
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
  inside(state_).price_history.each_order("BTCUSDT", 0, [&](const HistoryOrder& o) { orders.push_back(o); });
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, Side::kSell);
  EXPECT_FLOAT_EQ(orders[0].price, 102.2f);
}

}  // namespace
}  // namespace quolva::testing
