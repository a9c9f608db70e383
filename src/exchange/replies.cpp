/*
 * Each parser follows the same path: parse_body builds a JSON document, the parser checks the
 * outer shape, and small helpers copy members out as text, integer or flag. The document lives
 * only as long as the parser's local variable, so results hold copies and never point into it. A
 * wrong shape ends the parse with bad_reply and no partial result, while an absent text member
 * merely reads as empty. Orders go through the kOrderFields table in both directions, so order_of
 * and write_order agree on keys and sequence. No state survives a call.
 */
#include "exchange/replies.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "exchange/order_fields.h"

namespace quolva::exchange {
namespace {

namespace json = boost::json;

// Caps what an error text quotes of a reply, which may be megabytes long.
constexpr std::size_t kQuotedBody_bytes = 100;

// Builds texts such as: bad reply from /api/v3/time: no integer "serverTime". Only the text is set
// here; with_status in the REST client adds the HTTP status afterwards.
Error bad_reply(std::string_view path, std::string_view what) {
  Error error;
  error.text = "bad reply from ";
  error.text += path;
  error.text += ": ";
  error.text += what;
  return error;
}

// The body as JSON, or the error that says it is not. The document's nodes come from
// blocks of their own, given back whole with the document: the full exchangeInfo is
// some hundred thousand small nodes, which from the heap would stay behind as
// scattered free space between what the program keeps (megabytes of private memory
// for the life of the process).
Result<json::value> parse_body(std::string_view path, std::string_view body) {
  // The error_code form of parse reports malformed input through ec instead of throwing, so a bad
  // body becomes an ordinary Error.
  boost::system::error_code ec;
  // The value holds a counted share of the resource, so the node blocks stay alive as long as the
  // document does, even after this function returns it.
  json::value value = json::parse(body, ec, json::make_shared_resource<json::monotonic_resource>());
  if (ec) {
    return bad_reply(path, "not JSON (" + ec.message() + "): " +
                               body_excerpt(body, kQuotedBody_bytes));
  }
  return value;
}

// Strings as they stand; numbers and booleans in their JSON text form; null as empty.
std::string text_of(const json::value& value) {
  // Strings have to be handled before serialize, which would wrap them in quotes and escape them:
  // "0.5" must come out as 0.5 without the quotes.
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return {};
  return json::serialize(value);
}

// The integer in `value`, false when it holds none that fits an int64_t.
bool int64_of(const json::value& value, int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return true;
  }
  // The range is checked before the cast: 9223372036854775808, one above the int64_t maximum, is
  // refused instead of turning negative.
  if (value.is_uint64() && value.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(value.get_uint64());
    return true;
  }
  // Doubles and digits inside a string are refused as well. `out` is untouched on failure, which
  // lets callers that ignore the result keep their default.
  return false;
}

// Absent, null and "" all give an empty text, so a caller that needs the member has to test for
// empty itself, as parse_exchange_info does for "symbol".
std::string text_member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member ? text_of(*member) : std::string();
}

// A fill of an order reply or a trade of myTrades; they differ in the id's key.
TradeFill trade_fill_of(const json::object& object, std::string_view id_key) {
  TradeFill fill;
  fill.price = text_member(object, "price");
  fill.qty = text_member(object, "qty");
  fill.commission = text_member(object, "commission");
  fill.commission_asset = text_member(object, "commissionAsset");
  // The id and the time are optional: when one is missing or no integer, the cast to void drops
  // the failure and the field keeps its default, so the trade still counts.
  if (const json::value* id = object.if_contains(id_key)) (void)int64_of(*id, fill.trade_id);
  if (const json::value* time = object.if_contains("time")) (void)int64_of(*time, fill.time_ms);
  return fill;
}

// A precision member of a symbol ("baseAssetPrecision": 8), kept to 0 to 8; `fallback`
// when it is absent or no such number.
int8_t places_member(const json::object& symbol, std::string_view key, int8_t fallback) {
  const json::value* member = symbol.if_contains(key);
  int64_t places = 0;
  // A negative number takes the fallback, but one above 8 is cut down: 12 gives 8. The cut comes
  // before the narrowing, so a huge value cannot wrap in the int8_t.
  if (member == nullptr || !int64_of(*member, places) || places < 0) return fallback;
  return static_cast<int8_t>(std::min<int64_t>(places, 8));
}

