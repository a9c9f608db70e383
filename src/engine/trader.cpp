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

float fill_price(const exchange::OpenOrder& order) {
  const double executed = std::atof(order.executed_qty.c_str());
  if (executed > 0) return static_cast<float>(std::atof(order.cummulative_quote_qty.c_str()) / executed);
  return parse_float32(order.price).value_or(0.0f);
}

Side side_after(exchange::Side order) { return order == exchange::Side::kBuy ? Side::kSell : Side::kBuy; }

OrderFate fate_of(const exchange::OpenOrder& order) {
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
  state_.profit_rows.clear();  // rebuilt from the new pairs below
  state_.pairs_in_force = rows;
  state_.pairs = rebuild_pair_states(rows, state_.pairs, kVersion);
  state_.stored_pairs = std::move(rows);
  state_.revisions.moved();
  state_.revision_in_force = state_.revisions.current();
  std::vector<MarketData> before;
  for (const PairState& p : state_.pairs) before.push_back(p.market_data);
  apply_market_rules();
  report_market_data(before);
  if (auto refreshed = refresh_balances(); !refreshed.ok()) {
    log_.diagf("Getbalances error :%d\n", refreshed.error().code);
  }

  state_.rebuild_profit_rows();
  exchange::Subscriptions subscriptions;
  std::vector<std::string> listed;
  for (const auto& p : state_.pairs) {
    listed.push_back(p.symbol());
    if (!p.left_out()) subscriptions[p.symbol()] = "5";
  }
  state_.price_history.keep_only(listed);
  state_.vitals.set_streamed_pairs(static_cast<int64_t>(subscriptions.size()));
  return subscriptions;
}

