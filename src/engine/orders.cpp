#include <signal.h>

#include <string>

#include "base/clock.h"
#include "base/number_text.h"
#include "engine/symbol_status.h"
#include "engine/trader.h"

namespace quolva {

namespace {

constexpr const char* kRed = "\033[41m";
constexpr const char* kNormal = "\033[0m";
constexpr int kBackendTimeout = -1007;  // the exchange's backend did not answer in time: outcome unknown

// True when the exchange answered that it refused the order: an HTTP 4xx with the
// exchange's own error. Anything else (no reply, a 5xx, a 2xx we could not read,
// the backend timeout) leaves the order's fate unknown.
bool refused(const Error& error) {
  return error.http_status >= 400 && error.http_status < 500 && error.code != 0 && error.code != kBackendTimeout;
}

// The value in the quote asset of the pair's next order at the current price: its
// quantity cut to the symbol's places, in float as the exchange's filter weighs it.
// A sell sells at the bid; a buy (ask > 0) spends buy_amount at the ask.
float next_order_value(const PairState& p, float ask, float bid) {
  if (p.side == Side::kSell) {
    return bid * parse_float32(cut_to_decimals(p.sell_quantity, p.qty_decimals)).value_or(0.0f);
  }
  return ask * parse_float32(cut_to_decimals(p.buy_amount / ask, p.qty_decimals)).value_or(0.0f);
}

}  // namespace

// What an order's messages say of its side.
struct OrderSideTexts {
  const char* title;  // "Buy": the price and the error lines
  char base_sign;     // what the order does to the base balance: '+' a buy adds it
  char quote_sign;    // and to the quote balance
};

namespace {

constexpr OrderSideTexts kBuyTexts{"Buy", '+', '-'};
constexpr OrderSideTexts kSellTexts{"Sell", '-', '+'};

}  // namespace

void Trader::place_buy(int i, float price, float profit, OrderOrigin origin) {
  place(i, price, profit, Side::kBuy, origin);
}

void Trader::place_sell(int i, float price, float profit, OrderOrigin origin) {
  place(i, price, profit, Side::kSell, origin);
}

// Whatever happens to this process once the request may have left, the next start
// can ask the exchange about the order: its id is on disk before. An armed id is
// there already, so the request leaves at once and the order's details follow it;
// without one the record is written and synced first. The lock is dropped for each
// journal write and for the request.
void Trader::place(int i, float price, float profit, Side side, OrderOrigin origin) {
  const OrderSideTexts& texts = side == Side::kBuy ? kBuyTexts : kSellTexts;
  if (!exchange_takes_orders(i, side, origin) || !may_place(i, price, side)) return;
  if (origin == OrderOrigin::kDecision && waits_after_refusals(i)) return;
  if (origin == OrderOrigin::kManual) end_refusal_wait(i, "a manual order");
  // A manual order is rare and waits for nothing: its record, with its mark, goes to
  // disk before it is sent, and the armed id stays for the pair's next decision.
  const std::string armed_id = origin == OrderOrigin::kManual ? std::string() : take_armed_id(i, side);
  const JournalRecord record = announce_order(i, price, profit, side, texts, armed_id, origin);
  if (armed_id.empty()) {
    const Status journaled = state_.mutex().run_unlocked([&] { return journal_.record(record); });
    if (!journaled.ok()) {
      const std::string line = texts.title + std::string(" Order Error : ") + journaled.error().text;
      log_.diag(line);
      log_.error(line);
      log_.order(line);
      if (state_.pair_still_at(i, record.symbol)) state_.set_pair_line(i, LineLevel::kError, line);
      return;
    }
  }
  if (die_before_request_.load()) ::raise(SIGKILL);
  auto reply = state_.mutex().run_unlocked([&] {
    auto sent = client_.new_market_order(record.symbol, side, record.quantity, record.client_order_id);
    if (!armed_id.empty()) {
      // Without this line the armed line still lets a start find the order; only
      // its price would then come from the exchange.
      if (const Status journaled = journal_.record(record); !journaled.ok()) {
        log_.error(join("Order journal:", journaled.error().text));
      }
    }
    return sent;
  });
  // An order the client held back (the exchange asked it to wait) never left.
  const bool left = reply.ok() || reply.error().code != exchange::kRequestHeldCode;
  if (left) state_.vitals().order_sent();
  // The chart marks every order that may have reached the exchange.
  if (left && (reply.ok() || !refused(reply.error()))) {
    state_.price_history_.record_order(record.symbol, wall_clock_ms(),
                                      side, record.price);
  }
  if (!reply.ok()) return order_failed(i, record, reply.error(), texts);
  order_placed(i, record, reply.value());
}

// The refusals before anything is written: an order the last size check found too
// small, a paused pair, a process that is ending, a buy at price 0. A sell at 0 is
// not refused.
bool Trader::may_place(int i, float price, Side side) {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (!p.order_size_ok) {
    log_.diag(kRed, p.symbol() + " " + std::string(order_side_word(side)) + " ORDER:Amount not enough, cancelled!", kNormal);
    return false;
  }
  if (p.orders_paused) {
    log_.diag(kRed, "ORDER DISABLED!", kNormal);
    return false;
  }
  if (refusing_orders_.load()) {
    log_.diag(p.symbol(), "no order: the program is stopping");
    return false;
  }
  if (side == Side::kBuy && price == 0) {
    log_.diag("Value is ZERO (BUY ORDER)!!!");
    return false;
  }
  return true;
}

// The order's price becomes the pair's reference for its side, its quantity is cut
// to the symbol's places, and the order message goes to the diagnostic and order logs
// and the pair's info line. Returns the journal record of the order.
JournalRecord Trader::announce_order(int i, float price, float profit, Side side, const OrderSideTexts& texts,
                                     const std::string& client_order_id, OrderOrigin origin) {
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  double quantity_units;
  if (side == Side::kBuy) {
    p.last_buy_price = price;
    quantity_units = p.buy_amount / price;  // the quote amount to spend, in base units
  } else {
    p.last_sell_price = price;
    quantity_units = p.sell_quantity;
  }
  const std::string symbol = p.symbol();
  const std::string quantity = cut_to_decimals(quantity_units, p.qty_decimals);
  const std::string amount = cut_to_decimals(quantity_units * price, 2);
  const std::string message =
      format("%s Making %s order, %s Price: %f, (%c%s %s) (%c%s %s) Profit :~%% %f", symbol.c_str(), std::string(order_side_word(side)).c_str(),
             texts.title, price, texts.base_sign, quantity.c_str(), p.base_asset.c_str(), texts.quote_sign,
             amount.c_str(), p.quote_asset.c_str(), profit * 100.0f) +
      (origin == OrderOrigin::kManual ? kManualMark : "");
  log_.diag(message);
  state_.set_pair_line(i, LineLevel::kInfo, message);
  log_.order(message);
  JournalRecord record;
  record.client_order_id = client_order_id.empty() ? journal_.new_client_order_id() : client_order_id;
  record.pair = i;
  record.symbol = symbol;
  record.side = side;
  record.pair_side = p.side;
  record.price = price;
  record.quantity = quantity;
  record.manual = origin == OrderOrigin::kManual;
  return record;
}

void Trader::order_failed(int i, const JournalRecord& record, const Error& error, const OrderSideTexts& texts) {
  const std::string& symbol = record.symbol;
  const std::string line = texts.title + std::string(" Order Error : ") + error.text;
  log_.diag(line);
  log_.error(line);
  log_.order(line);
  const bool still_here = state_.pair_still_at(i, symbol);
  if (error.code == exchange::kRequestHeldCode) {
    // The client sent nothing (the exchange asked it to wait): no order exists, and the
    // pair's next trigger tries again once the wait is over.
    if (still_here) state_.set_pair_line(i, LineLevel::kError, texts.title + std::string(" Order error:\n") + error.text);
    mark_done(record.client_order_id);
    arm_resting_pairs();
    return;
  }
  const bool refusal = refused(error);
  if (refusal && state_.events() != nullptr) {
    const int at = still_here ? i : state_.find_pair(symbol);
    state_.events()->order_refused(at >= 0 ? state_.pairs_[static_cast<size_t>(at)].pair_name() : symbol, record.side,
                                   error);
  }
  if (still_here) {
    state_.set_pair_line(i, LineLevel::kError, texts.title + std::string(" Order error:\n") + error.text,
                         /*announce=*/!refusal);
  }
  if (!refusal) {
    // The request may have reached the exchange (no reply, a 5xx, a reply we could
    // not read): the order is never sent again blindly. The pair awaits it by its
    // client order id until the exchange says whether it exists.
    log_.error(join("Order", record.client_order_id, symbol, "outcome unknown; asking the exchange"));
    if (still_here) await(i, symbol, record, 0);
    return;
  }
  state_.vitals().order_refused(error.code);
  if (still_here) count_refusal(i, error);
  mark_done(record.client_order_id);
  arm_resting_pairs();
  // The symbol's rules, listing or status may have changed: the exchange information
  // is read again, off this thread. The order itself is not retried.
  if (names_symbol_or_filter(error) && exchange_info_wanted_) exchange_info_wanted_();
}

void Trader::order_placed(int i, const JournalRecord& record, const exchange::OrderReply& reply) {
  log_.diag("Order executed:", outside_text(reply.raw));
  log_.order(join("OrderID :", reply.order_id, "executed"));
  if (!state_.pair_still_at(i, record.symbol)) {
    // The pair list was replaced while the order was on its way: no pair waits for it
    // here. Its journal record stays pending, so the next pass settles it.
    log_.error(join("OrderID :", reply.order_id, record.symbol, "placed while its pair was removed; not followed"));
    return;
  }
  count_success(i);
  await(i, record.symbol, record, reply.order_id);
  // The reply's fills and fees become the fill's ledger row.
  awaited_orders_[record.client_order_id].reply = reply;
}

void Trader::await(int i, const std::string& symbol, const JournalRecord& record, int64_t order_id) {
  if (!record.armed) set_order_price(i, symbol, record.side, record.price);
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  // Without the exchange's id the order is only sent: it is asked for by its client id.
  p.order.take(OrderLifecycle::Step::kPlaced, record.client_order_id, order_id);
  FillToRecord& awaited = awaited_orders_[record.client_order_id];
  awaited.side = record.side;
  awaited.price = record.price;
  awaited.manual = record.manual;
  awaited.price_unknown = record.armed;
}

void Trader::set_order_price(int i, const std::string& symbol, Side side, float price) {
  if (PairConfig* row = state_.own_row(i, symbol)) {
    // An edit loaded before the order must keep its price; the fill names itself.
    float& stored = row->last_price(side);
    if (stored != price) state_.revisions_.moved();
    stored = price;
  }
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  p.last_price(side) = price;
}

bool Trader::armed_fits(int i, const JournalRecord& armed) const {
  if (!state_.pair_still_at(i, armed.symbol)) return false;
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
    return p.side != Side::kNeither && !p.left_out() && !p.order.awaited() && p.side == armed.pair_side &&
         armed.side == p.side;
}

bool Trader::needs_armed_id(int i) const {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.side == Side::kNeither || p.left_out() || p.order.awaited()) return false;
  const auto it = armed_ids_.find(i);
  return it == armed_ids_.end() || !armed_fits(i, it->second);
}

