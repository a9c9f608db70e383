#include "engine/trader.h"

#include <string>

#include "base/files.h"
#include "base/number_text.h"
#include "base/version.h"

namespace quolva {

Trader::Trader(TradingState& state, exchange::Client& client, std::string run_marker_path)
    : state_(state), client_(client), log_(state.log()), run_marker_path_(std::move(run_marker_path)) {}

exchange::Subscriptions Trader::begin_pass(std::vector<PairConfig> rows) {
  state_.profit_rows.clear();
  state_.pairs_in_force = rows;
  state_.pairs = rebuild_pair_states(rows, state_.pairs, kVersion);
  state_.stored_pairs = std::move(rows);
  apply_market_rules();
  if (auto refreshed = refresh_balances(); !refreshed.ok()) {
    log_.diagf("Getbalances error :%d\n", refreshed.error().code);
  }

  exchange::Subscriptions subscriptions;
  for (const auto& p : state_.pairs) {
    state_.profit_rows.push_back(ProfitRow{p.symbol(), p.profit, p.orders_paused});
    subscriptions[p.symbol()] = "5";
  }
  return subscriptions;
}

// The side decision for pair i: follow the extreme, wait inside the noise band, and
// order on the third event at or past it while the profit still reaches the least
// profit. On the sell side the price is the best bid, on the buy side the best ask.
// All of it in 32-bit floats, as the thresholds were chosen.
void Trader::side_decision(int i, bool sell, float price) {
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  if (price == 0) {
    log_.diag(sell ? "Value is ZERO (SELL)!!!" : "Value is ZERO (BUY)!!!");
    return;
  }
  const char* mark = state_.run_mode_mark().c_str();
  if (sell) {
    if (p.last_buy_price == 0) p.last_buy_price = price;
    p.profit = (price - p.last_buy_price) / p.last_buy_price;
    log_.diagf("%s\tSELL, peak: %f, val: %f, val last buy: %f, profit: %f %lld\n", mark, p.extreme_price, price,
               p.last_buy_price, p.profit, static_cast<long long>(p.activity_count));
  } else {
    if (p.last_sell_price == 0) p.last_sell_price = price;
    if (p.extreme_price == 0) p.extreme_price = price;
    p.profit = 1 - price / p.last_sell_price;
    log_.diagf("%s\tBUY, peak: %f, val: %f, val last sell: %f, profit: %f %lld\n", mark, p.extreme_price, price,
               p.last_sell_price, p.profit, static_cast<long long>(p.activity_count));
  }
  ++p.activity_count;
  log_.diagf("balance1: %s, AmountSELL(%d%%): %f -- balance2: %s, amountBUY(%d%%): %f\n", p.base_free.c_str(),
             p.sell_share_pct, p.sell_quantity, p.quote_free.c_str(), p.buy_share_pct, p.buy_amount);

  // The extreme moves only on the third event in a row beyond it.
  const bool beyond = sell ? price > p.extreme_price : p.extreme_price > price;
  if (beyond) {
    if (++p.beyond_extreme_run > 2) {
      p.beyond_extreme_run = 0;
      p.extreme_price = price;
      if (p.profit > p.best_profit) p.best_profit = p.profit;
      log_.diag("peak =", p.extreme_price);
    }
  } else {
    p.beyond_extreme_run = 0;
  }
  const bool fallen_back = sell ? p.extreme_price > price : price > p.extreme_price;
  if (!fallen_back) return;

  const float band = p.best_profit * 100 - p.noise_pct;  // best profit less the noise, percent
  const float profit_pct = p.profit * 100;
  if (profit_pct > band) {
    log_.diag("Wait noise\t:%", profit_pct, ">", band);
    if (band >= p.min_profit_pct) p.secured_profit_pct = band;
    p.past_band_count = 0;
    return;
  }
  ++p.past_band_count;
  log_.diag("peak_count :", p.past_band_count);
  if (p.past_band_count < 3) return;
  p.past_band_count = 0;
  if (p.min_profit_pct > profit_pct) {
    log_.diag(sell ? "Sell profit is low :%" : "Buy profit is low :%", profit_pct);
    return;
  }
  if (sell) {
    place_sell(i, price, p.profit);
  } else {
    place_buy(i, price, p.profit);
  }
}

// The order wait: once the awaited order is no longer open the pair flips side and
// the pair list on disk records the new side.
void Trader::order_wait(int i, const std::string& symbol) {
  {
    PairState& p = state_.pairs[static_cast<size_t>(i)];
    const std::string text = format("ORDER :%lld WAITING ++ %lld", static_cast<long long>(p.awaited_order_id),
                                    static_cast<long long>(p.activity_count));
    ++p.activity_count;
    state_.set_pair_line(i, LineLevel::kOrderProgress, text);
    log_.diag(text);
  }

  auto open = state_.mutex.run_unlocked([&] { return client_.open_orders(symbol); });
  if (!state_.pair_still_at(i, symbol)) return;
  PairState& p = state_.pairs[static_cast<size_t>(i)];

  if (!open.ok()) {
    const std::string& err = open.error().text;
    log_.diag("Order Check:", err);
    log_.error(join("Order Check:", err));
    state_.set_pair_line(i, LineLevel::kError, "Order Check:" + err);
    return;
  }
  for (const auto& order : open.value()) {
    if (order.symbol == symbol && order.order_id == p.awaited_order_id) {
      log_.diag(symbol, "Open Order still exist:", p.awaited_order_id);
      return;
    }
  }

  // Gone from the open orders: filled (a cancelled or expired order counts the same).
  p.awaiting_fill = false;
  p.extreme_price = 0;
  p.secured_profit_pct = 0;
  p.best_profit = 0;
  PairConfig* row = state_.own_row(i, symbol);
  if (p.side == Side::kSell) {
    p.side = Side::kBuy;
    if (row != nullptr) {
      p.last_sell_price = row->last_sell_price;
      row->side = "buy";
    }
  } else {
    p.side = Side::kSell;
    if (row != nullptr) {
      p.last_buy_price = row->last_buy_price;
      row->side = "sell";
    }
  }
  const std::string filled = format("OrderID : %lld FILLED", static_cast<long long>(p.awaited_order_id));
  state_.set_pair_line(i, LineLevel::kOrderProgress, filled);
  log_.order(filled);
  // A row that now holds another pair (the list was replaced meanwhile) is left to
  // the list's new owner; the file is written for our own row only.
  if (row != nullptr) state_.save_pair_list();
  ++state_.change_count;
  (void)refresh_balances();  // a failure keeps the old balances; the next refresh retries
  if (state_.pair_still_at(i, symbol)) state_.pairs[static_cast<size_t>(i)].awaited_order_id = 0;
}

void Trader::periodic_actions() {
  const int64_t count = state_.counted_events;
  if (count % 60 == 0) {
    if (auto refreshed = refresh_balances(); !refreshed.ok()) {
      log_.diagf("Getbalances error :%d\n", refreshed.error().code);
    }
  }
  if (count % 3600 == 0) {
    const Status synced = state_.mutex.run_unlocked([&] { return client_.sync_server_time(); });
    // Signed requests fail with a stale offset; the next synchronisation retries.
    if (!synced.ok()) log_.diag("Server time synchronisation failed:", synced.error().text);
    log_.diag("**** Server time synchronized *****");
  }
  if (count % 18000 == 0) {
    state_.mutex.run_unlocked([&] { log_.trim_files(); });
  }
  ++state_.counted_events;
}

void Trader::on_depth_event(const exchange::DepthEvent& event) {
  if (!run_marker_written_.exchange(true)) {
    // An error is of no consequence here: the launcher just sees no marker.
    (void)write_empty_file(run_marker_path_, 0644);
  }

  const std::string& symbol = event.symbol;
  const int i = state_.find_pair(symbol);
  if (i < 0) {
    log_.diagf("Symbol %s not found!\n", symbol.c_str());
    log_.error(format("Symbol %s not found!\n", symbol.c_str()));
    return;
  }
  const size_t at = static_cast<size_t>(i);
  if (state_.pairs[at].excluded || event.asks.empty()) return;

  const auto ask = parse_float32(event.asks.front().price);
  if (!ask) {
    log_.diag("convert1 err!");
    log_.error("convert1 err!");
    return;
  }
  state_.pairs[at].best_ask = *ask;
  if (event.bids.empty()) return;
  const auto bid = parse_float32(event.bids.front().price);
  if (!bid) {
    log_.diag("convert2 err!");
    log_.error("convert2 err!");
    return;
  }
  state_.pairs[at].best_bid = *bid;
  log_.diag(std::string(98, '+'));
  log_.diagf("@%d\t\t%s\tbest ask: %f\tbest bid: %f\n", i, symbol.c_str(), *ask, *bid);

  periodic_actions();
  if (!state_.pair_still_at(i, symbol)) return;
  if (state_.counted_events % 30 == 0) {
    const bool size_ok = check_order_size(i, *ask, *bid);
    state_.pairs[at].order_size_ok = size_ok;
    if (!size_ok) log_.diag("\033[41m\n****************Your amount is not enough to ORDER!*************\n\033[0m");
  }
  if (state_.pairs[at].orders_paused) log_.diag("**** ORDER DISABLED *****");

  // Manual requests: dropped while an order is awaited.
  if (state_.pairs[at].buy_now) {
    state_.pairs[at].buy_now = false;
    if (!state_.pairs[at].awaiting_fill) {
      place_buy(i, *ask, state_.pairs[at].profit);
      if (!state_.pair_still_at(i, symbol)) return;
    }
  }
  if (state_.pairs[at].sell_now) {
    state_.pairs[at].sell_now = false;
    if (!state_.pairs[at].awaiting_fill) {
      place_sell(i, *bid, state_.pairs[at].profit);
      if (!state_.pair_still_at(i, symbol)) return;
    }
  }

  const PairState& p = state_.pairs[at];
  if (!p.awaiting_fill && p.side == Side::kSell) {
    side_decision(i, /*sell=*/true, *bid);
  } else if (!p.awaiting_fill && p.side == Side::kBuy) {
    side_decision(i, /*sell=*/false, *ask);
  } else {
    order_wait(i, symbol);
  }
}

}  // namespace quolva