// The places of a price step ("0.01000000" gives 2): up to its last digit other than
// 0. A step without one (absent, "0") leaves 8.
int8_t places_of_step(const std::string& step) {
  const size_t point = step.find('.');
  const size_t last = step.find_last_of("123456789");
  // Tested first because npos is the largest size_t and would make the subtraction below
  // meaningless.
  if (last == std::string::npos) return 8;
  // A whole-number step has no places: in "1.00000000" the last non-zero digit is at 0, before the
  // point at 1. For "0.00001000" the point is at 1 and the digit at 6, giving 5.
  if (point == std::string::npos || last < point) return 0;
  return static_cast<int8_t>(std::min<size_t>(last - point, 8));
}

}  // namespace

std::string body_excerpt(std::string_view body, std::size_t max_bytes) {
  // The cut counts bytes, not characters, so it can fall inside a multi-byte UTF-8 character; a
  // shorter body is taken whole.
  std::string excerpt(body.substr(0, max_bytes));
  for (char& c : excerpt) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
    // non-ASCII character would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return excerpt;
}

Result<AccountInfo> parse_account(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/account";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  // This pointer and all those taken from it lead into `parsed`, which must stay in scope until
  // the last member has been copied.
  const json::object* root = parsed.value().if_object();
  if (!root) return bad_reply(kPath, "not a JSON object");
  const json::value* balances = root->if_contains("balances");
  // An empty array passes and gives an account without balances; a missing or null member does
  // not.
  if (!balances || !balances->is_array()) return bad_reply(kPath, "no \"balances\" array");

  AccountInfo info;
  for (const json::value& entry : balances->get_array()) {
    const json::object* balance = entry.if_object();
    if (!balance) return bad_reply(kPath, "a balance is not an object");
    info.balances.push_back({text_member(*balance, "asset"), text_member(*balance, "free"),
                             text_member(*balance, "locked")});
  }
  return info;
}

namespace {

// The REQUEST_WEIGHT limit of "rateLimits", per minute; 0 when none is stated in a
// form read here (a number of minutes, the limit a positive integer).
int64_t request_weight_limit(const json::object& root) {
  const json::value* limits = root.if_contains("rateLimits");
  if (limits == nullptr || !limits->is_array()) return 0;
  for (const json::value& entry : limits->get_array()) {
    const json::object* limit = entry.if_object();
    if (limit == nullptr || text_member(*limit, "rateLimitType") != "REQUEST_WEIGHT" ||
        text_member(*limit, "interval") != "MINUTE") {
      // An entry of another kind or interval is passed over, not treated as an error; the first
      // usable one decides.
      continue;
    }
    int64_t most = 0;
    // Stays 1 when "intervalNum" is absent, so the limit then counts as per minute.
    int64_t minutes = 1;
    const json::value* most_value = limit->if_contains("limit");
    const json::value* minutes_value = limit->if_contains("intervalNum");
    if (most_value == nullptr || !int64_of(*most_value, most) || most <= 0) continue;
    if (minutes_value != nullptr && (!int64_of(*minutes_value, minutes) || minutes <= 0)) continue;
    // Whole-number division: 12000 per 5 minutes gives 2400. A limit of 3 per 5 minutes would give
    // 0, which means "none stated", so the result is raised to at least 1.
    return std::max<int64_t>(1, most / minutes);
  }
  return 0;
}

}  // namespace

