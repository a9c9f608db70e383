#include "engine/trader.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/number_text.h"
#include "base/version.h"

namespace quolva {

float fill_price(const exchange::Order& order) {
  const double executed = std::atof(order.executed_qty.c_str());
  if (executed > 0) return static_cast<float>(std::atof(order.cummulative_quote_qty.c_str()) / executed);
  return parse_float32(order.price).value_or(0.0f);
}

OrderFate fate_of(const exchange::Order& order) {
  const std::string& s = order.status;
  if (s == "FILLED") return OrderFate::kFilled;
  if (s == "CANCELED" || s == "EXPIRED" || s == "REJECTED" || s == "EXPIRED_IN_MATCH") {
    // executedQty is a decimal text: any digit other than 0 means a part filled.
    const bool some_filled = order.executed_qty.find_first_of("123456789") != std::string::npos;
    return some_filled ? OrderFate::kFilled : OrderFate::kNotFilled;
  }
  return OrderFate::kOpen;
}

Trader::Trader(TradingState& state, exchange::Client& client, std::string run_marker_path, OrderJournal& journal,
               Ledger& ledger)
    : state_(state),
      client_(client),
      log_(state.log()),
      run_marker_path_(std::move(run_marker_path)),
      journal_(journal),
      ledger_(ledger) {}

exchange::Subscriptions Trader::begin_pass(std::vector<PairConfig> rows) {
  state_.pairs_in_force_ = rows;
  state_.pairs_ = rebuild_pair_states(rows, state_.pairs_, kVersion);
  state_.stored_pairs_ = std::move(rows);
  state_.revisions_.moved();
  state_.revision_in_force_ = state_.revisions_.current();
  std::vector<MarketData> before;
  for (const PairState& p : state_.pairs_) before.push_back(p.market_data);
  std::vector<std::string> statuses;
  for (const PairState& p : state_.pairs_) statuses.push_back(p.exchange_status);
  apply_market_rules();
  report_market_data(before);
  report_symbol_statuses(statuses);
  if (auto refreshed = refresh_balances(); !refreshed.ok()) {
    log_.diagf("Getbalances error :%d\n", refreshed.error().code);
  }

  exchange::Subscriptions subscriptions;
  std::vector<std::string> listed;
  for (const auto& p : state_.pairs_) {
    listed.push_back(p.symbol());
    if (!p.left_out()) subscriptions[p.symbol()] = "5";
  }
  state_.price_history_.keep_only(listed);
  state_.vitals().set_streamed_pairs(static_cast<int64_t>(subscriptions.size()));
  return subscriptions;
}

// Every pass says again which pairs are left out of market data (a notification goes
// once per outage: the pair's error line keeps its text across passes), and which
// came back since the last pass.
void Trader::report_market_data(const std::vector<MarketData>& before, bool changes_only) {
  for (size_t at = 0; at < state_.pairs_.size(); ++at) {
    PairState& p = state_.pairs_[at];
    const int i = static_cast<int>(at);
    if (changes_only && at < before.size() && before[at] == p.market_data) continue;
    if (p.left_out()) {
      const std::string why = left_out_text(p.symbol(), p.market_data);
      log_.error(why);
      state_.set_pair_line(i, LineLevel::kError, why);
    } else if (at < before.size() && before[at] != MarketData::kFollowed) {
      const std::string back = p.symbol() + " is listed by the exchange again; its market data is followed";
      log_.info(back);
      if (p.error_text == left_out_text(p.symbol(), before[at])) {
        p.error_line.clear();
        p.error_text.clear();
      }
      state_.set_pair_line(i, LineLevel::kInfo, back);
    }
  }
}

// The side decision for pair i: follow the extreme, wait inside the noise band, and
// order on the third event at or past it while the profit still reaches the least
// profit. On the sell side the price is the best bid, on the buy side the best ask.
// All of it in 32-bit floats, as the thresholds were chosen.
void Trader::side_decision(int i, Side side, float price) {
  const bool sell = side == Side::kSell;
  if (price == 0) {
    log_.diag(sell ? "Value is ZERO (SELL)!!!" : "Value is ZERO (BUY)!!!");
    return;
  }
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  take_price(p, sell, price);
  if (!fallen_back_from_extreme(p, sell, price)) return;

  const float band = p.noise_band_pct();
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

// The price becomes the reference where the pair has none yet (and on the buy side
// the extreme), and gives the profit now.
void Trader::take_price(PairState& p, bool sell, float price) {
  const char* mark = state_.run_mode_mark().c_str();
  if (sell) {
    if (p.last_buy_price == 0) p.last_buy_price = price;
    p.profit = p.profit_at(price);
    log_.diagf("%s\tSELL, peak: %f, val: %f, val last buy: %f, profit: %f %lld\n", mark, p.extreme_price, price,
               p.last_buy_price, p.profit, static_cast<long long>(p.activity_count));
  } else {
    if (p.last_sell_price == 0) p.last_sell_price = price;
    if (p.extreme_price == 0) p.extreme_price = price;
    p.profit = p.profit_at(price);
    log_.diagf("%s\tBUY, peak: %f, val: %f, val last sell: %f, profit: %f %lld\n", mark, p.extreme_price, price,
               p.last_sell_price, p.profit, static_cast<long long>(p.activity_count));
  }
  ++p.activity_count;
  log_.diagf("balance1: %s, AmountSELL(%d%%): %f -- balance2: %s, amountBUY(%d%%): %f\n", p.base_free.c_str(),
             p.sell_share_pct, p.sell_quantity, p.quote_free.c_str(), p.buy_share_pct, p.buy_amount);
}

// The extreme moves only on the third event in a row beyond it. True when the price
// has fallen back from the extreme (below it on the sell side, above on the buy side).
bool Trader::fallen_back_from_extreme(PairState& p, bool sell, float price) {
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
  return sell ? p.extreme_price > price : price > p.extreme_price;
}

// The order wait. An order still in the open orders is awaited. One that is gone
// from them has either filled or ended without a fill (expired, cancelled, refused
// by the matching engine): the exchange is asked by our client order id, and only a
// fill flips the pair. An order whose request had no clear answer (awaited without
// an exchange id) is asked for directly.
void Trader::order_wait(int i, const std::string& symbol) {
  {
    PairState& p = state_.pairs_[static_cast<size_t>(i)];
    const std::string text = format("ORDER :%lld WAITING ++ %lld", static_cast<long long>(p.order.order_id()),
                                    static_cast<long long>(p.activity_count));
    ++p.activity_count;
    state_.set_pair_line(i, LineLevel::kOrderProgress, text);
    log_.diag(text);
  }
  const OrderLifecycle& awaited = state_.pairs_[static_cast<size_t>(i)].order;
  if ((awaited.order_id() != 0 || awaited.client_id().empty()) && !gone_from_open_orders(i, symbol)) return;
  const std::string client_id = state_.pairs_[static_cast<size_t>(i)].order.client_id();
  if (!client_id.empty() && !filled_by_query(i, symbol, client_id)) return;
  state_.vitals().order_filled();
  record_fill(i, symbol);
}

bool Trader::gone_from_open_orders(int i, const std::string& symbol) {
  auto open = state_.mutex().run_unlocked([&] { return client_.open_orders(symbol); });
  if (!state_.pair_still_at(i, symbol)) return false;
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (!open.ok()) {
    report_check_failure(i, open.error().text);
    return false;
  }
  for (const auto& order : open.value()) {
    if (order.symbol == symbol && order.order_id == p.order.order_id()) {
      log_.diag(symbol, "Open Order still exist:", p.order.order_id());
      return false;
    }
  }
  return true;
}

bool Trader::filled_by_query(int i, const std::string& symbol, const std::string& client_id) {
  auto queried = state_.mutex().run_unlocked([&] { return client_.query_order(symbol, client_id); });
  if (!state_.pair_still_at(i, symbol)) return false;
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.order.client_id() != client_id) return false;  // settled meanwhile by a pass
  if (!queried.ok()) {
    // An order the exchange acknowledged is not given up on an "unknown order":
    // only a request that never got an answer may never have arrived.
    if (queried.error().code != exchange::kUnknownOrder || p.order.order_id() != 0) {
      report_check_failure(i, queried.error().text);
    } else {
      drop_awaited(i, symbol, "Order " + client_id + " never reached the exchange; no trade");
    }
    return false;
  }
  const exchange::Order& order = queried.value();
  p.order.take(OrderLifecycle::Step::kConfirmed, "", order.order_id);  // first word of an unclear request
  report_expiry(i, symbol, order);
  switch (fate_of(order)) {
    case OrderFate::kOpen:
      log_.diag(symbol, "Open Order still exist:", p.order.order_id());
      return false;
    case OrderFate::kNotFilled:
      drop_awaited(i, symbol,
                   format("OrderID : %lld %s, nothing filled", static_cast<long long>(p.order.order_id()),
                          order.status.c_str()));
      return false;
    case OrderFate::kFilled:
      if (const auto it = awaited_orders_.find(client_id); it != awaited_orders_.end() && it->second.price_unknown) {
        it->second.price = fill_price(order);
        set_order_price(i, symbol, it->second.side, it->second.price);
      }
      return true;
  }
  return false;
}

void Trader::report_check_failure(int i, const std::string& err) {
  log_.diag("Order Check:", err);
  log_.error(join("Order Check:", err));
  state_.set_pair_line(i, LineLevel::kError, "Order Check:" + err);
}

void Trader::drop_awaited(int i, const std::string& symbol, const std::string& line) {
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  const std::string client_id = p.order.client_id();
  p.order.take(OrderLifecycle::Step::kEnded);
  awaited_orders_.erase(client_id);
  state_.set_pair_line(i, LineLevel::kOrderProgress, line);
  log_.info(join(symbol, line));
  log_.order(line);
  mark_done(client_id);
  arm_resting_pairs();
}

void Trader::periodic_actions() {
  const int64_t count = state_.counted_events_;
  if (count % 60 == 0) {
    if (!rows_not_written_.empty()) write_pending_rows();
    if (arming_failed_) arm_resting_pairs();
    if (auto refreshed = refresh_balances(); !refreshed.ok()) {
      log_.diagf("Getbalances error :%d\n", refreshed.error().code);
    }
  }
  if (count % 3600 == 0) {
    const Status synced = state_.mutex().run_unlocked([&] { return client_.sync_server_time(); });
    // Signed requests fail with a stale offset; the next synchronisation retries.
    if (!synced.ok()) log_.diag("Server time synchronisation failed:", synced.error().text);
    log_.diag("**** Server time synchronized *****");
  }
  if (count % 18000 == 0) {
    state_.mutex().run_unlocked([&] { log_.trim_files(); });
  }
  ++state_.counted_events_;
}

void Trader::on_depth_event(const exchange::DepthEvent& event) {
  trading_step(event);
  // The step may have dropped the lock: the pair is looked up again.
  int i = state_.find_pair(event.symbol);
  if (i < 0) return;
  // A pair whose side or row an operator changed holds no armed id that fits: it gets
  // one now, ahead of its next decision. After a failed arming this waits for the
  // next outcome or the periodic retry, so a failing disk is not tried at every event.
  if (!arming_failed_ && needs_armed_id(i)) {
    arm_resting_pairs();
    i = state_.find_pair(event.symbol);
    if (i < 0) return;
  }
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.left_out() || p.best_bid == 0 || p.best_ask == 0) return;
  state_.price_history_.record(event.symbol, wall_clock_ms(), history_point(p));
}

