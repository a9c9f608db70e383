/*
 * Fills a market order in full at one best price or refuses it; there is no partial fill. The
 * symbol's filters first become integer limits, the order is then checked against those limits and
 * the funds, and an accepted Fill is finally applied to the balances. Deciding leaves the funds
 * unchanged, so a Fill must be settled before the next order is decided on the same funds.
 */
#include "exchange/market_fill.h"

#include "exchange/decimal_units.h"

namespace quolva::exchange {

namespace {

Error refusal(int code, std::string text) {
  Error error;
  error.code = code;
  error.text = std::move(text);
  error.http_status = 400;
  return error;
}

// Integer division drops the remainder: 1237 with step 100 gives 1200. The step must not be zero.
int64_t round_down(int64_t value, int64_t step) { return value / step * step; }

// A value that does not parse leaves `into` at its earlier value.
void read_units(const SymbolFilter& filter, const char* key, int64_t& into) {
  if (auto units = parse_units(filter.get(key))) into = *units;
}

}  // namespace

LotRules lot_rules(const SymbolInfo& symbol) {
  LotRules rules;
  bool have_lot = false, have_notional = false;
  for (const SymbolFilter& filter : symbol.filters) {
    // The first filter of each kind wins; later duplicates are ignored.
    if (filter.filter_type == kLotSizeFilter && !have_lot) {
      have_lot = true;
      read_units(filter, "minQty", rules.min_qty);
      read_units(filter, "maxQty", rules.max_qty);
      read_units(filter, "stepSize", rules.step_size);
      // Keeps the division and the remainder by the step defined; a step of 1 lets every whole
      // unit through.
      if (rules.step_size <= 0) rules.step_size = 1;
      if (rules.max_qty <= 0) rules.max_qty = std::numeric_limits<int64_t>::max();
    } else if ((filter.filter_type == kNotionalFilter || filter.filter_type == kMinNotionalFilter) && !have_notional) {
      have_notional = true;
      read_units(filter, "minNotional", rules.min_notional);
      rules.legacy_min_notional = filter.filter_type == kMinNotionalFilter;
    }
  }
  return rules;
}

Fill fill_at(Side side, int64_t price, int64_t quantity, int64_t fee_rate) {
  Fill fill{side, price, quantity, multiply_units(price, quantity), 0};
  // The fee comes out of what the side receives: base for a buyer, quote for a seller.
  fill.fee = multiply_units(side == Side::kBuy ? fill.quantity : fill.quote, fee_rate);
  return fill;
}

Result<Fill> decide_market_fill(const LotRules& rules, Side side, int64_t best_price, int64_t quantity,
                                int64_t quote_quantity, const Funds& funds, int64_t fee_rate) {
  if (best_price <= 0) return refusal(-2010, "Order book is empty on that side.");
  // A quote amount trades as much base as it pays for at the level met, cut down to
  // the step so the fill never spends more than asked.
  if (quote_quantity > 0) quantity = round_down(divide_units(quote_quantity, best_price), rules.step_size);
  if (quantity < rules.min_qty || quantity > rules.max_qty || quantity % rules.step_size != 0)
    return refusal(-1013, "Filter failure: LOT_SIZE");
  if (multiply_units(best_price, quantity) < rules.min_notional)
    return refusal(-1013, rules.legacy_min_notional ? "Filter failure: MIN_NOTIONAL" : "Filter failure: NOTIONAL");
  Fill fill = fill_at(side, best_price, quantity, fee_rate);
  // The fee needs no extra balance here, as it is taken from the proceeds.
  if (side == Side::kBuy ? funds.quote < fill.quote : funds.base < fill.quantity)
    return refusal(-2010, "Account has insufficient balance for requested action.");
  return fill;
}

// Checks no balance itself, so it relies on decide_market_fill having accepted the fill against
// these funds.
void settle(const Fill& fill, Funds& funds) {
  if (fill.side == Side::kBuy) {
    funds.quote -= fill.quote;
    funds.base += fill.quantity - fill.fee;
  } else {
    funds.base -= fill.quantity;
    funds.quote += fill.quote - fill.fee;
  }
}

}  // namespace quolva::exchange