Result<ExchangeInfo> parse_exchange_info(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/exchangeInfo";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::object* root = parsed.value().if_object();
  if (!root) return bad_reply(kPath, "not a JSON object");
  const json::value* symbols = root->if_contains("symbols");
  if (!symbols || !symbols->is_array()) return bad_reply(kPath, "no \"symbols\" array");

  ExchangeInfo info;
  info.symbols.reserve(symbols->get_array().size());
  for (const json::value& entry : symbols->get_array()) {
    const json::object* symbol = entry.if_object();
    if (!symbol) return bad_reply(kPath, "a symbol is not an object");
    SymbolInfo out;
    out.symbol = text_member(*symbol, "symbol");
    // The name is the one text a symbol must have; the other members below may be missing and then
    // read as empty or as their fallback.
    if (out.symbol.empty()) return bad_reply(kPath, "a symbol without \"symbol\"");
    out.status = text_member(*symbol, "status");
    out.base_asset = text_member(*symbol, "baseAsset");
    out.quote_asset = text_member(*symbol, "quoteAsset");
    out.places.base = places_member(*symbol, "baseAssetPrecision", 8);
    // The inner call supplies the fallback: "quoteAssetPrecision" first, then "quotePrecision",
    // then 8.
    out.places.quote = places_member(*symbol, "quoteAssetPrecision", places_member(*symbol, "quotePrecision", 8));
    out.places.base_fee = places_member(*symbol, "baseCommissionPrecision", 8);
    out.places.quote_fee = places_member(*symbol, "quoteCommissionPrecision", 8);

    const json::value* filters = symbol->if_contains("filters");
    // A symbol without "filters" is accepted with none, but a member of another type, null
    // included, fails the whole reply.
    if (filters && !filters->is_array()) {
      return bad_reply(kPath, "\"filters\" of " + out.symbol + " is not an array");
    }
    if (filters) {
      for (const json::value& filter_value : filters->get_array()) {
        const json::object* filter = filter_value.if_object();
        if (!filter) return bad_reply(kPath, "a filter of " + out.symbol + " is not an object");
        const json::value* type = filter->if_contains("filterType");
        const std::string type_text = type != nullptr ? text_of(*type) : std::string();
        // Only the price step's places are kept of the price filter.
        if (type_text == "PRICE_FILTER") out.places.price = places_of_step(text_member(*filter, "tickSize"));
        // This test must follow the tick size line above, so that the price places are taken
        // whether or not is_filter_read accepts the price filter.
        if (type == nullptr || !is_filter_read(type_text)) continue;
        SymbolFilter parsed_filter;
        for (const auto& member : *filter) {
          if (member.key() == "filterType") {
            parsed_filter.filter_type = text_of(member.value());
          } else {
            // Values stay texts under the exchange's own keys; turning them into amounts is left
            // to whoever reads the filter.
            parsed_filter.values.emplace_back(std::string(member.key()), text_of(member.value()));
          }
        }
        out.filters.push_back(std::move(parsed_filter));
      }
    }
    info.symbols.push_back(std::move(out));
  }
  // A missing limit does not fail the parse: the 0 it yields reaches RequestBudget::set_limit,
  // which then keeps the limit in force.
  info.request_weight_per_minute = request_weight_limit(*root);
  return info;
}

Result<OrderReply> parse_order_reply(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/order";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::object* root = parsed.value().if_object();
  // A root that is no object gives a null order_id too, so the single check below refuses both
  // cases and `root` can be dereferenced after it.
  const json::value* order_id = root ? root->if_contains("orderId") : nullptr;
  OrderReply reply;
  if (!order_id || !int64_of(*order_id, reply.order_id)) {
    // The order may well have been placed: quote the body so the log shows it.
    return bad_reply(kPath, "no integer \"orderId\": " + body_excerpt(body, kQuotedBody_bytes));
  }
  reply.status = text_member(*root, "status");
  reply.expiry_reason = text_member(*root, "expiryReason");
  if (const json::value* time = root->if_contains("transactTime")) (void)int64_of(*time, reply.transact_time_ms);
  if (const json::value* fills = root->if_contains("fills")) {
    if (!fills->is_array()) return bad_reply(kPath, "\"fills\" is not an array");
    for (const json::value& entry : fills->get_array()) {
      const json::object* fill = entry.if_object();
      if (!fill) return bad_reply(kPath, "a fill is not an object");
      reply.fills.push_back(trade_fill_of(*fill, "tradeId"));
    }
  }
  // The complete body is kept, unlike the shortened excerpt in an error text.
  reply.raw = std::string(body);
  return reply;
}

Result<std::vector<TradeFill>> parse_my_trades(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/myTrades";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::array* list = parsed.value().if_array();
  if (!list) return bad_reply(kPath, "not a JSON array");
  std::vector<TradeFill> trades;
  for (const json::value& entry : *list) {
    const json::object* trade = entry.if_object();
    if (!trade) return bad_reply(kPath, "a trade is not an object");
    // Here the trade's id is under "id", where a fill in an order reply has "tradeId". An empty
    // array gives an empty list, not an error.
    trades.push_back(trade_fill_of(*trade, "id"));
  }
  return trades;
}

