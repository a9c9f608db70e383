#include <string>

#include "base/clock.h"
#include "base/number_text.h"
#include "engine/trader.h"

namespace quolva {

namespace {

constexpr const char* kRed = "\033[41m";
constexpr const char* kNormal = "\033[0m";
constexpr int kFilterFailure = -1013;  // the exchange's code for an order a symbol filter refused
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
  const char* upper;  // "BUY": the refusal and the order message
  const char* title;  // "Buy": the price and the error lines
  char base_sign;     // what the order does to the base balance: '+' a buy adds it
  char quote_sign;    // and to the quote balance
};

namespace {

constexpr OrderSideTexts kBuyTexts{"BUY", "Buy", '+', '-'};
constexpr OrderSideTexts kSellTexts{"SELL", "Sell", '-', '+'};

}  // namespace

void Trader::place_buy(int i, float price, float profit) { place(i, price, profit, exchange::Side::kBuy); }

void Trader::place_sell(int i, float price, float profit) { place(i, price, profit, exchange::Side::kSell); }

// The record is on disk before the request leaves: whatever happens to this process
// from then on, the next start can ask the exchange about the order. The lock is
// dropped for the journal's sync and again for the request.
void Trader::place(int i, float price, float profit, exchange::Side side) {
  const OrderSideTexts& texts = side == exchange::Side::kBuy ? kBuyTexts : kSellTexts;
  if (!may_place(i, price, side, texts)) return;
  const JournalRecord record = announce_order(i, price, profit, side, texts);
  const Status journaled = state_.mutex.run_unlocked([&] { return journal_.record(record); });
  if (!journaled.ok()) {
    const std::string line = texts.title + std::string(" Order Error : ") + journaled.error().text;
    log_.diag(line);
    log_.error(line);
    log_.order(line);
    if (state_.pair_still_at(i, record.symbol)) state_.set_pair_line(i, LineLevel::kError, line);
    return;
  }
  auto reply = state_.mutex.run_unlocked([&] {
    return client_.new_market_order(record.symbol, side, record.quantity, record.client_order_id);
  });
  state_.vitals.order_sent();
  // The chart marks every order that may have reached the exchange.
  if (reply.ok() || !refused(reply.error())) {
    state_.price_history.record_order(record.symbol, wall_clock_ms(),
                                      side == exchange::Side::kBuy ? Side::kBuy : Side::kSell, record.price);
  }
  if (!reply.ok()) return order_failed(i, record, reply.error(), texts);
  order_placed(i, record, reply.value());
}

// The refusals before anything is written: an order the last size check found too
// small, a paused pair, a process that is ending, a buy at price 0. A sell at 0 is
// not refused.
bool Trader::may_place(int i, float price, exchange::Side side, const OrderSideTexts& texts) {
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
  if (!p.order_size_ok) {
    log_.diag(kRed, p.symbol() + " " + texts.upper + " ORDER:Amount not enough, cancelled!", kNormal);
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
  if (side == exchange::Side::kBuy && price == 0) {
    log_.diag("Value is ZERO (BUY ORDER)!!!");
    return false;
  }
  return true;
}

// The order's price becomes the pair's reference for its side, its quantity is cut
// to the symbol's places, and the order message goes to the diagnostic and order logs
// and the pair's info line. Returns the journal record of the order.
JournalRecord Trader::announce_order(int i, float price, float profit, exchange::Side side, const OrderSideTexts& texts) {
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  double quantity_units;
  if (side == exchange::Side::kBuy) {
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
      format("%s Making %s order, %s Price: %f, (%c%s %s) (%c%s %s) Profit :~%% %f", symbol.c_str(), texts.upper,
             texts.title, price, texts.base_sign, quantity.c_str(), p.base_asset.c_str(), texts.quote_sign,
             amount.c_str(), p.quote_asset.c_str(), profit * 100.0f);
  log_.diag(message);
  state_.set_pair_line(i, LineLevel::kInfo, message);
  log_.order(message);
  return JournalRecord{journal_.new_client_order_id(), i, symbol, side, p.side, price, quantity};
}

void Trader::order_failed(int i, const JournalRecord& record, const Error& error, const OrderSideTexts& texts) {
  const std::string& symbol = record.symbol;
  const std::string line = texts.title + std::string(" Order Error : ") + error.text;
  log_.diag(line);
  log_.error(line);
  log_.order(line);
  const bool still_here = state_.pair_still_at(i, symbol);
  const bool refusal = refused(error);
  if (refusal && state_.events() != nullptr) {
    const int at = still_here ? i : state_.find_pair(symbol);
    state_.events()->order_refused(at >= 0 ? state_.pairs[static_cast<size_t>(at)].pair_name() : symbol, record.side,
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
  state_.vitals.order_refused(error.code);
  mark_done(record.client_order_id);
  if (error.code != kFilterFailure) return;
  // A filter refused the order: the symbol's rules may have changed, so take them
  // afresh for every pair. The order itself is not retried.
  auto info = state_.mutex.run_unlocked([&] { return client_.exchange_info(); });
  if (info.ok()) {
    state_.exchange_info = std::make_shared<const exchange::ExchangeInfo>(std::move(info).value());
    apply_market_rules();
  }
}

void Trader::order_placed(int i, const JournalRecord& record, const exchange::OrderReply& reply) {
  log_.diag("Order executed:", reply.raw);
  log_.order(join("OrderID :", reply.order_id, "executed"));
  if (!state_.pair_still_at(i, record.symbol)) {
    // The pair list was replaced while the order was on its way: no pair waits for it
    // here. Its journal record stays pending, so the next pass settles it.
    log_.error(join("OrderID :", reply.order_id, record.symbol, "placed while its pair was removed; not followed"));
    return;
  }
  await(i, record.symbol, record, reply.order_id);
  // The reply's fills and fees become the fill's ledger row.
  awaited_orders_[record.client_order_id].reply = reply;
}

void Trader::await(int i, const std::string& symbol, const JournalRecord& record, int64_t order_id) {
  if (PairConfig* row = state_.own_row(i, symbol)) {
    (record.side == exchange::Side::kBuy ? row->last_buy_price : row->last_sell_price) = record.price;
  }
  PairState& p = state_.pairs[static_cast<size_t>(i)];
  (record.side == exchange::Side::kBuy ? p.last_buy_price : p.last_sell_price) = record.price;
  p.awaiting_fill = true;
  p.awaited_order_id = order_id;
  p.awaited_client_id = record.client_order_id;
  awaited_orders_[record.client_order_id].side = record.side;
}

void Trader::mark_done(const std::string& client_order_id) {
  const Status done = state_.mutex.run_unlocked([&] { return journal_.mark_done(client_order_id); });
  if (!done.ok()) {
    // The record stays pending: the next start asks the exchange again and finds the
    // outcome already in the pair list.
    log_.diag("Order journal:", done.error().text);
    log_.error(join("Order journal:", done.error().text));
  }
}

bool Trader::check_order_size(int i, float ask, float bid) {
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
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
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
  const bool sell = p.side == Side::kSell;
  BalanceShortfall shortfall;
  shortfall.pair = p.pair_name();
  shortfall.next_order = sell ? exchange::Side::kSell : exchange::Side::kBuy;
  shortfall.free_balance = sell ? p.base_free + " " + p.base_asset : p.quote_free + " " + p.quote_asset;
  shortfall.order_value = float_text(sell || ask != 0 ? next_order_value(p, ask, bid) : 0.0f) + " " + p.quote_asset;
  shortfall.least_value = float_text(p.min_notional) + " " + p.quote_asset;
  return shortfall;
}

}  // namespace quolva
