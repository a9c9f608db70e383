// The one rule by which a market order fills, shared by the local test exchange and
// the simulated account of replays and paper trading: the order meets the best level
// on its side of the book (best ask for a buy, best bid for a sell) and fills there at
// once and whole, after the symbol's LOT_SIZE and NOTIONAL filters and the free
// balance allow it; a fee, taken from what the order receives, may be charged.
// Amounts are fixed-point units (exchange/decimal_units.h). Pure functions: any thread.
#pragma once

#include <cstdint>
#include <limits>

#include "base/result.h"
#include "exchange/client.h"

namespace quolva::exchange {

// A symbol's order filters, in units.
struct LotRules {
  int64_t min_qty = 0;                                      // LOT_SIZE minQty
  int64_t max_qty = std::numeric_limits<int64_t>::max();    // LOT_SIZE maxQty
  int64_t step_size = 1;                                    // LOT_SIZE stepSize; 1 unit when 0 or absent
  int64_t min_notional = 0;                                 // NOTIONAL (or the older MIN_NOTIONAL) minNotional
  bool legacy_min_notional = false;                         // the refusal names MIN_NOTIONAL
};

// The rules of `symbol` read from its filters; a missing filter or value leaves the
// default, which lets that check pass.
LotRules lot_rules(const SymbolInfo& symbol);

// What an order may spend: free balances of the symbol's base and quote assets.
struct Funds {
  int64_t base = 0;
  int64_t quote = 0;
};

// One whole fill. `fee` is in the asset the order receives (base for a buy, quote
// for a sell) and is already left out of what settle() credits.
struct Fill {
  Side side = Side::kBuy;
  int64_t price = 0;     // the level met
  int64_t quantity = 0;  // base amount traded
  int64_t quote = 0;     // price * quantity, cut to units
  int64_t fee = 0;
};

// The fee rate charged as a fraction in units: 0.1 % is 100000.
inline constexpr int64_t kDefaultSimulatedFee = 100000;

// The fill of `quantity` at `price` with fee rate `fee_rate`; no checks.
Fill fill_at(Side side, int64_t price, int64_t quantity, int64_t fee_rate);

// Decides a market order of `quantity` (or, when `quote_quantity` > 0, of as much
// base as that quote amount pays for at the level met, cut down to the step size)
// against `best_price` (0 when the book's side is empty). Refusals carry the
// exchange's own codes and texts:
//   -2010 "Order book is empty on that side."  no level to meet
//   -1013 "Filter failure: LOT_SIZE"            below minQty, above maxQty, off the step
//   -1013 "Filter failure: NOTIONAL"            (or MIN_NOTIONAL) worth less than minNotional
//   -2010 "Account has insufficient balance for requested action."
Result<Fill> decide_market_fill(const LotRules& rules, Side side, int64_t best_price, int64_t quantity,
                                int64_t quote_quantity, const Funds& funds, int64_t fee_rate);

// Moves `funds` by a fill: a buy pays the quote and receives the base less the fee,
// a sell the other way round.
void settle(const Fill& fill, Funds& funds);

}  // namespace quolva::exchange
