/*
 * Turns the recorder's payload structs into JSON text and reads them back. Each writer builds its
 * text with json::Writer. Each struct reader goes through Members, which remembers a failed read,
 * so the reader takes its members in turn and tests ok() once before it trusts any of them. Pair
 * rows and exchange information are serialized again from the parsed payload and handed to the
 * parsers of the pair list and the exchange client. A key renamed in a writer must be renamed in
 * its reader too.
 */
#include "engine/record_payloads.h"

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "exchange/replies.h"

namespace quolva {

namespace {

namespace bj = boost::json;

// Used in both directions: outcome_json finds the name by the call, parse_outcome the call by the
// name. Changing a name makes parse_outcome refuse the records already written with the old one.
constexpr std::pair<CallKind, std::string_view> kCalls[] = {
    {CallKind::kAccount, "account"}, {CallKind::kExchangeInfo, "info"}, {CallKind::kOrder, "order"},
    {CallKind::kQuery, "query"},     {CallKind::kOpenOrders, "open"},   {CallKind::kTrades, "trades"},
};

std::string_view side_word(Side side) { return side == Side::kBuy ? "BUY" : "SELL"; }

// Members of one payload object, read with their types; the first that is missing
// or of another type makes the read fail.
class Members {
 public:
  // Text that does not parse and JSON whose top value is not an object both leave object_ null, so
  // ok() is false from the start and get() finds nothing.
  Members(std::string_view json, std::string_view kind) : kind_(kind) {
    boost::system::error_code ec;
    value_ = bj::parse(json, ec);
    if (!ec) object_ = value_.if_object();
  }
  bool ok() const { return object_ != nullptr && !failed_; }
  Error error() const { return Error{"a \"" + std::string(kind_) + "\" record that is not of its form"}; }

