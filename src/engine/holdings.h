// What each pair holds and what trading it back now would gain: the dashboard's
// holdings panel ("holdings" in the dashboard record). Pure functions of a pair's
// state: any thread that may read it.
#pragma once

#include <optional>
#include <string>

#include "base/decimal.h"
#include "engine/pair_state.h"

namespace quolva {

struct Holding {
  Side side = Side::kNeither;
  // The free balance of the asset the side holds, as the exchange wrote it: the base
  // on the sell side, the quote on the buy side. Empty on neither side or while the
  // balance is not known.
  std::string held;
  std::string held_asset;
  float last_price = 0;  // the last buy (sell side) or the last sell (buy side); 0 none yet
  float price = 0;       // what trading it back would get now: the bid (sell side) or the ask (buy side)
  // In the quote asset, with its places: the sell side's held × (bid − last buy), the
  // buy side's held × (last sell − ask) ÷ last sell, i.e. the quote the base bought
  // back now at the ask is worth more than at the last sell. None while a price or
  // the balance is not known, or past the range.
  std::optional<Decimal> profit;
  // The profit at `price`, percent, as the trading step reckons it (PairState::profit_at):
  // worked out afresh, since the pair's own profit is that of its last event, which may
  // have been on its other side. 0 while a price is not known.
  float profit_pct = 0;
};

Holding holding_of(const PairState& p);

}  // namespace quolva
