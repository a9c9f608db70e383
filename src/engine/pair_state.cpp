#include "engine/pair_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/decimal.h"
#include "base/number_text.h"

namespace quolva {

void PairState::take_settings(const PairConfig& row) {
  last_buy_price = row.last_buy_price;
  last_sell_price = row.last_sell_price;
  min_profit_pct = row.min_profit_pct;
  noise_pct = row.noise_pct;
  sell_share_pct = row.sell_share_pct;
  buy_share_pct = row.buy_share_pct;
  side = parse_side(row.side).value_or(Side::kNeither);
}

void PairState::update_order_sizes() {
  sell_quantity = parse_float64_or_zero(base_free) * (sell_share_pct / 100.0);
  buy_amount = parse_float64_or_zero(quote_free) * (buy_share_pct / 100.0);
}

namespace {

// "~" and `balance` at `price` (times it, or divided by it) with `places` decimals and
// `asset`; "—" when either is unknown.
std::string worth_text(const std::string& balance, float price, bool times, int places, const std::string& asset) {
  const std::optional<Decimal> amount = Decimal::parse(balance);
  const std::optional<Decimal> at = Decimal::of_float(price);
  if (!amount || !at || at->sign() <= 0) return "—";
  const std::optional<Decimal> worth = times ? multiply(*amount, *at, places) : divide(*amount, *at, places);
  return worth ? "~" + worth->text() + " " + asset : "—";
}

}  // namespace

std::string PairState::base_worth_text() const {
  return worth_text(base_free, best_bid, true, places.quote, quote_asset);
}

std::string PairState::quote_worth_text() const {
  return worth_text(quote_free, best_ask, false, places.base, base_asset);
}

float PairState::profit_at(float price) const {
  switch (side) {
    case Side::kSell: return (price - last_buy_price) / last_buy_price;
    case Side::kBuy: return 1 - price / last_sell_price;
    case Side::kNeither: break;
  }
  return 0;
}

namespace {

// The float nearest `estimate` that is the last one (walking towards `outwards`) for
// which `holds` is true. `holds` must be monotone in the price, as the profit is; the
// estimate from the inverted formula is within a few steps of the answer.
template <typename Holds>
float last_price_holding(float estimate, float outwards, Holds holds) {
  constexpr int kMostSteps = 64;
  const float inwards = -outwards;
  float x = estimate;
  for (int n = 0; n < kMostSteps && !holds(x); ++n) x = std::nextafter(x, inwards);
  for (int n = 0; n < kMostSteps && holds(std::nextafter(x, outwards)); ++n) x = std::nextafter(x, outwards);
  return holds(x) && x > 0 ? x : 0;
}

}  // namespace

// The sell side's profit rises with the bid, the buy side's falls with the ask.
float PairState::band_edge_price() const {
  const float band = noise_band_pct();
  auto past_band = [&](float price) { return profit_at(price) * 100 <= band; };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (side == Side::kSell && last_buy_price > 0) {
    return last_price_holding(last_buy_price * (1 + band / 100), kInf, past_band);
  }
  if (side == Side::kBuy && last_sell_price > 0) {
    return last_price_holding(last_sell_price * (1 - band / 100), -kInf, past_band);
  }
  return 0;
}

float PairState::least_profit_price() const {
  auto enough = [&](float price) { return !(min_profit_pct > profit_at(price) * 100); };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (side == Side::kSell && last_buy_price > 0) {
    return last_price_holding(last_buy_price * (1 + min_profit_pct / 100), -kInf, enough);
  }
  if (side == Side::kBuy && last_sell_price > 0) {
    return last_price_holding(last_sell_price * (1 - min_profit_pct / 100), kInf, enough);
  }
  return 0;
}

std::vector<PairState> rebuild_pair_states(const std::vector<PairConfig>& rows, const std::vector<PairState>& old,
                                           const std::string& version) {
  std::vector<PairState> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string base = row.upper_base_asset();
    const std::string quote = row.upper_quote_asset();
    auto kept = std::find_if(old.begin(), old.end(),
                             [&](const PairState& p) { return p.base_asset == base && p.quote_asset == quote; });
    PairState p;
    if (kept != old.end()) {
      // The trading state and the dashboard's info and error lines carry over; the
      // order-progress line and everything the exchange refills start afresh.
      p.secured_profit_pct = kept->secured_profit_pct;
      p.activity_count = kept->activity_count;
      p.beyond_extreme_run = kept->beyond_extreme_run;
      p.past_band_count = kept->past_band_count;
      p.extreme_price = kept->extreme_price;
      p.order_size_ok = kept->order_size_ok;
      p.order = kept->order;
      p.best_bid = kept->best_bid;
      p.best_ask = kept->best_ask;
      p.profit = kept->profit;
      p.best_profit = kept->best_profit;
      p.info_line = kept->info_line;
      p.error_line = kept->error_line;
      p.error_text = kept->error_text;
      p.market_data = kept->market_data;  // decided again by the market rules; kept to tell a change
      p.exchange_status = kept->exchange_status;  // the same
    }
    p.base_asset = base;
    p.quote_asset = quote;
    p.orders_paused = row.paused;
    p.take_settings(row);
    p.version = version;
    pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace quolva