void Trader::trading_step(const exchange::DepthEvent& event) {
  if (!run_marker_written_.exchange(true)) {
    // An error is of no consequence here: the launcher just sees no marker.
    (void)write_empty_file(run_marker_path_, 0644);
  }
  float ask = 0, bid = 0;
  const int i = store_prices(event, ask, bid);
  if (i < 0) return;
  const std::string& symbol = event.symbol;
  periodic_actions();
  if (!state_.pair_still_at(i, symbol)) return;
  if (state_.counted_events_ % 30 == 0) check_size_of_next_order(i, ask, bid);
  if (state_.pairs_[static_cast<size_t>(i)].orders_paused) log_.diag("**** ORDER DISABLED *****");
  if (!serve_manual_orders(i, symbol, ask, bid)) return;

  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.order.awaited()) return order_wait(i, symbol);
  switch (p.side) {
    case Side::kSell: return side_decision(i, Side::kSell, bid);
    case Side::kBuy: return side_decision(i, Side::kBuy, ask);
    // The pair list's readers refuse a row without a side, so no pair is here; one
    // that were would be left alone rather than given a side nobody chose.
    case Side::kNeither: return;
  }
}

int Trader::store_prices(const exchange::DepthEvent& event, float& ask, float& bid) {
  const std::string& symbol = event.symbol;
  const int i = state_.find_pair(symbol);
  if (i < 0) {
    // The symbol is the stream's word, quoted as such.
    const std::string quoted = outside_text(symbol);
    log_.diagf("Symbol %s not found!\n", quoted.c_str());
    log_.error(format("Symbol %s not found!\n", quoted.c_str()));
    return -1;
  }
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.left_out() || event.asks.empty()) return -1;
  const auto best_ask = parse_float32(event.asks.front().price);
  if (!best_ask) {
    log_.diag("convert1 err!");
    log_.error("convert1 err!");
    return -1;
  }
  p.best_ask = ask = *best_ask;
  if (event.bids.empty()) return -1;
  const auto best_bid = parse_float32(event.bids.front().price);
  if (!best_bid) {
    log_.diag("convert2 err!");
    log_.error("convert2 err!");
    return -1;
  }
  p.best_bid = bid = *best_bid;
  log_.diag(std::string(98, '+'));
  log_.diagf("@%d\t\t%s\tbest ask: %f\tbest bid: %f\n", i, symbol.c_str(), ask, bid);
  return i;
}