std::string Trader::take_armed_id(int i, Side side) {
  const auto it = armed_ids_.find(i);
  if (it == armed_ids_.end() || it->second.side != side || !armed_fits(i, it->second)) return "";
  std::string id = it->second.client_order_id;
  armed_ids_.erase(it);
  return id;
}

void Trader::arm_resting_pairs() {
  if (settling_ || arming_) return;
  arming_ = true;
  std::vector<std::string> dropped;
  // A pair may change again while the lock is dropped for the sync: a few rounds
  // catch up with it.
  for (int round = 0; round < 3; ++round) {
    for (auto it = armed_ids_.begin(); it != armed_ids_.end();) {
      if (armed_fits(it->first, it->second)) {
        ++it;
      } else {
        dropped.push_back(it->second.client_order_id);
        it = armed_ids_.erase(it);
      }
    }
    std::vector<JournalRecord> to_arm;
    for (size_t at = 0; at < state_.pairs_.size(); ++at) {
      const int i = static_cast<int>(at);
      const PairState& p = state_.pairs_[at];
      if (armed_ids_.contains(i)) continue;
      JournalRecord armed;
      armed.pair = i;
      armed.symbol = p.symbol();
      armed.pair_side = p.side;
      armed.side = p.side;
      armed.armed = true;
      if (armed_fits(i, armed)) to_arm.push_back(std::move(armed));
    }
    if (to_arm.empty() && dropped.empty()) break;
    const Status written = state_.mutex().run_unlocked([&] {
      for (JournalRecord& r : to_arm) r.client_order_id = journal_.new_client_order_id();
      return journal_.arm(to_arm, dropped);
    });
    arming_failed_ = !written.ok();
    if (!written.ok()) {
      log_.diag("Order journal:", written.error().text);
      log_.error(join("Order journal: cannot arm order ids:", written.error().text));
      break;
    }
    dropped.clear();
    for (const JournalRecord& r : to_arm) {
      if (armed_fits(r.pair, r) && !armed_ids_.contains(r.pair)) {
        armed_ids_[r.pair] = r;
      } else {
        dropped.push_back(r.client_order_id);
      }
    }
  }
  arming_ = false;
}