  const bj::value* get(std::string_view key) const { return object_ ? object_->if_contains(key) : nullptr; }
  // A failed read returns an empty text and the caller goes on; the value means nothing until ok()
  // has been tested.
  std::string text(std::string_view key) {
    const bj::value* v = get(key);
    if (v && v->is_string()) return std::string(v->get_string());
    failed_ = true;
    return {};
  }
  // For optional members: one of another type counts as absent, gives the fallback and leaves ok()
  // as it was.
  std::string text_or(std::string_view key, std::string fallback) const {
    const bj::value* v = get(key);
    return v && v->is_string() ? std::string(v->get_string()) : fallback;
  }
  int64_t integer(std::string_view key) {
    const bj::value* v = get(key);
    if (v && v->is_int64()) return v->get_int64();
    // An unsigned value is taken only if it fits int64_t. A number written with a fraction or
    // exponent, such as 1.0, is parsed as a double and fails the read.
    if (v && v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
    failed_ = true;
    return 0;
  }
  int64_t integer_or(std::string_view key, int64_t fallback) const {
    const bj::value* v = get(key);
    return v && v->is_int64() ? v->get_int64() : fallback;
  }
  bool flag(std::string_view key) {
    const bj::value* v = get(key);
    if (v && v->is_bool()) return v->get_bool();
    failed_ = true;
    return false;
  }
  // A member's JSON text as it stands.
  std::string raw(std::string_view key) {
    // Serialized from the parsed value, so the input's spacing is not kept. A member holding JSON
    // null is present and gives the text "null"; only an absent one fails.
    const bj::value* v = get(key);
    if (v) return bj::serialize(*v);
    failed_ = true;
    return {};
  }
  // For what the typed reads cannot see, such as a call name that parse_outcome does not know.
  void fail() { failed_ = true; }

 private:
  std::string_view kind_;
  bj::value value_;
  // Points into value_, so value_ must stay in place and unchanged; a copied Members would still
  // point into the original.
  const bj::object* object_ = nullptr;
  bool failed_ = false;
};

// The list parser's own error is dropped here; callers answer with Members::error(), which names
// the record kind.
std::optional<std::vector<PairConfig>> rows_of(const std::string& list_json) {
  auto rows = parse_pair_list(list_json);
  if (!rows.ok()) return std::nullopt;
  return std::move(rows).value();
}

void write_rows(json::Writer& w, const std::vector<PairConfig>& rows) {
  w.begin_array();
  for (const PairConfig& row : rows) write_pair_row(w, row);
  w.end_array();
}

}  // namespace

std::string exchange_info_json(const exchange::ExchangeInfo& info) {
  json::Writer w;
  w.begin_object().key("symbols").begin_array();
  for (const exchange::SymbolInfo& s : info.symbols) {
    w.begin_object();
    w.key("symbol").value(s.symbol).key("status").value(s.status);
    w.key("baseAsset").value(s.base_asset).key("quoteAsset").value(s.quote_asset);
    // The places as the exchange states them, so a replay's ledger writes what the
    // daemon's would have.
    w.key("baseAssetPrecision").value(int32_t{s.places.base}).key("quoteAssetPrecision").value(int32_t{s.places.quote});
    w.key("baseCommissionPrecision").value(int32_t{s.places.base_fee});
    w.key("quoteCommissionPrecision").value(int32_t{s.places.quote_fee});
    w.key("filters").begin_array();
    // The tick size is rebuilt from the number of price places: 0 gives "1", 1 gives "0.1", and 3
    // gives "0." + "00" + "1" = "0.001".
    const std::string tick =
        s.places.price == 0 ? "1" : "0." + std::string(static_cast<size_t>(s.places.price - 1), '0') + "1";
    w.begin_object().key("filterType").value("PRICE_FILTER").key("tickSize").value(tick).end_object();
    for (const exchange::SymbolFilter& f : s.filters) {
      w.begin_object().key("filterType").value(f.filter_type);
      for (const auto& [key, value] : f.values) w.key(key).value(value);
      w.end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<exchange::ExchangeInfo> read_exchange_info_file(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  auto info = exchange::parse_exchange_info(text.value());
  // The parser's text gets the path in front, so the message tells which file was bad.
  if (!info.ok()) return Error{path + ": " + info.error().text};
  return info;
}

std::string start_json(const StartRecord& start) {
  json::Writer w;
  w.begin_object().key("version").value(start.version).key("paper").value(start.paper).key("ledger")
      .value(start.ledger).end_object();
  return w.take();
}

Result<StartRecord> parse_start(std::string_view json) {
  Members m(json, "start");
  StartRecord start;
  start.version = m.text("version");
  start.paper = m.flag("paper");
  start.ledger = m.text("ledger");
  if (!m.ok()) return m.error();
  return start;
}

std::string pass_json(const PassRecord& pass) {
  json::Writer w;
  w.begin_object().key("rows");
  write_rows(w, pass.rows);
  w.key("info").raw(exchange_info_json(pass.info)).end_object();
  // An empty string tells the caller that the writer failed; a written payload has at least its
  // braces.
  return w.ok() ? w.take() : std::string();
}

Result<PassRecord> parse_pass(std::string_view json) {
  Members m(json, "pass");
  PassRecord pass;
  // If "rows" is missing, raw() hands on an empty text and marks the failure, so the test below
  // refuses the record whatever the list parser makes of it.
  auto rows = rows_of(m.raw("rows"));
  auto info = exchange::parse_exchange_info(m.raw("info"));
  if (!m.ok() || !rows || !info.ok()) return m.error();
  pass.rows = std::move(*rows);
  pass.info = std::move(info).value();
  return pass;
}

std::string row_record_json(const RowRecord& record) {
  json::Writer w;
  w.begin_object().key("p").value(record.pair).key("s").value(record.symbol).key("row");
  write_pair_row(w, record.row);
  w.end_object();
  return w.ok() ? w.take() : std::string();
}

Result<RowRecord> parse_row_record(std::string_view json) {
  Members m(json, "edit");
  RowRecord record;
  record.pair = static_cast<int32_t>(m.integer("p"));
  record.symbol = m.text("s");
  // The brackets make a list of the single row, so it passes through the same parser as a whole
  // pair list. The result must then hold exactly one row.
  auto rows = rows_of("[" + m.raw("row") + "]");
  if (!m.ok() || !rows || rows->size() != 1) return m.error();
  record.row = rows->front();
  return record;
}

std::string pairs_json(const std::vector<PairConfig>& rows) {
  json::Writer w;
  w.begin_object().key("rows");
  write_rows(w, rows);
  w.end_object();
  return w.ok() ? w.take() : std::string();
}

Result<std::vector<PairConfig>> parse_pairs(std::string_view json) {
  Members m(json, "pairs");
  auto rows = rows_of(m.raw("rows"));
  if (!m.ok() || !rows) return m.error();
  return std::move(*rows);
}

std::string pause_json(const PairAction& action) {
  json::Writer w;
  w.begin_object().key("p").value(action.pair).key("s").value(action.symbol).key("paused").value(action.paused)
      .end_object();
  return w.take();
}

std::string manual_json(const PairAction& action) {
  json::Writer w;
  w.begin_object().key("p").value(action.pair).key("s").value(action.symbol).key("side")
      .value(side_word(action.side)).end_object();
  return w.take();
}

// Reads what both pause_json and manual_json write. Neither "paused" nor "side" is required, as
// each writer leaves out the other's member: a pause comes back with side kBuy, a manual action
// with paused false.
Result<PairAction> parse_pair_action(std::string_view json) {
  Members m(json, "pause");
  PairAction action;
  action.pair = static_cast<int32_t>(m.integer("p"));
  action.symbol = m.text("s");
  if (const bj::value* paused = m.get("paused"); paused && paused->is_bool()) action.paused = paused->get_bool();
  action.side = m.text_or("side", "BUY") == "SELL" ? Side::kSell : Side::kBuy;
  if (!m.ok()) return m.error();
  return action;
}

std::string outcome_json(const Outcome& o) {
  json::Writer w;
  std::string_view kind;
  for (const auto& [call, name] : kCalls)
    if (call == o.call) kind = name;
  w.begin_object().key("k").value(kind).key("e").value(o.event);
  // Members that are empty or do not belong to the call are left out; parse_outcome fills them
  // with the same defaults that Outcome has.
  if (!o.symbol.empty()) w.key("s").value(o.symbol);
  if (o.call == CallKind::kOrder) w.key("side").value(side_word(o.side)).key("q").value(o.quantity);
  if (!o.client_order_id.empty()) w.key("c").value(o.client_order_id);
  if (o.call == CallKind::kTrades) w.key("o").value(o.order_id);
  // Exactly one of "err" and "ok" is written, and parse_outcome chooses its branch by whether
  // "err" is there.
  if (o.error) {
    w.key("err").begin_object().key("code").value(int64_t{o.error->code}).key("http")
        .value(int64_t{o.error->http_status}).key("text").value(o.error->text).end_object();
  } else {
    // raw() needs a JSON value, so an empty reply is written as null. It reads back as the text
    // "null", not as an empty reply.
    w.key("ok").raw(o.reply.empty() ? std::string_view("null") : std::string_view(o.reply));
  }
  w.end_object();
  return w.take();
}

Result<Outcome> parse_outcome(std::string_view json) {
  Members m(json, "R");
  Outcome o;
  const std::string kind = m.text("k");
  bool known = false;
  for (const auto& [call, name] : kCalls) {
    if (name == kind) {
      o.call = call;
      known = true;
    }
  }
  // The reads go on after this; the failure shows at the ok() test at the end.
  if (!known) m.fail();
  o.event = m.integer("e");
  o.symbol = m.text_or("s", "");
  o.side = m.text_or("side", "BUY") == "SELL" ? Side::kSell : Side::kBuy;
  o.quantity = m.text_or("q", "");
  o.client_order_id = m.text_or("c", "");
  o.order_id = m.integer_or("o", 0);
  if (const bj::value* err = m.get("err")) {
    // The nested object gets a Members of its own, with its own failure flag, which has to be
    // carried over to m. An "err" that is not an object fails here as well.
    Members e(bj::serialize(*err), "R");
    Error error;
    error.code = static_cast<int>(e.integer("code"));
    error.http_status = static_cast<int>(e.integer("http"));
    error.text = e.text("text");
    if (!e.ok()) m.fail();
    o.error = std::move(error);
  } else {
    // Without "err" the answer is required, so a record with neither member is refused.
    o.reply = m.raw("ok");
  }
  if (!m.ok()) return m.error();
  return o;
}

std::string account_reply_json(const exchange::AccountInfo& account) {
  json::Writer w;
  w.begin_object().key("balances").begin_array();
  for (const exchange::Balance& b : account.balances)
    w.begin_object().key("asset").value(b.asset).key("free").value(b.free).key("locked").value(b.locked).end_object();
  w.end_array().end_object();
  return w.take();
}

namespace {

// The id's key is a parameter because the two forms differ: "tradeId" for fills within an order
// reply, "id" in a list of trades.
void write_trade(json::Writer& w, const exchange::TradeFill& t, std::string_view id_key) {
  w.begin_object().key("price").value(t.price).key("qty").value(t.qty).key("commission").value(t.commission)
      .key("commissionAsset").value(t.commission_asset).key(id_key).value(t.trade_id);
  // Zero stands for a time that is not known, so the member is left out rather than written as 0.
  if (t.time_ms != 0) w.key("time").value(t.time_ms);
  w.end_object();
}

}  // namespace

std::string order_reply_json(const exchange::OrderReply& reply) {
  json::Writer w;
  w.begin_object().key("orderId").value(reply.order_id);
  // An empty status and a zero time are left out, while "fills" is written even when there are
  // none.
  if (!reply.status.empty()) w.key("status").value(reply.status);
  if (reply.transact_time_ms != 0) w.key("transactTime").value(reply.transact_time_ms);
  w.key("fills").begin_array();
  for (const exchange::TradeFill& t : reply.fills) write_trade(w, t, "tradeId");
  w.end_array().end_object();
  return w.take();
}

std::string order_json(const exchange::Order& order) {
  json::Writer w;
  exchange::write_order(w, order);
  return w.take();
}

std::string orders_json(const std::vector<exchange::Order>& orders) {
  json::Writer w;
  w.begin_array();
  for (const exchange::Order& o : orders) exchange::write_order(w, o);
  w.end_array();
  return w.take();
}

std::string trades_json(const std::vector<exchange::TradeFill>& trades) {
  json::Writer w;
  w.begin_array();
  for (const exchange::TradeFill& t : trades) write_trade(w, t, "id");
  w.end_array();
  return w.take();
}

}  // namespace quolva
