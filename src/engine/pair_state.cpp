#include "engine/pair_state.h"

#include <algorithm>
#include <cctype>

namespace quolva {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Side side_of(const std::string& progress) {
  if (progress == "buy") return Side::kBuy;
  if (progress == "sell") return Side::kSell;
  return Side::kNeither;
}

std::vector<PairState> rebuild_pair_states(const std::vector<PairConfig>& rows, const std::vector<PairState>& old,
                                           const std::string& version) {
  std::vector<PairState> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string base = upper(row.base_asset);
    const std::string quote = upper(row.quote_asset);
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
      p.awaiting_fill = kept->awaiting_fill;
      p.awaited_order_id = kept->awaited_order_id;
      p.awaited_client_id = kept->awaited_client_id;
      p.best_bid = kept->best_bid;
      p.best_ask = kept->best_ask;
      p.profit = kept->profit;
      p.best_profit = kept->best_profit;
      p.info_line = kept->info_line;
      p.error_line = kept->error_line;
      p.excluded = kept->excluded;
    }
    p.base_asset = base;
    p.quote_asset = quote;
    p.last_buy_price = row.last_buy_price;
    p.last_sell_price = row.last_sell_price;
    p.min_profit_pct = row.min_profit_pct;
    p.noise_pct = row.noise_pct;
    p.sell_share_pct = row.sell_share_pct;
    p.buy_share_pct = row.buy_share_pct;
    p.orders_paused = row.paused;
    p.side = side_of(row.side);
    p.version = version;
    pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace quolva
