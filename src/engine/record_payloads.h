// The JSON payloads of a recording's records (record_lines.h), written where the
// daemon makes them and read where a replay takes them up. What the exchange
// answered keeps the exchange's own JSON form, read back by the client's reply
// parsers, so a replay sees the very values the trader saw.
//
// Pure functions: any thread. A reader fails with a text that names the record's
// kind when the payload is not of its form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/pair_list.h"
#include "exchange/client.h"

namespace quolva {

// The exchange information as JSON that exchange::parse_exchange_info reads back
// (every filter value as a text), and the reading of a file of it.
std::string exchange_info_json(const exchange::ExchangeInfo& info);
Result<exchange::ExchangeInfo> read_exchange_info_file(const std::string& path);

// "start": the process started.
struct StartRecord {
  std::string version;    // "version"
  bool paper = false;     // "paper": paper trading
  std::string ledger;     // "ledger": the ledger's folder in the working directory
};
std::string start_json(const StartRecord& start);
Result<StartRecord> parse_start(std::string_view json);

// "pass": a supervisor pass begins with `rows` (as read from the pair list) and the
// exchange information of their symbols.
struct PassRecord {
  std::vector<PairConfig> rows;    // "rows"
  exchange::ExchangeInfo info;     // "info"
};
std::string pass_json(const PassRecord& pass);
Result<PassRecord> parse_pass(std::string_view json);

// "edit" (a stored row edited) and "apply" (a stored row put in force): the pair's
// position and symbol, and the row as it then stands.
struct RowRecord {
  int32_t pair = 0;     // "p"
  std::string symbol;   // "s"
  PairConfig row;       // "row"
};
std::string row_record_json(const RowRecord& record);
Result<RowRecord> parse_row_record(std::string_view json);

// "pairs": the pair list the operator saved.
std::string pairs_json(const std::vector<PairConfig>& rows);
Result<std::vector<PairConfig>> parse_pairs(std::string_view json);

// "pause" and "manual": an operator's action on one pair.
struct PairAction {
  int32_t pair = 0;                            // "p"
  std::string symbol;                          // "s"
  bool paused = false;                         // "paused": pause only
  Side side = Side::kBuy;  // "side": manual only, "BUY" or "SELL"
};
std::string pause_json(const PairAction& action);
std::string manual_json(const PairAction& action);
Result<PairAction> parse_pair_action(std::string_view json);

// "R": one call of the trader to the exchange and its answer.
enum class CallKind {
  kAccount,       // "account": the balances (only those of the listed pairs' assets and BNB)
  kExchangeInfo,  // "info": the exchange information (only the listed symbols)
  kOrder,         // "order": a new market order
  kQuery,         // "query": an order asked for by its client order id
  kOpenOrders,    // "open": the open orders of a symbol
  kTrades,        // "trades": the trades of an order
};
struct Outcome {
  CallKind call = CallKind::kAccount;           // "k"
  int64_t event = 0;                            // "e": the depth record the step was on; 0 outside a step
  std::string symbol;                           // "s"
  Side side = Side::kBuy;   // "side": an order's
  std::string quantity;                         // "q": an order's
  std::string client_order_id;                  // "c": an order's, a query's
  int64_t order_id = 0;                         // "o": the trades'
  std::optional<Error> error;                   // "err": {"code","http","text"} when the call failed
  std::string reply;                            // "ok": the answer in the exchange's JSON form
};
// An outcome of `call` with nothing else set yet.
inline Outcome outcome_of(CallKind call) {
  Outcome o;
  o.call = call;
  return o;
}
std::string outcome_json(const Outcome& outcome);
Result<Outcome> parse_outcome(std::string_view json);

// The answers in the exchange's JSON forms (of an order every field,
// exchange::write_order; else the members the program reads).
std::string account_reply_json(const exchange::AccountInfo& account);
std::string order_reply_json(const exchange::OrderReply& reply);
std::string order_json(const exchange::Order& order);
std::string orders_json(const std::vector<exchange::Order>& orders);
std::string trades_json(const std::vector<exchange::TradeFill>& trades);

}  // namespace quolva