void Trader::check_size_of_next_order(int i, float ask, float bid) {
  const bool size_ok = check_order_size(i, ask, bid);
  const bool was_ok = std::exchange(state_.pairs_[static_cast<size_t>(i)].order_size_ok, size_ok);
  if (size_ok) return;
  log_.diag("\033[41m\n****************Your amount is not enough to ORDER!*************\n\033[0m");
  if (was_ok && state_.events() != nullptr) state_.events()->balance_too_small(shortfall_of(i, ask, bid));
}

bool Trader::serve_manual_orders(int i, const std::string& symbol, float ask, float bid) {
  const auto at = static_cast<size_t>(i);
  if (state_.pairs_[at].buy_now) {
    state_.pairs_[at].buy_now = false;
    if (!state_.pairs_[at].order.awaited()) {
      place_buy(i, ask, state_.pairs_[at].profit, OrderOrigin::kManual);
      if (!state_.pair_still_at(i, symbol)) return false;
    }
  }
  if (state_.pairs_[at].sell_now) {
    state_.pairs_[at].sell_now = false;
    if (!state_.pairs_[at].order.awaited()) {
      place_sell(i, bid, state_.pairs_[at].profit, OrderOrigin::kManual);
      if (!state_.pair_still_at(i, symbol)) return false;
    }
  }
  return true;
}

}  // namespace quolva