// Every pass says again which pairs are left out of market data (a notification goes
// once per outage: the pair's error line keeps its text across passes), and which
// came back since the last pass.
void Trader::report_market_data(const std::vector<MarketData>& before) {
  for (size_t at = 0; at < state_.pairs.size(); ++at) {
    PairState& p = state_.pairs[at];
    const int i = static_cast<int>(at);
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
void Trader::side_decision(int i, bool sell, float price) {
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  if (price == 0) {
    log_.diag(sell ? "Value is ZERO (SELL)!!!" : "Value is ZERO (BUY)!!!");
    return;
  }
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

// The order wait. An order still in the open orders is awaited. One that is gone
// from them has either filled or ended without a fill (expired, cancelled, refused
// by the matching engine): the exchange is asked by our client order id, and only a
// fill flips the pair. An order whose request had no clear answer (awaited without
// an exchange id) is asked for directly.
void Trader::order_wait(int i, const std::string& symbol) {
  {
    PairState& p = state_.pairs[static_cast<size_t>(i)];
    const std::string text = format("ORDER :%lld WAITING ++ %lld", static_cast<long long>(p.awaited_order_id),
                                    static_cast<long long>(p.activity_count));
    ++p.activity_count;
    state_.set_pair_line(i, LineLevel::kOrderProgress, text);
    log_.diag(text);
  }
  const PairState& before = state_.pairs[static_cast<size_t>(i)];
  if (before.awaited_order_id != 0 || before.awaited_client_id.empty()) {
    auto open = state_.mutex.run_unlocked([&] { return client_.open_orders(symbol); });
    if (!state_.pair_still_at(i, symbol)) return;
    const PairState& p = state_.pairs[static_cast<size_t>(i)];
    if (!open.ok()) return report_check_failure(i, open.error().text);
    for (const auto& order : open.value()) {
      if (order.symbol == symbol && order.order_id == p.awaited_order_id) {
        log_.diag(symbol, "Open Order still exist:", p.awaited_order_id);
        return;
      }
    }
  }

  const std::string client_id = state_.pairs[static_cast<size_t>(i)].awaited_client_id;
  if (!client_id.empty()) {
    auto queried = state_.mutex.run_unlocked([&] { return client_.query_order(symbol, client_id); });
    if (!state_.pair_still_at(i, symbol)) return;
    PairState& p = state_.pairs[static_cast<size_t>(i)];
    if (p.awaited_client_id != client_id) return;  // settled meanwhile by a pass
    if (!queried.ok()) {
      // An order the exchange acknowledged is not given up on an "unknown order":
      // only a request that never got an answer may never have arrived.
      if (queried.error().code != exchange::kUnknownOrder || p.awaited_order_id != 0) {
        return report_check_failure(i, queried.error().text);
      }
      return drop_awaited(i, symbol, "Order " + client_id + " never reached the exchange; no trade");
    }
    const exchange::OpenOrder& order = queried.value();
    if (p.awaited_order_id == 0) p.awaited_order_id = order.order_id;  // first word of an unclear request
    switch (fate_of(order)) {
      case OrderFate::kOpen:
        log_.diag(symbol, "Open Order still exist:", p.awaited_order_id);
        return;
      case OrderFate::kNotFilled:
        return drop_awaited(i, symbol,
                            format("OrderID : %lld %s, nothing filled", static_cast<long long>(p.awaited_order_id),
                                   order.status.c_str()));
      case OrderFate::kFilled:
        if (const auto it = awaited_orders_.find(client_id); it != awaited_orders_.end() && it->second.price_unknown) {
          it->second.price = fill_price(order);
          set_order_price(i, symbol, it->second.side, it->second.price);
        }
        break;
    }
  }
  state_.vitals.order_filled();
  record_fill(i, symbol);
}

void Trader::report_check_failure(int i, const std::string& err) {
  log_.diag("Order Check:", err);
  log_.error(join("Order Check:", err));
  state_.set_pair_line(i, LineLevel::kError, "Order Check:" + err);
}

void Trader::drop_awaited(int i, const std::string& symbol, const std::string& line) {
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  const std::string client_id = p.awaited_client_id;
  p.awaiting_fill = false;
  p.awaited_order_id = 0;
  p.awaited_client_id.clear();
  awaited_orders_.erase(client_id);
  state_.set_pair_line(i, LineLevel::kOrderProgress, line);
  log_.info(join(symbol, line));
  log_.order(line);
  mark_done(client_id);
  arm_resting_pairs();
}

void Trader::record_fill(int i, const std::string& symbol) {
  const FillToRecord fill = fill_of_pair(i, symbol);
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  const std::string client_id = p.awaited_client_id;
  p.awaiting_fill = false;
  p.awaited_client_id.clear();
  p.extreme_price = 0;
  p.secured_profit_pct = 0;
  p.best_profit = 0;
  PairConfig* row = state_.own_row(i, symbol);
  // The side follows the order: a buy leaves the pair holding the base asset, on the
  // sell side, with the order's price as its last buy; a sell the other way round. A
  // manual order against the pair's side so leaves it on its side, at a new price.
  const bool bought = fill.side == exchange::Side::kBuy;
  p.side = side_after(fill.side);
  (bought ? p.last_buy_price : p.last_sell_price) = fill.price;
  if (row != nullptr) {
    row->side = side_text(p.side);
    (bought ? row->last_buy_price : row->last_sell_price) = fill.price;
  }
  state_.revisions.traded(symbol, std::string(bought ? "bought at " : "sold at ") + float_text(fill.price));
  const std::string filled = format("OrderID : %lld FILLED", static_cast<long long>(p.awaited_order_id)) +
                             (fill.manual ? kManualMark : "");
  state_.set_pair_line(i, LineLevel::kOrderProgress, filled);
  log_.order(filled);
  // A row that now holds another pair (the list was replaced meanwhile) is left to
  // the list's new owner; the file is written for our own row only. A journal record
  // is done only once its fill is on disk, in the pair list and in the ledger: until
  // then a restart asks the exchange again and completes what is missing. A save
  // carries every earlier fill with it, so the records of fills whose own save failed
  // are done with it too (left pending, a later flip of the same pair would make them
  // look unapplied).
  if (!client_id.empty()) fills_not_on_disk_.push_back(client_id);
  const bool saved = row != nullptr && state_.save_pair_list();
  // The row is written after the flip is saved: off the way from the decision to the
  // order, and a failure to write it leaves the trading untouched.
  if (!client_id.empty()) (void)write_row(fill);
  if (saved) {
    for (const std::string& id : std::exchange(fills_not_on_disk_, {})) finish_fill(id);
  }
  ++state_.change_count;
  (void)refresh_balances();  // a failure keeps the old balances; the next refresh retries
  if (state_.pair_still_at(i, symbol)) state_.pairs[static_cast<size_t>(i)].awaited_order_id = 0;
  arm_resting_pairs();
}

Trader::FillToRecord Trader::fill_of_pair(int i, const std::string& symbol) {
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
  FillToRecord fill;
  if (const auto it = awaited_orders_.find(p.awaited_client_id); it != awaited_orders_.end()) {
    fill = it->second;
    awaited_orders_.erase(it);
  } else {
    // Awaited from before this process knew its order: it is the order of the pair's
    // side, at the price its row holds.
    const PairConfig* row = state_.own_row(i, symbol);
    fill.side = p.side == Side::kSell ? exchange::Side::kSell : exchange::Side::kBuy;
    if (row != nullptr) fill.price = fill.side == exchange::Side::kBuy ? row->last_buy_price : row->last_sell_price;
  }
  fill.client_order_id = p.awaited_client_id;
  fill.symbol = symbol;
  fill.order_id = p.awaited_order_id;
  fill.fallback_reference = fill.side == exchange::Side::kSell ? p.last_buy_price : p.last_sell_price;
  return fill;
}

bool Trader::write_row(const FillToRecord& fill) {
  if (ledger_.contains(fill.client_order_id)) return true;
  std::string base, quote;
  exchange::AmountPlaces places;
  if (state_.exchange_info) {
    for (const exchange::SymbolInfo& info : state_.exchange_info->symbols) {
      if (info.symbol != fill.symbol) continue;
      base = info.base_asset;
      quote = info.quote_asset;
      places = info.places;
    }
  }
  if (const int i = state_.find_pair(fill.symbol); base.empty() && i >= 0) {
    base = state_.pairs[static_cast<size_t>(i)].base_asset;
    quote = state_.pairs[static_cast<size_t>(i)].quote_asset;
  }
  if (base.empty()) {
    // A symbol neither listed nor in the exchange information (delisted since): split
    // at the quote assets the exchange uses most.
    for (const char* known : {"FDUSD", "USDT", "USDC", "BUSD", "TUSD", "BTC", "ETH", "BNB", "EUR", "TRY", "DAI"}) {
      const std::string q = known;
      if (fill.symbol.size() > q.size() && fill.symbol.ends_with(q)) {
        base = fill.symbol.substr(0, fill.symbol.size() - q.size());
        quote = q;
        break;
      }
    }
  }
  // BNB's price in the quote asset now, while the daemon streams that pair: the
  // middle of the bid and the ask the dashboard shows.
  Decimal bnb_price;
  if (const int bnb = state_.find_pair("BNB" + quote); bnb >= 0) {
    const PairState& b = state_.pairs[static_cast<size_t>(bnb)];
    const auto bid = Decimal::of_float(b.best_bid), ask = Decimal::of_float(b.best_ask);
    if (b.best_bid > 0 && b.best_ask > 0 && bid && ask) {
      if (const auto sum = add(*bid, *ask))
        bnb_price = divide(*sum, Decimal::whole(2), Decimal::kMaxPlaces).value_or(Decimal());
    }
  }

  std::vector<exchange::TradeFill> trades = fill.reply.fills;
  int64_t time_ms = fill.reply.transact_time_ms;
  if (fill.reply.status != "FILLED" || trades.empty()) {
    // The order filled later than its reply, or the reply was lost: its trades, with
    // their fees, come from the trade list.
    auto listed = state_.mutex.run_unlocked([&] { return client_.my_trades(fill.symbol, fill.order_id); });
    if (listed.ok() && !listed.value().empty()) {
      trades = std::move(listed).value();
      time_ms = trades.back().time_ms;
    } else {
      const std::string why = listed.ok() ? "the exchange lists no trade of it" : listed.error().text;
      log_.diag("Ledger: trades of order", fill.order_id, why);
      trades.clear();
    }
  }
  Status written = Error{"no trades of order " + std::to_string(fill.order_id) + " yet"};
  std::optional<LedgerRow> row_written;
  if (!trades.empty() && !base.empty()) {
    auto made =
        row_of_trades(trades, fill.side, base, quote, places, time_ms > 0 ? time_ms : wall_clock_ms(), bnb_price);
    if (!made.ok()) {
      written = made.error();
    } else {
      LedgerRow row = std::move(made).value();
      row.order_id = fill.order_id;
      row.client_order_id = fill.client_order_id;
      row.paper = ledger_.paper();
      row.manual = fill.manual;
      const exchange::Side opposite = fill.side == exchange::Side::kBuy ? exchange::Side::kSell : exchange::Side::kBuy;
      // The pair's stored price stands in when the ledger has no opposite row yet.
      const Decimal fallback = Decimal::of_float(fill.fallback_reference).value_or(Decimal());
      written = state_.mutex.run_unlocked([&]() -> Status {
        const Decimal reference = ledger_.last_price(row.pair, opposite);
        if (Status profit = set_profit(row, reference.sign() > 0 ? reference : fallback, places); !profit.ok())
          log_.error("Ledger: order " + fill.client_order_id + ": " + profit.error().text +
                     "; its profit is recorded as 0");
        return ledger_.append(row);
      });
      if (written.ok()) row_written = std::move(row);
    }
  }
  if (written.ok()) {
    if (row_written && state_.events() != nullptr) state_.events()->filled(*row_written);
    if (ledger_failure_reported_ && rows_not_written_.empty()) {
      ledger_failure_reported_ = false;
      log_.info("Ledger: rows are written again");
    }
    return true;
  }
  const bool known = std::any_of(rows_not_written_.begin(), rows_not_written_.end(),
                                 [&](const FillToRecord& f) { return f.client_order_id == fill.client_order_id; });
  if (!known) rows_not_written_.push_back(fill);
  if (!ledger_failure_reported_) {
    ledger_failure_reported_ = true;
    const std::string line = "Ledger: cannot write the row of order " + fill.client_order_id + ": " +
                             written.error().text + "; trading goes on and the order journal keeps the fill";
    log_.error(line);
    state_.set_global_line(LineLevel::kError, line);
  }
  return false;
}

void Trader::write_pending_rows() {
  for (const FillToRecord& fill : std::exchange(rows_not_written_, {})) {
    if (write_row(fill)) finish_fill(fill.client_order_id);
  }
}

void Trader::finish_fill(const std::string& client_order_id) {
  const auto pending = [&](const std::string& id) { return id == client_order_id; };
  if (std::any_of(fills_not_on_disk_.begin(), fills_not_on_disk_.end(), pending)) return;
  if (std::any_of(rows_not_written_.begin(), rows_not_written_.end(),
                  [&](const FillToRecord& f) { return f.client_order_id == client_order_id; }))
    return;
  mark_done(client_order_id);
}

Trader::FillToRecord Trader::settled_fill(const JournalRecord& r, int64_t order_id, float reference) {
  FillToRecord fill;
  fill.client_order_id = r.client_order_id;
  fill.symbol = r.symbol;
  fill.order_id = order_id;
  fill.side = r.side;
  fill.price = r.price;
  fill.manual = r.manual;
  fill.fallback_reference = reference;
  return fill;
}

int Trader::pair_of(const JournalRecord& r) const {
  return state_.pair_still_at(r.pair, r.symbol) ? r.pair : state_.find_pair(r.symbol);
}

void Trader::report_settled(int i, const std::string& line) {
  log_.info(line);
  state_.set_pair_line(i, LineLevel::kInfo, line);
}

void Trader::settle_journal() {
  settling_ = true;
  auto [pending, armed] = state_.mutex.run_unlocked([&] { return std::pair(journal_.pending(), journal_.armed()); });
  pending.insert(pending.end(), armed.begin(), armed.end());
  for (const JournalRecord& r : pending) {
    const int known = pair_of(r);
    // Followed by this process already (a later pass): the order wait goes on.
    if (known >= 0 && state_.pairs[static_cast<size_t>(known)].awaited_client_id == r.client_order_id) continue;
    // Armed by this process and never used: there is nothing to ask.
    if (r.armed && std::any_of(armed_ids_.begin(), armed_ids_.end(), [&](const auto& held) {
          return held.second.client_order_id == r.client_order_id;
        }))
      continue;
    // The exchange cannot be asked about a symbol it does not list. An armed id of
    // such a pair was never confirmed and is given up; an order stays pending and is
    // asked about at a pass that finds the symbol listed.
    if (known >= 0 && state_.pairs[static_cast<size_t>(known)].left_out()) {
      if (r.armed) {
        log_.diag("Armed order id", r.client_order_id, "of", r.symbol, "dropped: the pair is left out of market data");
        mark_done(r.client_order_id);
      } else {
        log_.error("Order " + r.client_order_id + " of " + r.symbol + " is asked about once " + r.symbol +
                   " is listed again");
      }
      continue;
    }

    auto queried = state_.mutex.run_unlocked([&] { return client_.query_order(r.symbol, r.client_order_id); });
    const int i = pair_of(r);
    const std::string id = r.client_order_id;
    if (!queried.ok() && queried.error().code != exchange::kUnknownOrder) {
      const std::string line = "Order " + id + " of " + r.symbol + ": the exchange cannot tell its state (" +
                               queried.error().text + "); no new order for the pair until it can";
      report_settled(i, line);
      if (i >= 0) await(i, r.symbol, r, 0);
      continue;
    }
    if (!queried.ok() && r.armed) {
      // Never sent. The pair keeps the same id while it rests as it did: an order
      // still on its way when the process stopped, arriving late, then cannot be
      // followed by a second one under a new id.
      if (armed_fits(r.pair, r) && !armed_ids_.contains(r.pair)) {
        armed_ids_[r.pair] = r;
        log_.diag("Armed order id", id, "of", r.symbol, "unused; the pair keeps it");
      } else {
        log_.diag("Armed order id", id, "of", r.symbol, "unused; dropped");
        mark_done(id);
      }
      continue;
    }
    if (!queried.ok()) {
      report_settled(i, "Order " + id + " of " + r.symbol + " never reached the exchange; the pair stays as it is");
      mark_done(id);
      continue;
    }
    const exchange::OpenOrder& order = queried.value();
    // An order sent under an armed id before its details were written: its price is
    // the exchange's.
    JournalRecord sent = r;
    if (r.armed) {
      sent.price = fill_price(order);
      sent.armed = false;
    }
    const OrderFate fate = fate_of(order);
    const std::string named = format("OrderID : %lld (%s, %s)", static_cast<long long>(order.order_id),
                                     id.c_str(), r.symbol.c_str()) +
                              (r.manual ? kManualMark : "");
    if (i < 0) {
      if (fate == OrderFate::kOpen) continue;  // asked again at the next pass
      report_settled(i, named + " " + order.status + "; its pair is no longer listed, nothing applied");
      // The trade happened all the same: it is kept in the ledger.
      if (fate == OrderFate::kNotFilled || write_row(settled_fill(sent, order.order_id, 0))) mark_done(id);
      continue;
    }
    PairState& p = state_.pairs[static_cast<size_t>(i)];
    switch (fate) {
      case OrderFate::kOpen:
        report_settled(i, named + " still open; the pair awaits it");
        // A price taken from an order that has not filled yet is no price: it comes
        // with the fill.
        await(i, r.symbol, r.armed ? r : sent, order.order_id);
        break;
      case OrderFate::kNotFilled:
        report_settled(i, named + " " + order.status + " with nothing filled; the pair stays as it is");
        mark_done(id);
        break;
      case OrderFate::kFilled:
        // An order of the pair's own side flips it: a pair on the other side already
        // had the fill saved. One against the side leaves the side as it was, and is
        // applied again (the same side and price; its ledger row only when missing).
        if (p.side != r.pair_side && p.side == side_after(r.side)) {
          // The flip reached the pair list before the process stopped; the row may not
          // have reached the ledger.
          const bool in_ledger = ledger_.contains(id);
          report_settled(i, named + (in_ledger ? " filled; already recorded" : " filled; its ledger row is written now"));
          const float reference = r.side == exchange::Side::kSell ? p.last_buy_price : p.last_sell_price;
          if (in_ledger || write_row(settled_fill(sent, order.order_id, reference))) mark_done(id);
          break;
        }
        report_settled(i, named + " filled while the program was stopped; recording it now");
        await(i, r.symbol, sent, order.order_id);
        state_.vitals.order_filled();
        record_fill(i, r.symbol);
        break;
    }
  }
  const Status compacted = state_.mutex.run_unlocked([&] { return journal_.compact(); });
  if (!compacted.ok()) log_.error(join("Order journal:", compacted.error().text));
  settling_ = false;
  arm_resting_pairs();
}

void Trader::periodic_actions() {
  const int64_t count = state_.counted_events;
  if (count % 60 == 0) {
    if (!rows_not_written_.empty()) write_pending_rows();
    if (arming_failed_) arm_resting_pairs();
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
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
  if (p.left_out() || p.best_bid == 0 || p.best_ask == 0) return;
  state_.price_history.record(event.symbol, wall_clock_ms(), history_point(p));
}

void Trader::trading_step(const exchange::DepthEvent& event) {
  if (!run_marker_written_.exchange(true)) {
    // An error is of no consequence here: the launcher just sees no marker.
    (void)write_empty_file(run_marker_path_, 0644);
  }

  const std::string& symbol = event.symbol;
  const int i = state_.find_pair(symbol);
  if (i < 0) {
    // The symbol is the stream's word, quoted as such.
    const std::string quoted = outside_text(symbol);
    log_.diagf("Symbol %s not found!\n", quoted.c_str());
    log_.error(format("Symbol %s not found!\n", quoted.c_str()));
    return;
  }
  const size_t at = static_cast<size_t>(i);
  if (state_.pairs[at].left_out() || event.asks.empty()) return;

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
    const bool was_ok = std::exchange(state_.pairs[at].order_size_ok, size_ok);
    if (!size_ok) {
      log_.diag("\033[41m\n****************Your amount is not enough to ORDER!*************\n\033[0m");
      if (was_ok && state_.events() != nullptr) state_.events()->balance_too_small(shortfall_of(i, *ask, *bid));
    }
  }
  if (state_.pairs[at].orders_paused) log_.diag("**** ORDER DISABLED *****");

  // Manual requests: dropped while an order is awaited.
  if (state_.pairs[at].buy_now) {
    state_.pairs[at].buy_now = false;
    if (!state_.pairs[at].awaiting_fill) {
      place_buy(i, *ask, state_.pairs[at].profit, OrderOrigin::kManual);
      if (!state_.pair_still_at(i, symbol)) return;
    }
  }
  if (state_.pairs[at].sell_now) {
    state_.pairs[at].sell_now = false;
    if (!state_.pairs[at].awaiting_fill) {
      place_sell(i, *bid, state_.pairs[at].profit, OrderOrigin::kManual);
      if (!state_.pair_still_at(i, symbol)) return;
    }
  }

  const PairState& p = state_.pairs[at];
  if (p.awaiting_fill) return order_wait(i, symbol);
  switch (p.side) {
    case Side::kSell: return side_decision(i, /*sell=*/true, *bid);
    case Side::kBuy: return side_decision(i, /*sell=*/false, *ask);
    // The pair list's readers refuse a row without a side, so no pair is here; one
    // that were would be left alone rather than given a side nobody chose.
    case Side::kNeither: return;
  }
}

}  // namespace quolva
