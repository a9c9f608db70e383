// The sentence that tells the operator what a pair waits for: read off the same state
// and the same rules the trading step acts on at the pair's next depth events, so the
// dashboard cannot promise what the step would not do.
#pragma once

#include <string>

#include "engine/pair_state.h"

namespace quolva {

// What pair `p` waits for ("waiting_for" on the dashboard), e.g. "Selling when the bid
// falls back to 43,012.5 (3 events below the band); profit now 2.9 %, best 3.4 %",
// "Waiting for the profit to reach 2.5 % (now 0.8 %)", "Paused", "Waiting for order
// 12345 to fill". Prices with thousands separators, percentages to two places at most.
std::string waiting_for(const PairState& p);

// What a Buy NOW (`side` buy) or Sell NOW of pair `p` would do at its current prices,
// for the operator to confirm ("buynow_text", "sellnow_text" on the dashboard): the
// pair, the side, the amount and the price, and the side the pair is on after it,
// e.g. "BTCUSDT: buy 0.0116 BTC for about 500 USDT at the ask of 43,101 USDT; the pair
// then holds BTC, on the sell side". Says so instead when the order would be
// refused or dropped (paused, an order awaited, no price yet, left out).
std::string manual_order_text(const PairState& p, Side side);

}  // namespace quolva
