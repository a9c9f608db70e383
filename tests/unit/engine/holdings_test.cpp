// What the dashboard's holdings panel shows of a pair: the balance its side holds, its
// last buy or sell price, the price it would trade back at now, and the profit that
// would make, exact in the quote asset; nothing where a figure is not known yet.
#include "engine/holdings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quolva {
namespace {

TEST(Holdings, TheHeldBalanceIsValuedAtThePriceItWouldTradeBackAt) {
  struct Case {
    const char* what;
    Side side;
    const char *base_free, *quote_free;
    float last_buy, last_sell, bid, ask;
    int quote_places;
    const char* held;
    const char* asset;
    float last, price;
    const char* profit;  // nullptr: not known
    double pct;          // the profit at the price, percent
  };
  const Case cases[] = {
      {"sell side, a gain", Side::kSell, "0.50000000", "1000.00000000", 43000, 0, 43100.5f, 43101, 8, "0.50000000",
       "BTC", 43000, 43100.5f, "50.25000000", 100.5 / 430},
      {"sell side, a loss in cents", Side::kSell, "2", "0", 100, 0, 99.5f, 99.6f, 2, "2", "BTC", 100, 99.5f, "-1.00", -0.5},
      // Bought back now at the ask, the quote held buys more of the base than at the
      // last sell: that much more base, valued at the ask.
      {"buy side, a gain", Side::kBuy, "2", "1000.00000000", 0, 2300, 2000, 2001.25f, 8, "1000.00000000", "USDT",
       2300, 2001.25f, "129.89130435", 29875.0 / 2300},
      {"buy side, the ask above the last sell", Side::kBuy, "0", "100", 0, 50, 59, 60, 2, "100", "USDT", 50, 60,
       "-20.00", -20},
      {"the shown prices, not their binary floats", Side::kSell, "3", "0", 0.1f, 0, 0.3f, 0.31f, 2, "3", "BTC",
       0.1f, 0.3f, "0.60", 200},
      {"no price yet", Side::kSell, "0.5", "1000", 43000, 0, 0, 0, 8, "0.5", "BTC", 43000, 0, nullptr, 0},
      {"no last price yet", Side::kBuy, "0.5", "1000", 0, 0, 43000, 43001, 8, "1000", "USDT", 0, 43001, nullptr, 0},
      {"no balance yet", Side::kSell, "", "", 43000, 0, 43100, 43101, 8, "", "BTC", 43000, 43100, nullptr, 100.0 / 430},
      {"past the range", Side::kSell, "90000000000", "0", 1, 0, 98766, 98767, 8, "90000000000", "BTC", 1, 98766,
       nullptr, 9876500},
      {"on neither side nothing is held", Side::kNeither, "0.5", "1000", 43000, 2300, 43100, 43101, 8, "", "", 0, 0,
       nullptr, 0},
  };
  for (const Case& c : cases) {
    PairState p;
    p.base_asset = "BTC";
    p.quote_asset = "USDT";
    p.side = c.side;
    p.base_free = c.base_free;
    p.quote_free = c.quote_free;
    p.last_buy_price = c.last_buy;
    p.last_sell_price = c.last_sell;
    p.best_bid = c.bid;
    p.best_ask = c.ask;
    p.places.quote = static_cast<int8_t>(c.quote_places);
    p.profit = 0.0125f;  // of the last event, perhaps on the other side: not what is shown
    const Holding h = holding_of(p);
    EXPECT_EQ(h.side, c.side) << c.what;
    EXPECT_EQ(h.held, c.held) << c.what;
    EXPECT_EQ(h.held_asset, c.asset) << c.what;
    EXPECT_EQ(h.last_price, c.last) << c.what;
    EXPECT_EQ(h.price, c.price) << c.what;
    EXPECT_EQ(h.profit ? h.profit->text() : "none", c.profit ? c.profit : "none") << c.what;
    EXPECT_NEAR(h.profit_pct, c.pct, std::abs(c.pct) * 1e-6) << c.what;
  }
}

}  // namespace
}  // namespace quolva
