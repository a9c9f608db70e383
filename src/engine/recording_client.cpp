/*
 * Each method calls the wrapped client first, then passes the result through record_outcome, which
 * writes one outcome record, and returns that same result to its caller. The outcome starts from
 * the kind of call and takes the call's arguments, so a record tells what was asked as well as
 * what came back. Account and exchange information are cut down in a copy made for the record.
 */
#include "engine/recording_client.h"

#include "base/clock.h"
#include "engine/record_payloads.h"

namespace quolva {

namespace {

// An outcome with the call's answer (or its error) filled in by `reply_of`.
template <class T, class ReplyOf>
void record_outcome(Recorder& recorder, Outcome outcome, const Result<T>& result, ReplyOf reply_of) {
  // Read after the inner call has returned, as is the wall clock below, so both belong to the
  // moment of the answer and not of the request.
  outcome.event = recorder.current_event();
  // A failed call is recorded too, with its error in place of a reply; reply_of runs only on a
  // success and needs no check of its own.
  if (result.ok()) {
    outcome.reply = reply_of(result.value());
  } else {
    outcome.error = result.error();
  }
  recorder.other(RecordKind::kOutcome, outcome_json(outcome), wall_clock_ms());
}

}  // namespace

Result<exchange::AccountInfo> RecordingClient::account() {
  auto result = inner_.account();
  record_outcome(recorder_, outcome_of(CallKind::kAccount), result, [&](const exchange::AccountInfo& account) {
    // Only balances are copied, so any other field is written at its default. With BTC, BNB and
    // ETH held and only BTC of interest, the record has BTC and BNB while the caller still gets
    // all three.
    exchange::AccountInfo kept;
    for (const exchange::Balance& b : account.balances)
      if (b.asset == "BNB" || recorder_.interesting_asset(b.asset)) kept.balances.push_back(b);
    return account_reply_json(kept);
  });
  return result;
}

Result<exchange::ExchangeInfo> RecordingClient::exchange_info() {
  auto result = inner_.exchange_info();
  record_outcome(recorder_, outcome_of(CallKind::kExchangeInfo), result, [&](const exchange::ExchangeInfo& info) {
    // With no symbol of interest the record is still written, with an empty symbol list.
    exchange::ExchangeInfo kept;
    for (const exchange::SymbolInfo& s : info.symbols)
      if (recorder_.interesting_symbol(s.symbol)) kept.symbols.push_back(s);
    return exchange_info_json(kept);
  });
  return result;
}

Result<exchange::OrderReply> RecordingClient::new_market_order(const std::string& symbol, Side side,
                                                               const std::string& quantity,
                                                               const std::string& client_order_id) {
  auto result = inner_.new_market_order(symbol, side, quantity, client_order_id);
  // Filled in whether or not the order succeeded, so a refused order can still be matched by its
  // client order id. The quantity stays the text that was sent, with no rounding.
  Outcome outcome = outcome_of(CallKind::kOrder);
  outcome.symbol = symbol;
  outcome.side = side;
  outcome.quantity = quantity;
  outcome.client_order_id = client_order_id;
  record_outcome(recorder_, std::move(outcome), result,
                 [](const exchange::OrderReply& r) { return order_reply_json(r); });
  return result;
}

Result<exchange::Order> RecordingClient::query_order(const std::string& symbol,
                                                         const std::string& client_order_id) {
  auto result = inner_.query_order(symbol, client_order_id);
  Outcome outcome = outcome_of(CallKind::kQuery);
  outcome.symbol = symbol;
  outcome.client_order_id = client_order_id;
  record_outcome(recorder_, std::move(outcome), result, [](const exchange::Order& o) { return order_json(o); });
  return result;
}

Result<std::vector<exchange::TradeFill>> RecordingClient::my_trades(const std::string& symbol, int64_t order_id) {
  auto result = inner_.my_trades(symbol, order_id);
  // Keyed by the exchange's order id, where query_order goes by the client order id.
  Outcome outcome = outcome_of(CallKind::kTrades);
  outcome.symbol = symbol;
  outcome.order_id = order_id;
  record_outcome(recorder_, std::move(outcome), result,
                 [](const std::vector<exchange::TradeFill>& t) { return trades_json(t); });
  return result;
}

Result<std::vector<exchange::Order>> RecordingClient::open_orders(const std::string& symbol) {
  auto result = inner_.open_orders(symbol);
  // An empty list is a success and is recorded as a reply: Trader::gone_from_open_orders takes an
  // order's absence from it as news, but an error as a failed check.
  Outcome outcome = outcome_of(CallKind::kOpenOrders);
  outcome.symbol = symbol;
  record_outcome(recorder_, std::move(outcome), result,
                 [](const std::vector<exchange::Order>& o) { return orders_json(o); });
  return result;
}

}  // namespace quolva
