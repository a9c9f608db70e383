/*
 * Takes the balance, last price and current bid or ask of a pair's current side and reckons the
 * gain both as a float percentage and as an exact amount. The two are separate: a balance that
 * does not parse leaves only the amount unset.
 */
#include "engine/holdings.h"

namespace quolva {

Holding holding_of(const PairState& p) {
  Holding h;
  h.side = p.side;
  if (p.side == Side::kNeither) return h;
  const bool sell = p.side == Side::kSell;
  h.held = sell ? p.base_free : p.quote_free;
  h.held_asset = sell ? p.base_asset : p.quote_asset;
  h.last_price = sell ? p.last_buy_price : p.last_sell_price;
  h.price = sell ? p.best_bid : p.best_ask;

  if (h.last_price > 0 && h.price > 0) h.profit_pct = p.profit_at(h.price) * 100;

  const std::optional<Decimal> held = Decimal::parse(h.held);
  const std::optional<Decimal> last = Decimal::of_float(h.last_price);
  const std::optional<Decimal> now = Decimal::of_float(h.price);
  if (!held || !last || !now || last->sign() <= 0 || now->sign() <= 0) return h;
  const int places = p.places.quote;
  if (sell) {
    const std::optional<Decimal> gain = subtract(*now, *last);
    if (gain) h.profit = multiply(*held, *gain, places);
  } else {
    const std::optional<Decimal> gain = subtract(*last, *now);
    // With 100 held, a last sell at 50 and an ask of 40, this gives 100 × 10 ÷ 50 = 20.
    if (gain) h.profit = multiply_divide(*held, *gain, *last, places);
  }
  return h;
}

}  // namespace quolva
