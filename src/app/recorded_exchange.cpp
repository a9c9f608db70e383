/*
 * Answers the calls of a replayed trader from recorded outcomes instead of an exchange. begin_step
 * loads a step's outcomes, the calls take them one at a time by a text key, and end_step keeps the
 * last outcome of each key for later steps that recorded none. Orders are stricter: one that the
 * step did not record is filled here and remembered, so that later queries for it and its trades
 * can be answered. A map from the replay's client order ids to the daemon's ties queries to the
 * recorded ones.
 */
#include "app/recorded_exchange.h"

#include "exchange/decimal_units.h"
#include "exchange/replies.h"

namespace quolva {

namespace {

std::string side_word(Side side) { return side == Side::kBuy ? "BUY" : "SELL"; }

// What a call is matched by.
std::string key_of(const Outcome& o) {
  // An order's key leaves out its client order id, because the replay's id may differ from the
  // recorded one; a query's key needs it, in the daemon's form. Example: "order BTCUSDT BUY".
  switch (o.call) {
    case CallKind::kAccount: return "account";
    case CallKind::kExchangeInfo: return "info";
    case CallKind::kOrder: return "order " + o.symbol + " " + side_word(o.side);
    case CallKind::kQuery: return "query " + o.symbol + " " + o.client_order_id;
    case CallKind::kOpenOrders: return "open " + o.symbol;
    case CallKind::kTrades: return "trades " + o.symbol + " " + std::to_string(o.order_id);
  }
  return "";
}

// The order as a query would show it once its reply came: the reply's status, and
// what its fills add up to.
exchange::Order order_of_reply(const std::string& symbol, const std::string& client_order_id,
                                   const exchange::OrderReply& reply) {
  exchange::Order order;
  order.symbol = symbol;
  order.order_id = reply.order_id;
  order.client_order_id = client_order_id;
  order.status = reply.status.empty() ? "FILLED" : reply.status;
  // Sums in units of 1e-8: fills of 0.5 at 100 and 0.25 at 104 give a quantity of 0.75 and a quote
  // amount of 76. A quantity or price that does not parse counts as 0.
  int64_t quantity = 0, quote = 0;
  for (const exchange::TradeFill& fill : reply.fills) {
    const int64_t qty = exchange::parse_units(fill.qty).value_or(0);
    quantity += qty;
    quote += exchange::multiply_units(qty, exchange::parse_units(fill.price).value_or(0));
  }
  order.executed_qty = exchange::format_units(quantity);
  order.orig_qty = order.executed_qty;
  order.cummulative_quote_qty = exchange::format_units(quote);
  order.price = "0.00000000";
  order.type = "MARKET";
  order.time = reply.transact_time_ms;
  order.update_time = reply.transact_time_ms;
  return order;
}

}  // namespace

void RecordedExchange::begin_step(std::vector<StepOutcome> outcomes, const exchange::DepthEvent* event) {
  step_ = std::move(outcomes);
  taken_.assign(step_.size(), false);
  if (event) {
    event_ = *event;
  } else {
    event_.reset();
  }
}

void RecordedExchange::end_step() {
  // Goes through the outcomes in recorded order, so of several with one key the last stays,
  // including those the replay never asked for.
  for (const StepOutcome& s : step_) {
    latest_[key_of(s.outcome)] = s.outcome;
    if (s.outcome.call == CallKind::kOrder && !s.outcome.error) {
      if (auto reply = exchange::parse_order_reply(s.outcome.reply); reply.ok())
        replies_[s.outcome.client_order_id] = std::move(reply).value();
    }
  }
  step_.clear();
  taken_.clear();
}

std::optional<Outcome> RecordedExchange::answer(const std::string& key) {
  for (size_t i = 0; i < step_.size(); ++i) {
    if (taken_[i] || key_of(step_[i].outcome) != key) continue;
    taken_[i] = true;
    if (catch_up_) catch_up_(step_[i].seq);
    // Updated at once, not just in end_step: with two outcomes of a key in the step, a third call
    // gets the second again.
    latest_[key] = step_[i].outcome;
    return step_[i].outcome;
  }
  const auto it = latest_.find(key);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

Result<exchange::AccountInfo> RecordedExchange::account() {
  const auto o = answer("account");
  if (!o) return Error{"no balances recorded yet"};
  if (o->error) return *o->error;
  return exchange::parse_account(o->reply);
}

Result<exchange::ExchangeInfo> RecordedExchange::exchange_info() {
  const auto o = answer("info");
  if (!o) return Error{"no exchange information recorded here"};
  if (o->error) return *o->error;
  return exchange::parse_exchange_info(o->reply);
}

Result<exchange::OrderReply> RecordedExchange::new_market_order(const std::string& symbol, Side side,
                                                                const std::string& quantity,
                                                                const std::string& client_order_id) {
  Outcome wanted = outcome_of(CallKind::kOrder);
  wanted.symbol = symbol;
  wanted.side = side;
  const std::string key = key_of(wanted);
  SentOrder sent{symbol, side, quantity, false, "", std::nullopt};
  // Only this step's own order answers: an order is never taken from another place.
  std::optional<Outcome> o;
  // Same search as in answer(), but without the fallback to latest_, which would fill an old order
  // a second time. The quantity is not compared: the recorded fills stand, and on_order_ gets the
  // quantity asked for.
  for (size_t i = 0; i < step_.size() && !o; ++i) {
    if (taken_[i] || key_of(step_[i].outcome) != key) continue;
    taken_[i] = true;
    if (catch_up_) catch_up_(step_[i].seq);
    o = step_[i].outcome;
  }
  if (!o) {
    if (on_order_) on_order_(sent);
    return fill_unrecorded(symbol, side, quantity, client_order_id);
  }
  sent.recorded = true;
  sent.live_client_order_id = o->client_order_id;
  sent.refusal = o->error;
  // Noted before a refusal returns, so that a query after a refused order also looks under the
  // daemon's id.
  live_ids_[client_order_id] = o->client_order_id;
  if (on_order_) on_order_(sent);
  if (o->error) return *o->error;
  auto reply = exchange::parse_order_reply(o->reply);
  // Saved now, not just in end_step, so that a query within this same step already finds it.
  if (reply.ok()) replies_[o->client_order_id] = reply.value();
  return reply;
}

exchange::OrderReply RecordedExchange::fill_unrecorded(const std::string& symbol, Side side,
                                                       const std::string& quantity,
                                                       const std::string& client_order_id) {
  std::string price = "0";
  if (event_) {
    // A buy pays the first ask and a sell gets the first bid; without an event, or with that side
    // empty, the price stays "0".
    const auto& levels = side == Side::kBuy ? event_->asks : event_->bids;
    if (!levels.empty()) price = levels.front().price;
  }
  exchange::OrderReply reply;
  reply.order_id = next_unrecorded_id_++;
  reply.status = "FILLED";
  reply.fills.push_back({price, quantity, "0", "", reply.order_id, 0});
  reply.raw = order_reply_json(reply);
  unrecorded_[client_order_id] = order_of_reply(symbol, client_order_id, reply);
  unrecorded_trades_[reply.order_id] = reply.fills;
  return reply;
}

Result<exchange::Order> RecordedExchange::query_order(const std::string& symbol,
                                                          const std::string& client_order_id) {
  // Looks in order at the orders filled here, the recorded queries, and the reply to the order
  // itself; an id found in none of them is answered as unknown.
  if (const auto it = unrecorded_.find(client_order_id); it != unrecorded_.end()) return it->second;
  const auto live = live_ids_.find(client_order_id);
  // An id the daemon never sent an order under is unknown to the exchange.
  Outcome wanted = outcome_of(CallKind::kQuery);
  wanted.symbol = symbol;
  wanted.client_order_id = live == live_ids_.end() ? client_order_id : live->second;
  if (const auto o = answer(key_of(wanted))) {
    if (o->error) return *o->error;
    auto order = exchange::parse_order(o->reply);
    // The trader knows the order by its own id, so the daemon's is replaced in the answer.
    if (order.ok()) order.value().client_order_id = client_order_id;
    return order;
  }
  if (live != live_ids_.end()) {
    if (const auto reply = replies_.find(live->second); reply != replies_.end())
      return order_of_reply(symbol, client_order_id, reply->second);
  }
  Error unknown{"<APIError> code=-2013, msg=Order does not exist.", exchange::kUnknownOrder, 400};
  return unknown;
}

Result<std::vector<exchange::TradeFill>> RecordedExchange::my_trades(const std::string& symbol, int64_t order_id) {
  if (const auto it = unrecorded_trades_.find(order_id); it != unrecorded_trades_.end()) return it->second;
  Outcome wanted = outcome_of(CallKind::kTrades);
  wanted.symbol = symbol;
  wanted.order_id = order_id;
  const auto o = answer(key_of(wanted));
  if (!o) return Error{"no trades of order " + std::to_string(order_id) + " recorded"};
  if (o->error) return *o->error;
  return exchange::parse_my_trades(o->reply);
}

Result<std::vector<exchange::Order>> RecordedExchange::open_orders(const std::string& symbol) {
  Outcome wanted = outcome_of(CallKind::kOpenOrders);
  wanted.symbol = symbol;
  const auto o = answer(key_of(wanted));
  if (!o) return std::vector<exchange::Order>{};
  if (o->error) return *o->error;
  return exchange::parse_open_orders(o->reply);
}

Status RecordedExchange::cancel_order(const std::string&, int64_t) {
  // Nothing is looked up: each cancel gets the exchange's answer for an order it does not know.
  return Error{"<APIError> code=-2011, msg=Unknown order sent.", -2011, 400};
}

}  // namespace quolva