void Trader::mark_done(const std::string& client_order_id) {
  const Status done = state_.mutex().run_unlocked([&] { return journal_.mark_done(client_order_id); });
  if (!done.ok()) {
    // The record stays pending: the next start asks the exchange again and finds the
    // outcome already in the pair list.
    log_.diag("Order journal:", done.error().text);
    log_.error(join("Order journal:", done.error().text));
  }
}

bool Trader::check_order_size(int i, float ask, float bid) {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.side == Side::kNeither) return true;
  if (p.side == Side::kBuy && ask == 0) {
    log_.diag("value_buy is ZERO (BAL)!!!");
    return false;
  }
  const float value = next_order_value(p, ask, bid);
  if (p.min_notional > value) {
    log_.diag(kRed, p.symbol() + (p.side == Side::kSell ? " Sell Value: " : " Buy Value: "), value, " < ",
              p.min_notional, kNormal);
    return false;
  }
  return true;
}

BalanceShortfall Trader::shortfall_of(int i, float ask, float bid) const {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  const bool sell = p.side == Side::kSell;
  BalanceShortfall shortfall;
  shortfall.pair = p.pair_name();
  shortfall.next_order = sell ? Side::kSell : Side::kBuy;
  shortfall.free_balance = sell ? p.base_free + " " + p.base_asset : p.quote_free + " " + p.quote_asset;
  shortfall.order_value = float_text(sell || ask != 0 ? next_order_value(p, ask, bid) : 0.0f) + " " + p.quote_asset;
  shortfall.least_value = float_text(p.min_notional) + " " + p.quote_asset;
  return shortfall;
}

}  // namespace quolva