namespace {

// One order object of a reply, field by field as kOrderFields says.
Result<Order> order_of(std::string_view path, const json::object& order) {
  Order record;
  for (const OrderField& field : kOrderFields) {
    // Each row sets one of its three member pointers, and an unset one tests false. A text row
    // cannot fail: absent or null becomes empty.
    if (field.text) {
      record.*field.text = text_member(order, field.key);
      continue;
    }
    const json::value* value = order.if_contains(field.key);
    // An absent number or flag keeps the default of Order. One that is present but null goes on to
    // the type checks and is refused.
    if (!value) continue;
    if (field.number && !int64_of(*value, record.*field.number)) {
      return bad_reply(path, "\"" + std::string(field.key) + "\" is not an integer");
    }
    if (field.flag) {
      if (!value->is_bool()) return bad_reply(path, "\"" + std::string(field.key) + "\" is not a boolean");
      record.*field.flag = value->get_bool();
    }
  }
  return record;
}

}  // namespace

Result<std::vector<Order>> parse_open_orders(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/openOrders";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::array* orders = parsed.value().if_array();
  if (!orders) return bad_reply(kPath, "not a JSON array");

  std::vector<Order> out;
  out.reserve(orders->size());
  for (const json::value& entry : *orders) {
    const json::object* order = entry.if_object();
    if (!order) return bad_reply(kPath, "an order is not an object");
    auto record = order_of(kPath, *order);
    // One unreadable order fails the whole list, so a caller never takes a shortened list for the
    // complete set of open orders.
    if (!record.ok()) return record.error();
    out.push_back(std::move(record).value());
  }
  return out;
}

Result<Order> parse_order(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/order";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::object* order = parsed.value().if_object();
  if (!order) return bad_reply(kPath, "not a JSON object");
  auto record = order_of(kPath, *order);
  if (!record.ok()) return record.error();
  // order_of demands no member, so even {} would pass as an order made of defaults; the status is
  // what proves that an order was returned.
  if (record.value().status.empty()) return bad_reply(kPath, "no \"status\"");
  // Read separately because kOrderFields has no row for it; for the same reason write_order does
  // not write it.
  record.value().expiry_reason = text_member(*order, "expiryReason");
  return record;
}

// The members of the reply are not looked at, so the caller learns only that the cancel was
// answered with an object.
Status parse_cancel_reply(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/order";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed.value().is_object()) return bad_reply(kPath, "not a JSON object");
  return Done{};
}

Result<int64_t> parse_server_time(std::string_view body) {
  constexpr std::string_view kPath = "/api/v3/time";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::object* root = parsed.value().if_object();
  // As with an order's id, a root of the wrong type and a missing member both end as a null
  // pointer and share one error.
  const json::value* server_time = root ? root->if_contains("serverTime") : nullptr;
  int64_t time_ms = 0;
  if (!server_time || !int64_of(*server_time, time_ms)) {
    return bad_reply(kPath, "no integer \"serverTime\"");
  }
  return time_ms;
}

Result<ApiRestrictions> parse_api_restrictions(std::string_view body) {
  constexpr std::string_view kPath = "/sapi/v1/account/apiRestrictions";
  auto parsed = parse_body(kPath, body);
  if (!parsed.ok()) return parsed.error();
  const json::object* root = parsed.value().if_object();
  if (!root) return bad_reply(kPath, "not a JSON object");
  ApiRestrictions restrictions;
  // Pairs each reply key with the flag it sets; another permission is read by adding a row here
  // and a member to ApiRestrictions.
  const std::pair<const char*, bool ApiRestrictions::*> kFlags[] = {
      {"ipRestrict", &ApiRestrictions::ip_restrict},
      {"enableWithdrawals", &ApiRestrictions::enable_withdrawals},
      {"enableInternalTransfer", &ApiRestrictions::enable_internal_transfer},
      {"enableSpotAndMarginTrading", &ApiRestrictions::enable_spot_trading},
  };
  for (const auto& [key, flag] : kFlags) {
    const json::value* value = root->if_contains(key);
    if (!value) continue;
    // A text such as "true" is refused, since reading it as false would report a permission as
    // switched off.
    if (!value->is_bool()) return bad_reply(kPath, std::string("\"") + key + "\" is not true or false");
    restrictions.*flag = value->get_bool();
  }
  return restrictions;
}

void write_order(quolva::json::Writer& w, const Order& o) {
  w.begin_object();
  // One pointer is set per row, so exactly one value follows each key. Empty texts, zeros and
  // false are written too, which makes order_of read back the same fields.
  for (const OrderField& field : kOrderFields) {
    w.key(field.key);
    if (field.text) w.value(o.*field.text);
    if (field.number) w.value(o.*field.number);
    if (field.flag) w.value(o.*field.flag);
  }
  w.end_object();
}

}  // namespace quolva::exchange
