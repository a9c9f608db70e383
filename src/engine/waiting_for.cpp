#include "engine/waiting_for.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/decimal.h"
#include "base/number_text.h"
#include "engine/symbol_status.h"

namespace quolva {

namespace {

// Events at or past the band before an order is considered, as the side decision counts.
constexpr int kEventsPastBand = 3;
// Events in a row beyond the extreme before it moves.
constexpr int kEventsBeyondExtreme = 3;

// "43,012.5": the shortest float text with its whole digits grouped by three.
std::string price_text(float price) { return grouped_decimal_text(float_text(price), false); }

// A price with the symbol's tick places, grouped: "2,319.04".
std::string tick_price_text(float price, int places) {
  const std::optional<Decimal> exact = Decimal::of_float(price);
  const std::optional<Decimal> at_tick = exact ? exact->rounded(places) : std::nullopt;
  return at_tick ? grouped_decimal_text(at_tick->text(), false) : price_text(price);
}

// An amount as the confirmation shows it: exact, grouped, without trailing zeros.
std::string amount_text(const Decimal& amount) { return grouped_decimal_text(amount.text(), true); }

// "2.9", "0.25", "3": a percentage to two places, without trailing zeros.
std::string pct_text(float pct) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(pct));
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

// "3 events to set the peak", "1 more event below the band".
std::string events_text(int count, bool more, const char* what) {
  return std::to_string(count) + (more ? " more" : "") + (count == 1 ? " event " : " events ") + what;
}

// How many more events at or past the band the next order needs.
std::string past_band_text(const PairState& p, const char* where) {
  return events_text(kEventsPastBand - p.past_band_count, p.past_band_count > 0, where);
}

std::string side_decision_text(const PairState& p) {
  const bool sell = p.side == Side::kSell;
  const float profit_pct = p.profit * 100;
  if (sell && p.extreme_price == 0) {
    // The extreme starts at the third event in a row above nothing.
    return "Waiting for " + events_text(kEventsBeyondExtreme - p.beyond_extreme_run, p.beyond_extreme_run > 0, "to set the peak");
  }
  const float band = p.noise_band_pct();
  if (p.min_profit_pct > band) {
    // No price is both past the band and at the least profit: the best profit must
    // first rise by the shortfall, at a move of the extreme.
    return "Waiting for the profit to reach " + pct_text(p.min_profit_pct + p.noise_pct) + " % (now " +
           pct_text(profit_pct) + " %)";
  }
  // An event counts only once the price has fallen back from the extreme.
  float trigger = p.band_edge_price();
  if (sell) {
    trigger = std::min(trigger, std::nextafter(p.extreme_price, 0.0f));
  } else {
    trigger = std::max(trigger, std::nextafter(p.extreme_price, std::numeric_limits<float>::infinity()));
  }
  const char* verb = sell ? "Selling when the bid " : "Buying when the ask ";
  const char* where = sell ? "below the band" : "above the band";
  if (p.min_profit_pct > profit_pct) {
    // Past the band already but short of the least profit: the third event must
    // come back between the two prices.
    const float least = p.least_profit_price();
    const float low = sell ? least : trigger;
    const float high = sell ? trigger : least;
    return verb + std::string("is back between ") + price_text(low) + " and " + price_text(high) + " (" +
           past_band_text(p, where) + "); profit now " + pct_text(profit_pct) + " %, least " +
           pct_text(p.min_profit_pct) + " %";
  }
  return verb + std::string(sell ? "falls back to " : "rises back to ") + price_text(trigger) + " (" +
         past_band_text(p, where) + "); profit now " + pct_text(profit_pct) + " %, best " +
         pct_text(p.best_profit * 100) + " %";
}

}  // namespace

std::string waiting_for(const PairState& p) {
  if (p.left_out()) return left_out_text(p.symbol(), p.market_data);
  if (p.halted() && !p.order.awaited()) return halted_text(p.symbol(), p.exchange_status);
  if (p.order.awaited()) {
    if (p.order.order_id() != 0) return "Waiting for order " + std::to_string(p.order.order_id()) + " to fill";
    return "Waiting for the exchange to confirm order " + p.order.client_id();
  }
  if (p.orders_paused) return "Paused";
  if (!p.order_size_ok) return "Orders refused: the balance is below the least order value";
  // A manual buy is served first; a sell asked for with it finds the buy awaited.
  if (p.buy_now) return "Buying at the next event, as asked";
  if (p.sell_now) return "Selling at the next event, as asked";
  if (p.best_bid == 0 || p.best_ask == 0) return "Waiting for the first prices";
  if (p.side == Side::kNeither) return "Not traded: its row names no side";
  return side_decision_text(p);
}

std::string manual_order_text(const PairState& p, Side side) {
  const bool buy = side == Side::kBuy;
  const std::string name = p.symbol() + ": ";
  const std::string verb(side_text(side));
  if (p.left_out()) return name + left_out_text(p.symbol(), p.market_data);
  // The sentence names the symbol itself.
  if (p.halted()) return halted_text(p.symbol(), p.exchange_status);
  if (p.order.awaited()) return name + "an order is awaited; a " + verb + " asked for now is dropped";
  if (p.orders_paused) return name + "orders are paused; a " + verb + " is refused";
  const float price = buy ? p.best_ask : p.best_bid;
  if (price == 0) return name + verb + " at the next prices (none yet)";
  const std::optional<Decimal> free = Decimal::parse(buy ? p.quote_free : p.base_free);
  const int32_t share_pct = buy ? p.buy_share_pct : p.sell_share_pct;
  const std::optional<Decimal> share =
      free ? multiply_divide(*free, Decimal::whole(share_pct), Decimal::whole(100), free->places()) : std::nullopt;
  if (!share) return name + verb + " at the next event (the balance is not known yet)";
  const std::string& asset = buy ? p.quote_asset : p.base_asset;
  const std::string of_balance =
      " (" + std::to_string(share_pct) + " % of " + amount_text(*free) + " " + asset + ") at about " +
      tick_price_text(price, p.places.price) + "? The pair then waits to " + (buy ? "sell." : "buy.");
  if (buy) return "Buy " + p.base_asset + " with " + amount_text(*share) + " " + asset + of_balance;
  // A sell sends its quantity cut to the symbol's places (Trader::announce_order).
  const std::string quantity = cut_to_decimals(p.sell_quantity, p.qty_decimals);
  const std::optional<Decimal> exact = Decimal::parse(quantity);
  return "Sell " + (exact ? amount_text(*exact) : quantity) + " " + asset + of_balance;
}

}  // namespace quolva
