#include "engine/trader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/logs.h"
#include "app/state.h"
#include "engine/market_rules.h"
#include "engine/numbers.h"
#include "engine/orders.h"
#include "engine/pair_lookup.h"

namespace quolva {

int64_t counted_events = 0;
std::atomic<bool> run_marker_written{false};

namespace {

void write_run_marker() {
  int fd = ::open(kRunMarkerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);  // an error is of no consequence: the launcher just sees no marker
}

// The side decision for pair i: follow the extreme, wait inside the noise band, and
// order on the third event at or past it while the profit still reaches KAR.
// On the sell side the price is the best bid, on the buy side the best ask.
void side_decision(std::unique_lock<std::mutex>& lock, int i, bool sell, float price) {
  PairState& v = pairs[i];
  if (price == 0) {
    LOG_DIAG(sell ? "Value is ZERO (SELL)!!!" : "Value is ZERO (BUY)!!!");
    return;
  }
  if (sell) {
    if (v.last_buy_price == 0) v.last_buy_price = price;
    v.profit = (price - v.last_buy_price) / v.last_buy_price;
    LOG_DIAGF("%s\tSELL, peak: %f, val: %f, val last buy: %f, profit: %f %lld\n", run_mode_mark.c_str(),
              v.extreme_price, price, v.last_buy_price, v.profit, static_cast<long long>(v.activity_count));
  } else {
    if (v.last_sell_price == 0) v.last_sell_price = price;
    if (v.extreme_price == 0) v.extreme_price = price;
    v.profit = 1 - price / v.last_sell_price;
    LOG_DIAGF("%s\tBUY, peak: %f, val: %f, val last sell: %f, profit: %f %lld\n", run_mode_mark.c_str(),
              v.extreme_price, price, v.last_sell_price, v.profit, static_cast<long long>(v.activity_count));
  }
  ++v.activity_count;
  LOG_DIAGF("balance1: %s, AmountSELL(%d%%): %f -- balance2: %s, amountBUY(%d%%): %f\n",
            v.base_free.c_str(), v.sell_share_pct, v.sell_quantity, v.quote_free.c_str(), v.buy_share_pct,
            v.buy_amount);

  // The extreme moves only on the third event in a row beyond it.
  const bool beyond = sell ? price > v.extreme_price : v.extreme_price > price;
  if (beyond) {
    if (++v.beyond_extreme_run > 2) {
      v.beyond_extreme_run = 0;
      v.extreme_price = price;
      if (v.profit > v.best_profit) v.best_profit = v.profit;
      LOG_DIAG("peak =", v.extreme_price);
    }
  } else {
    v.beyond_extreme_run = 0;
  }
  const bool fallen_back = sell ? v.extreme_price > price : price > v.extreme_price;
  if (!fallen_back) return;

  const float m = v.best_profit * 100 - v.noise_pct;  // best profit less the noise, percent
  const float p = v.profit * 100;                // current profit, percent
  if (p > m) {
    LOG_DIAG("Wait noise\t:%", p, ">", m);
    if (m >= v.min_profit_pct) v.secured_profit_pct = m;
    v.past_band_count = 0;
    return;
  }
  ++v.past_band_count;
  LOG_DIAG("peak_count :", v.past_band_count);
  if (v.past_band_count < 3) return;
  v.past_band_count = 0;
  if (v.min_profit_pct > p) {
    LOG_DIAG(sell ? "Sell profit is low :%" : "Buy profit is low :%", p);
    return;
  }
  if (sell) {
    place_sell(lock, i, price, v.profit);
  } else {
    place_buy(lock, i, price, v.profit);
  }
}

// The order-wait step: once the awaited order is no longer open the pair flips side
// and the pair list on disk records the new side.
void order_wait(std::unique_lock<std::mutex>& lock, int i, const std::string& symbol) {
  {
    PairState& v = pairs[i];
    const std::string text = logs::format("ORDER :%lld WAITING ++ %lld",
                                          static_cast<long long>(v.awaited_order_id),
                                          static_cast<long long>(v.activity_count));
    ++v.activity_count;
    set_dashboard_line(text, i, 1);
    LOG_DIAG(text);
  }

  lock.unlock();
  auto open = client->open_orders(symbol);
  lock.lock();
  if (!pair_still_at(i, symbol)) return;
  PairState& v = pairs[i];

  if (!open.ok()) {
    const std::string& err = open.error().text;
    LOG_DIAG("Order Check:", err);
    LOG_ERROR("Order Check:", err);
    set_dashboard_line("Order Check:" + err, i, 2);
    return;
  }
  for (const auto& order : open.value()) {
    if (order.symbol == symbol && order.order_id == v.awaited_order_id) {
      LOG_DIAG(symbol, "Open Order still exist:", v.awaited_order_id);
      return;
    }
  }

  // Gone from the open orders: filled (a cancelled or expired order counts the same).
  v.awaiting_fill = 0;
  v.extreme_price = 0;
  v.secured_profit_pct = 0;
  v.best_profit = 0;
  PairConfig* row = own_row(i, symbol);
  if (v.side == 2) {
    v.side = 1;
    if (row != nullptr) {
      v.last_sell_price = row->last_sell_price;
      row->side = "buy";
    }
  } else {
    v.side = 2;
    if (row != nullptr) {
      v.last_buy_price = row->last_buy_price;
      row->side = "sell";
    }
  }
  const std::string filled =
      logs::format("OrderID : %lld FILLED", static_cast<long long>(v.awaited_order_id));
  set_dashboard_line(filled, i, 1);
  LOG_ORDER(filled);
  // A row that now holds another pair (the list was replaced meanwhile) is left to
  // the list's new owner; the file is written for our own row only.
  if (row != nullptr) save_pair_list();
  ++change_count;
  refresh_balances(lock);
  if (pair_still_at(i, symbol)) pairs[i].awaited_order_id = 0;
}

}  // namespace

void on_depth_event_step(std::unique_lock<std::mutex>& lock, const exchange::DepthEvent& event) {
  if (!run_marker_written.exchange(true)) write_run_marker();

  const std::string& symbol = event.symbol;
  int i = find_pair(symbol);
  if (i < 0) {
    LOG_DIAGF("Symbol %s not found!\n", symbol.c_str());
    LOG_ERRORF("Symbol %s not found!\n", symbol.c_str());
    return;
  }
  if (pairs[i].excluded || event.asks.empty()) return;

  const auto ask = parse_float32(event.asks.front().price);
  if (!ask) {
    LOG_DIAG("convert1 err!");
    LOG_ERROR("convert1 err!");
    return;
  }
  pairs[i].best_ask = *ask;
  if (event.bids.empty()) return;
  const auto bid = parse_float32(event.bids.front().price);
  if (!bid) {
    LOG_DIAG("convert2 err!");
    LOG_ERROR("convert2 err!");
    return;
  }
  pairs[i].best_bid = *bid;
  LOG_DIAG(std::string(98, '+'));
  LOG_DIAGF("@%d\t\t%s\tbest ask: %f\tbest bid: %f\n", i, symbol.c_str(), *ask, *bid);

  // Periodic actions, counted over all pairs.
  if (counted_events % 60 == 0) {
    if (int r = refresh_balances(lock); r != 0) LOG_DIAGF("Getbalances error :%d\n", r);
  }
  if (counted_events % 3600 == 0) {
    lock.unlock();
    client->sync_server_time();
    lock.lock();
    LOG_DIAG("**** Server time synchronized *****");
  }
  if (counted_events % 18000 == 0) {
    lock.unlock();
    logs::trim_log_files();
    lock.lock();
  }
  ++counted_events;
  if (!pair_still_at(i, symbol)) return;
  if (counted_events % 30 == 0) {
    pairs[i].order_size_ok = check_order_size(i, *ask, *bid);
    if (!pairs[i].order_size_ok) {
      LOG_DIAG("\033[41m\n****************Your amount is not enough to ORDER!*************\n\033[0m");
    }
  }
  if (pairs[i].orders_paused) LOG_DIAG("**** ORDER DISABLED *****");

  // Manual requests: dropped while an order is awaited.
  if (pairs[i].buy_now) {
    pairs[i].buy_now = false;
    if (pairs[i].awaiting_fill == 0) {
      place_buy(lock, i, *ask, pairs[i].profit);
      if (!pair_still_at(i, symbol)) return;
    }
  }
  if (pairs[i].sell_now) {
    pairs[i].sell_now = false;
    if (pairs[i].awaiting_fill == 0) {
      place_sell(lock, i, *bid, pairs[i].profit);
      if (!pair_still_at(i, symbol)) return;
    }
  }

  const PairState& v = pairs[i];
  if (v.awaiting_fill == 0 && v.side == 2) {
    side_decision(lock, i, /*sell=*/true, *bid);
  } else if (v.awaiting_fill == 0 && v.side == 1) {
    side_decision(lock, i, /*sell=*/false, *ask);
  } else {
    order_wait(lock, i, symbol);
  }
}

}  // namespace quolva
