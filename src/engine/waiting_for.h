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
// 12345 to fill", or the halt's sentence while the exchange does not trade the
// symbol and no order is awaited. Prices with thousands separators, percentages to two places at most.
std::string waiting_for(const PairState& p);

// What a Buy NOW (`side` buy) or Sell NOW of pair `p` would do at its current prices,
// as the question the operator confirms ("buynow_text", "sellnow_text" on the
// dashboard): the amount and its share of the free balance, the price with the
// symbol's tick places, and the side the pair waits on after it, e.g. "Buy ETH with
// 100 USDT (10 % of 1,000 USDT) at about 2,319.04? The pair then waits to sell." or
// "Sell 0.05 ETH (50 % of 0.1 ETH) at about 2,319.04? The pair then waits to buy."
// (a sell's quantity cut to the symbol's places, as the order sends it). Says so
// instead, after the symbol, when the order would be refused or dropped (paused, an
// order awaited, no price or balance yet, left out), or, while the exchange does not
// trade the symbol, with the refusal's own sentence (symbol_status.h).
std::string manual_order_text(const PairState& p, Side side);

}  // namespace quolva
