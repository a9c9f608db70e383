#include "engine/waiting_for.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/number_text.h"

namespace quolva {

namespace {

// Events at or past the band before an order is considered, as the side decision counts.
constexpr int kEventsPastBand = 3;
// Events in a row beyond the extreme before it moves.
constexpr int kEventsBeyondExtreme = 3;

// "43,012.5": the shortest float text with its whole digits grouped by three.
std::string price_text(float price) {
  std::string text = float_text(price);
  if (text.find('e') != std::string::npos) return text;
  const size_t digits_from = text[0] == '-' ? 1 : 0;
  size_t whole_end = text.find('.');
  if (whole_end == std::string::npos) whole_end = text.size();
  for (size_t at = whole_end; at > digits_from + 3; at -= 3) text.insert(at - 3, ",");
  return text;
}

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
  if (p.excluded) return "Not traded: its events are ignored";
  if (p.awaiting_fill) {
    if (p.awaited_order_id != 0) return "Waiting for order " + std::to_string(p.awaited_order_id) + " to fill";
    return "Waiting for the exchange to confirm order " + p.awaited_client_id;
  }
  if (p.orders_paused) return "Paused";
  if (!p.order_size_ok) return "Orders refused: the balance is below the least order value";
  // A manual buy is served first; a sell asked for with it finds the buy awaited.
  if (p.buy_now) return "Buying at the next event, as asked";
  if (p.sell_now) return "Selling at the next event, as asked";
  if (p.best_bid == 0 || p.best_ask == 0) return "Waiting for the first prices";
  if (p.side == Side::kNeither) return "Taking the sell side at the next event";
  return side_decision_text(p);
}

}  // namespace quolva
