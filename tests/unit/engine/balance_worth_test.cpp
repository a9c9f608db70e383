// What the dashboard shows each free balance to be worth in the pair's other asset:
// exact decimals with that asset's places, at the price the dashboard shows, and a
// dash where the balance or the price is not known yet.
#include <gtest/gtest.h>

#include "engine/pair_state.h"

namespace quolva {
namespace {

TEST(BalanceWorth, EachBalanceIsValuedExactlyWithTheOtherAssetsPlaces) {
  struct Case {
    const char* what;
    const char *base_free, *quote_free;
    float bid, ask;
    exchange::AmountPlaces places;
    const char *base_worth, *quote_worth;
  };
  const Case cases[] = {
      {"both known", "2.00000000", "1000.00000000", 2000, 2001.25f, {}, "~4000.00000000 USDT", "~0.49968770 BTC"},
      {"a small quote balance in bitcoin", "0", "1510", 41000, 41000.5f, {}, "~0.00000000 USDT", "~0.03682882 BTC"},
      {"the shown price, not its binary float",
       "3",
       "0.3",
       0.1f,
       0.1f,
       {8, 2, 8, 8, 8},
       "~0.30 USDT",
       "~3.00000000 BTC"},
      {"no prices yet", "0.5", "1000", 0, 0, {}, "—", "—"},
      {"no balances yet", "", "", 41000, 41001, {}, "—", "—"},
      {"a worth past the range", "90000000000", "1", 98765, 98766, {}, "—", "~0.00001012 BTC"},
  };
  for (const Case& c : cases) {
    PairState p;
    p.base_asset = "BTC";
    p.quote_asset = "USDT";
    p.base_free = c.base_free;
    p.quote_free = c.quote_free;
    p.best_bid = c.bid;
    p.best_ask = c.ask;
    p.places = c.places;
    EXPECT_EQ(p.base_worth_text(), c.base_worth) << c.what;
    EXPECT_EQ(p.quote_worth_text(), c.quote_worth) << c.what;
  }
}

}  // namespace
}  // namespace quolva
