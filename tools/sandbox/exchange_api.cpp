/*
 * Answers the exchange's REST requests from the simulated market. ExchangeApi::handle() decodes a
 * request into a Call, finds its Endpoint, asks weight_ to admit it, checks the signature if the
 * endpoint is signed and runs the handler, which returns a reply or an error in the exchange's
 * form. An injected fault replaces the reply only afterwards, so an order can be placed and still
 * be answered with a failure. Faults, delay, restrictions and counts are guarded by mutex_, which
 * is not held while a handler runs.
 */
#include "exchange_api.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <utility>
#include <variant>
#include <vector>

#include "decimal.h"
#include "replies.h"
#include "signing.h"

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr int64_t kDefaultRecvWindow_ms = 5000;
constexpr int64_t kMaxRecvWindow_ms = 60000;
// How far a timestamp may run ahead of the server clock: 999 ms passes, 1000 ms is refused.
constexpr int64_t kFutureTolerance_ms = 1000;
constexpr size_t kDepthLevels = 100;       // GET /api/v3/depth without a limit
constexpr size_t kMostDepthLevels = 5000;  // a larger limit is cut to this
// What /sandbox/requests counts a request under when it names no endpoint served.
constexpr std::string_view kUnknownEndpoint = "unknown endpoint";

// Decoded request parameters, in the order sent (query first, then body).
using Params = std::vector<std::pair<std::string, std::string>>;

// The result points into `params`, so it holds only while the vector is unchanged. Null means not
// sent; a name sent with an empty value gives a pointer to an empty string, which callers test for
// where it matters.
const std::string* find(const Params& params, const std::string& name) {
  const std::string* found = nullptr;  // the last one wins, as on the exchange
  for (const auto& [key, value] : params)
    if (key == name) found = &value;
  return found;
}

// Appends the decoded pairs, so query and body can share one list. params_view throws on bad
// percent-encoding before a pair is added, and that becomes false here.
bool append_params(std::string_view text, Params& params) {
  if (text.empty()) return true;
  try {
    boost::urls::encoding_opts opts;
    // Decodes a plus sign as a space, as in form encoding.
    opts.space_as_plus = true;
    for (auto param : boost::urls::params_view(text, opts))
      params.emplace_back(param.key, param.value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Amounts go out as decimal texts, so that a client loses no digits to a double.
json::string dec(int64_t units) { return json::string(format_units(units)); }

HttpReply json_reply(json::value body, unsigned status = 200) {
  return HttpReply{status, json::serialize(body)};
}

HttpReply error_reply(const ApiError& error) {
  return json_reply(json::object{{"code", error.code}, {"msg", error.msg}}, error.http_status);
}

// Serves for values that were sent but cannot be used as well, such as quantity=0: one code,
// -1102, covers absent, empty and malformed.
HttpReply missing(const std::string& name) {
  return error_reply({400, -1102,
                      "Mandatory parameter '" + name +
                          "' was not sent, was empty/null, or malformed."});
}

// The whole text must be a number: "12x" and " 12" give nothing, and neither does one that
// overflows. Null is accepted, so the result of find() can be passed straight in. A minus sign is
// read too, so a caller that needs a positive number checks for it.
std::optional<int64_t> parse_int(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

HttpReply illegal(const std::string& name, const std::string& range) {
  return error_reply({400, -1100, "Illegal characters found in parameter '" + name +
                                      "'; legal range is '" + range + "'."});
}

// What the endpoints read of the API's own state, copied at the request's start.
struct ApiState {
  json::object restrictions;  // the apiRestrictions answer
  int weight_limit = 0;       // REQUEST_WEIGHT per minute
};

// The request as the endpoints see it.
struct Call {
  http::verb method;
  std::string path;
  // Stays encoded because the signature is computed over the encoded text; decoding it and
  // encoding it again could give other bytes.
  std::string raw_query;  // still percent-encoded, non-ASCII bytes too
  std::string raw_body;   // the same for the body
  Params params;
  // Read once per request, so the timestamp check, the weight count and the order's time all use
  // the same moment.
  int64_t now_ms = 0;     // server time when it arrived
};

// Key, timestamp window and signature of a signed endpoint; nothing when all pass.
std::optional<HttpReply> check_signed(const Call& call, const HttpRequest& request,
                                      const Scenario& scenario) {
  // The order of the checks decides which error a request with several faults gets: the key, then
  // whether signature and timestamp are there, then the time window, and the signature itself
  // last. A stale request with a wrong signature gets -1021, not -1022.
  auto key = request.find("X-MBX-APIKEY");
  if (key == request.end() || key->value().empty())
    return error_reply({401, -2014, "API-key format invalid."});
  // Wraps the scenario's main key as an ApiKey, so that it goes through the same signature check
  // as more_keys. `used` may point to this local, so it must not outlive the call.
  ApiKey known{scenario.api_key, ApiKey::Kind::kHmac, scenario.api_secret, nullptr};
  const ApiKey* used = key->value() == scenario.api_key ? &known : nullptr;
  // The main key comes first and `!used` keeps the first match, so a later key with the same name
  // is not used.
  for (const ApiKey& more : scenario.more_keys)
    if (!used && key->value() == more.name) used = &more;
  if (!used)
    return error_reply({401, -2015, "Invalid API-key, IP, or permissions for action."});
  const std::string* signature = find(call.params, "signature");
  if (!signature || signature->empty()) return missing("signature");
  auto timestamp = parse_int(find(call.params, "timestamp"));
  if (!timestamp) return missing("timestamp");
  int64_t recv_window = kDefaultRecvWindow_ms;
  // An empty recvWindow is refused, not taken as absent. One that is sent must be from 1 to 60000.
  if (find(call.params, "recvWindow")) {
    auto given = parse_int(find(call.params, "recvWindow"));
    if (!given || *given <= 0 || *given > kMaxRecvWindow_ms)
      return error_reply({400, -1131, "recvWindow must be less than 60000"});
    recv_window = *given;
  }
  const int64_t server = call.now_ms;
  if (*timestamp >= server + kFutureTolerance_ms)
    return error_reply({400, -1021, "Timestamp for this request was 1000ms ahead of the server's time."});
  // A timestamp may be as old as the window: with the default, 5000 ms passes and 5001 ms is
  // refused.
  if (server - *timestamp > recv_window)
    return error_reply({400, -1021, "Timestamp for this request is outside of the recvWindow."});
  std::string payload = signed_payload(call.raw_query, call.raw_body);
  if (!key_signature_matches(*used, payload, *signature))
    return error_reply({400, -1022, "Signature for this request is not valid."});
  return std::nullopt;
}

// All listed symbols, or the one `symbol` names, or those of `symbols` (a JSON
// list such as ["BTCUSDT","ETHUSDT"]).
HttpReply exchange_info(Market& market, const Params& params, int64_t now_ms, int weight_limit) {
  // Stays empty when neither parameter is sent, or when `symbols` is an empty list, and the last
  // loop then takes every listed symbol. When both are sent, `symbol` wins.
  std::vector<std::string> wanted;
  if (const std::string* symbol = find(params, "symbol")) {
    wanted.push_back(*symbol);
  } else if (const std::string* list = find(params, "symbols")) {
    boost::system::error_code ec;
    json::value names = json::parse(*list, ec);
    if (ec || !names.is_array()) return illegal("symbols", "a JSON list of symbols");
    for (const json::value& name : names.get_array())
      if (name.is_string()) wanted.emplace_back(name.get_string());
  }
  const std::vector<ListedSymbol> listed = market.listed_symbols();
  json::array symbols;
  // One unlisted name refuses the whole request. Check and reply use the same list, and the reply
  // follows its order, not the order asked, so a name asked twice appears once.
  for (const std::string& name : wanted) {
    if (std::none_of(listed.begin(), listed.end(),
                     [&](const ListedSymbol& s) { return s.setup->symbol == name; }))
      return error_reply({400, -1121, "Invalid symbol."});
  }
  for (const ListedSymbol& symbol : listed) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), symbol.setup->symbol) != wanted.end())
      symbols.push_back(symbol_json(*symbol.setup, *symbol.status));
  }
  return json_reply(json::object{{"timezone", "UTC"},
                                 {"serverTime", now_ms},
                                 {"rateLimits", rate_limits_json(weight_limit)},
                                 {"exchangeFilters", json::array()},
                                 {"symbols", std::move(symbols)}});
}

// Apart from the balances and the time, the answer is fixed: "locked" is 0 for each asset, and
// canTrade stays true whatever set_restrictions() was given. Those fields show only in the
// apiRestrictions answer.
HttpReply account(Market& market, int64_t now_ms) {
  json::array balances;
  for (const auto& [asset, free] : market.balances())
    balances.push_back(json::object{{"asset", asset}, {"free", dec(free)}, {"locked", dec(0)}});
  return json_reply(json::object{{"makerCommission", 0},
                                 {"takerCommission", 0},
                                 {"buyerCommission", 0},
                                 {"sellerCommission", 0},
                                 {"canTrade", true},
                                 {"canWithdraw", true},
                                 {"canDeposit", true},
                                 {"updateTime", now_ms},
                                 {"accountType", "SPOT"},
                                 {"balances", std::move(balances)},
                                 {"permissions", json::array{"SPOT"}}});
}

// A symbol parameter the market knows, or the reply refusing it.
std::variant<const SymbolSetup*, HttpReply> known_symbol(Market& market, const Params& params) {
  // A symbol that was not sent and one the market does not know get different codes, -1102 and
  // -1121. Callers pass the refusal on unchanged.
  const std::string* symbol = find(params, "symbol");
  if (!symbol || symbol->empty()) return missing("symbol");
  const SymbolSetup* setup = market.find_symbol(*symbol);
  if (!setup) return error_reply({400, -1121, "Invalid symbol."});
  return setup;
}

// An order is picked by orderId or, without one, by origClientOrderId.
struct OrderPick {
  // 0 means that the order is picked by its client id, as order_pick() lets only positive numbers
  // through.
  int64_t order_id = 0;
  std::string client_order_id;
};

std::variant<OrderPick, HttpReply> order_pick(const Params& params) {
  OrderPick pick;
  // An empty orderId counts as not sent and falls through to origClientOrderId, but a malformed or
  // non-positive one is refused even when the other is there.
  if (const std::string* id = find(params, "orderId"); id && !id->empty()) {
    auto number = parse_int(id);
    if (!number || *number <= 0) return missing("orderId");
    pick.order_id = *number;
  } else if (const std::string* client = find(params, "origClientOrderId");
             client && !client->empty()) {
    pick.client_order_id = *client;
  } else {
    return error_reply({400, -1102,
                        "Param 'origClientOrderId' or 'orderId' must be sent, but both were "
                        "empty/null!"});
  }
  return pick;
}

// A whole-number `limit`: `fallback` when absent, capped at `most`.
std::variant<size_t, HttpReply> limit_of(const Params& params, size_t fallback, size_t most) {
  // Absent and 0 both give the fallback. For depth, limit=0 therefore means 100 levels, and
  // limit=9000 is cut to 5000.
  const std::string* text = find(params, "limit");
  if (!text) return fallback;
  auto value = parse_int(text);
  // The sign has to be checked before the cast to size_t below, which would turn -1 into a huge
  // number and so into `most`.
  if (!value || *value < 0) return illegal("limit", "^[0-9]{1,20}$");
  if (*value == 0) return fallback;
  return std::min(static_cast<size_t>(*value), most);
}

bool client_id_is_legal(const std::string& id) {
  if (id.empty() || id.size() > 36) return false;
  // The cast to unsigned char is needed: std::isalnum() is undefined for a negative char, which a
  // decoded non-ASCII byte can be.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

HttpReply new_order(Market& market, const Params& params, int64_t now_ms) {
  // Missing parameters first, in the order the exchange names them.
  if (const std::string* symbol = find(params, "symbol"); !symbol || symbol->empty())
    return missing("symbol");
  const std::string* side = find(params, "side");
  if (!side || side->empty()) return missing("side");
  const std::string* type = find(params, "type");
  if (!type || type->empty()) return missing("type");
  // Comes after the three checks for absent parameters, so an unknown symbol sent without a side
  // gets the error about the side.
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  const SymbolSetup& setup = *std::get<const SymbolSetup*>(symbol);
  if (*side != "BUY" && *side != "SELL")
    return error_reply({400, -1100, "Illegal characters found in parameter 'side'."});
  if (*type != "MARKET") return error_reply({400, -1116, "Invalid orderType."});

  // Exactly one of quantity and quote_qty becomes positive below; the other stays 0.
  OrderRequest request{setup.symbol, *side == "BUY", 0, 0, {}};
  const std::string* quantity = find(params, "quantity");
  const std::string* quote = find(params, "quoteOrderQty");
  // Being sent at all is what counts here: even an empty quantity conflicts with a quoteOrderQty.
  if (quantity && quote)
    return error_reply({400, -1106, "Parameter 'quoteOrderQty' sent when not required."});
  if (!quantity && !quote)
    return error_reply({400, -1102,
                        "Param 'quantity' or 'quoteOrderQty' must be sent, but both were "
                        "empty/null!"});
  if (quantity) {
    auto units = parse_units(*quantity);
    if (!units || *units <= 0) return missing("quantity");
    request.quantity = *units;
  } else {
    auto units = parse_units(*quote);
    if (!units || *units <= 0) return missing("quoteOrderQty");
    request.quote_qty = *units;
  }
  if (const std::string* id = find(params, "newClientOrderId")) {
    if (!client_id_is_legal(*id)) return illegal("newClientOrderId", "^[a-zA-Z0-9-_]{1,36}$");
    request.client_order_id = *id;
  }
  ResponseType response = ResponseType::kFull;  // the default for MARKET orders
  if (const std::string* wanted = find(params, "newOrderRespType")) {
    if (*wanted == "ACK") {
      response = ResponseType::kAck;
    } else if (*wanted == "RESULT") {
      response = ResponseType::kResult;
    } else if (*wanted != "FULL") {
      return error_reply(
          {400, -1100, "Illegal characters found in parameter 'newOrderRespType'."});
    }
  }
  // The order reaches the market only here, after the parameters have been checked, so a refusal
  // above places nothing.
  Outcome<Order> outcome = market.place_market_order(request, now_ms);
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(new_order_json(std::get<Order>(outcome), response));
}

HttpReply cancel_order(Market& market, const Params& params, int64_t now_ms) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  auto pick = order_pick(params);
  if (auto* refused = std::get_if<HttpReply>(&pick)) return *refused;
  // order_pick() has filled one of the two ids; the other still has its default when both go to
  // the market.
  const OrderPick& order = std::get<OrderPick>(pick);
  Outcome<Order> outcome = market.cancel_order(std::get<const SymbolSetup*>(symbol)->symbol,
                                               order.order_id, order.client_order_id, now_ms);
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(cancel_json(std::get<Order>(outcome)));
}

HttpReply query_order(Market& market, const Params& params) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  auto pick = order_pick(params);
  if (auto* refused = std::get_if<HttpReply>(&pick)) return *refused;
  const OrderPick& order = std::get<OrderPick>(pick);
  Outcome<Order> outcome = market.find_order(std::get<const SymbolSetup*>(symbol)->symbol,
                                             order.order_id, order.client_order_id);
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(order_json(std::get<Order>(outcome)));
}

HttpReply open_orders(Market& market, const Params& params) {
  // The symbol is optional here, so known_symbol(), which refuses its absence, does not fit.
  // Without one the request weighs 80 instead of 6, see open_orders_weight().
  const std::string* symbol = find(params, "symbol");
  if (symbol && !market.find_symbol(*symbol)) return error_reply({400, -1121, "Invalid symbol."});
  json::array list;
  for (const Order& order : market.open_orders(symbol ? *symbol : std::string()))
    list.push_back(order_json(order));
  return json_reply(std::move(list));
}

HttpReply my_trades(Market& market, const Params& params) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  const SymbolSetup& setup = *std::get<const SymbolSetup*>(symbol);
  // Stays 0 when no orderId is sent. One that is sent must be positive, so the two cases cannot be
  // confused.
  int64_t order_id = 0;
  if (const std::string* id = find(params, "orderId")) {
    auto number = parse_int(id);
    if (!number || *number <= 0) return missing("orderId");
    order_id = *number;
  }
  auto limit = limit_of(params, 500, 1000);
  if (auto* refused = std::get_if<HttpReply>(&limit)) return *refused;
  json::array list;
  for (const AccountTrade& trade : market.trades(setup.symbol, order_id, std::get<size_t>(limit)))
    list.push_back(trade_json(trade));
  return json_reply(std::move(list));
}

HttpReply depth(Market& market, const Params& params) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  auto limit = limit_of(params, kDepthLevels, kMostDepthLevels);
  if (auto* refused = std::get_if<HttpReply>(&limit)) return *refused;
  size_t levels = std::get<size_t>(limit);
  std::optional<DepthUpdate> book = market.book(std::get<const SymbolSetup*>(symbol)->symbol);
  if (!book) return error_reply({400, -1121, "Invalid symbol."});  // delisted since the check above
  // The id and both sides come from the one `book` value, so they belong together even if the
  // market moves on meanwhile. A client needs that to line the snapshot up with the stream.
  return json_reply(json::object{{"lastUpdateId", book->update_id},
                                 {"bids", levels_json(book->book.bids, levels)},
                                 {"asks", levels_json(book->book.asks, levels)}});
}

// Weights as the exchange documents them. A weight may depend on the parameters;
// an order placed or cancelled successfully weighs nothing, a refused one its weight.
int weight_one(const Params&) { return 1; }
int weight_twenty(const Params&) { return 20; }
int weight_four(const Params&) { return 4; }
// Follows limit_of(): no limit, or 0, counts as 100 levels and weighs 5. A limit of 500 weighs 25,
// 501 weighs 50 and 1001 weighs 250; the number asked counts, not the capped one. A malformed
// limit is charged 5, since weighing comes before the handler refuses it.
int depth_weight(const Params& params) {
  const std::string* text = find(params, "limit");
  const auto asked = parse_int(text);
  const int64_t levels = !asked || *asked <= 0 ? kDepthLevels : *asked;
  return levels <= 100 ? 5 : levels <= 500 ? 25 : levels <= 1000 ? 50 : 250;
}
// Presence alone decides, before the symbol is checked: an unknown one still weighs 6.
int open_orders_weight(const Params& params) { return find(params, "symbol") ? 6 : 80; }
int trades_weight(const Params& params) { return find(params, "orderId") ? 5 : 20; }

// Every path the sandbox serves: method, path, whether it is signed, its weight,
// whether a success weighs nothing, and the handler. Anything else is an unknown
// endpoint, as on the exchange.
struct Endpoint {
  http::verb method;
  std::string_view path;
  bool is_signed;
  int (*weight)(const Params&);
  // Acted on in handle(), which gives the weight back when the handler's status is 200.
  bool free_when_done;
  HttpReply (*answer)(Market&, const Call&, const ApiState&);
};

// The handlers capture nothing, so they convert to plain function pointers and the table can be
// constexpr. State they need has to come in through Call or ApiState.
constexpr Endpoint kEndpoints[] = {
    {http::verb::get, "/api/v3/ping", false, weight_one, false,
     [](Market&, const Call&, const ApiState&) { return json_reply(json::object()); }},
    {http::verb::get, "/api/v3/time", false, weight_one, false,
     [](Market&, const Call& call, const ApiState&) {
       return json_reply(json::object{{"serverTime", call.now_ms}});
     }},
    {http::verb::get, "/api/v3/exchangeInfo", false, weight_twenty, false,
     [](Market& market, const Call& call, const ApiState& state) {
       return exchange_info(market, call.params, call.now_ms, state.weight_limit);
     }},
    {http::verb::get, "/api/v3/depth", false, depth_weight, false,
     [](Market& market, const Call& call, const ApiState&) { return depth(market, call.params); }},
    {http::verb::get, "/api/v3/account", true, weight_twenty, false,
     [](Market& market, const Call& call, const ApiState&) { return account(market, call.now_ms); }},
    {http::verb::post, "/api/v3/order", true, weight_one, true,
     [](Market& market, const Call& call, const ApiState&) {
       return new_order(market, call.params, call.now_ms);
     }},
    {http::verb::get, "/api/v3/order", true, weight_four, false,
     [](Market& market, const Call& call, const ApiState&) { return query_order(market, call.params); }},
    {http::verb::delete_, "/api/v3/order", true, weight_one, true,
     [](Market& market, const Call& call, const ApiState&) {
       return cancel_order(market, call.params, call.now_ms);
     }},
    {http::verb::get, "/api/v3/openOrders", true, open_orders_weight, false,
     [](Market& market, const Call& call, const ApiState&) { return open_orders(market, call.params); }},
    {http::verb::get, "/api/v3/myTrades", true, trades_weight, false,
     [](Market& market, const Call& call, const ApiState&) { return my_trades(market, call.params); }},
    {http::verb::get, "/sapi/v1/account/apiRestrictions", true, weight_one, false,
     [](Market&, const Call&, const ApiState& state) { return json_reply(state.restrictions); }},
};

// Null also when only the method is wrong: PUT /api/v3/order is an unknown endpoint.
const Endpoint* endpoint_of(const Call& call) {
  for (const Endpoint& e : kEndpoints)
    if (e.method == call.method && e.path == call.path) return &e;
  return nullptr;
}

HttpReply answer(Market& market, const Endpoint* endpoint, const Call& call,
                 const HttpRequest& request, const ApiState& state) {
  if (!endpoint) return error_reply({404, -1000, "Unknown endpoint."});
  // The signature is settled before the handler sees the parameters, so an order with a bad
  // signature and no side is refused for the signature.
  if (endpoint->is_signed) {
    if (auto failure = check_signed(call, request, market.scenario())) return *failure;
  }
  return endpoint->answer(market, call, state);
}

// The -1003 refusals of a client past the weight limit, as the exchange words them.
HttpReply weight_refusal(const WeightVerdict& verdict, int limit) {
  // A ban is answered 418 and names the time it ends; a plain excess is 429. Both carry code
  // -1003, so a client tells them apart by the status.
  const bool banned = verdict.kind == WeightVerdict::Kind::kBanned;
  const std::string msg =
      banned ? "Way too much request weight used; IP banned until " +
                   std::to_string(verdict.banned_until_ms) +
                   ". Please use WebSocket Streams for live updates to avoid bans."
             : "Too much request weight used; current limit is " + std::to_string(limit) +
                   " request weight per 1 MINUTE. Please use WebSocket Streams for live updates "
                   "to avoid polling the API.";
  HttpReply reply = error_reply({banned ? 418 : 429, -1003, msg});
  reply.retry_after_s = verdict.retry_after_s;
  return reply;
}

// The reply body for the orders log: JSON when it is JSON (a fault's body may not be).
json::value body_value(const std::string& body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return json::string(body);
  return value;
}

}  // namespace

void ExchangeApi::fail_next(int count, unsigned status, std::string body, int retry_after_s,
                            std::string path) {
  // The three fields change under one lock because handle() reads them together. A new fault
  // replaces one that has not run out, the counts do not add up, and a count of 0 switches it off.
  quolva::MutexLock lock(mutex_);
  fail_count_ = count;
  fail_reply_ = HttpReply{status, std::move(body), retry_after_s};
  fail_path_ = std::move(path);
}

json::object ExchangeApi::default_restrictions() {
  return json::object{{"ipRestrict", true},
                      {"createTime", 1700000000000},
                      {"enableReading", true},
                      {"enableSpotAndMarginTrading", true},
                      {"enableWithdrawals", false},
                      {"enableInternalTransfer", false},
                      {"permitsUniversalTransfer", false},
                      {"enableMargin", false},
                      {"enableFutures", false},
                      {"enableVanillaOptions", false},
                      {"enablePortfolioMarginTrading", false}};
}

// Known fields are overwritten and new ones added, but none is removed: a test that wants the
// defaults back has to send them.
void ExchangeApi::set_restrictions(const json::object& fields) {
  quolva::MutexLock lock(mutex_);
  for (const auto& [key, value] : fields) restrictions_[key] = value;
}

// Holds for later requests until it is set again. Nothing waits here; handle() only writes the
// delay into the reply.
void ExchangeApi::set_delay(int delay_ms) {
  quolva::MutexLock lock(mutex_);
  delay_ms_ = delay_ms;
}

void ExchangeApi::set_weight_rules(const WeightRules& rules) { weight_.reset(rules); }

WeightRules ExchangeApi::weight_rules() { return weight_.rules(); }

// Everything is copied under one lock, so the total and both breakdowns belong to the same moment.
// Statuses become texts because JSON keys have to be.
json::object ExchangeApi::request_counts() {
  quolva::MutexLock lock(mutex_);
  json::object by_endpoint, by_status;
  for (const auto& [name, count] : counts_by_endpoint_) by_endpoint[name] = count;
  for (const auto& [status, count] : counts_by_status_) by_status[std::to_string(status)] = count;
  return json::object{{"total", requests_total_},
                      {"by_endpoint", std::move(by_endpoint)},
                      {"by_status", std::move(by_status)}};
}

HttpReply ExchangeApi::handle(const HttpRequest& request) {
  // When the whole request was in: CLOCK_MONOTONIC, which any process on the box
  // can set against its own clock (latency figures).
  const auto received_us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  // Path, query and parameters stay empty when the target cannot be parsed; the log lines then
  // show no path.
  Call call{request.method(), {}, {}, encode_non_ascii(request.body()), {}, clock_.now_ms()};

  // The exchange takes a request's non-ASCII bytes as their percent-encoding, so a
  // client that signed them raw meets -1022.
  const std::string target_text = encode_non_ascii(request.target());
  auto target = boost::urls::parse_origin_form(target_text);  // views target_text
  bool readable = false;
  if (target) {
    call.path = target->path();
    call.raw_query = target->encoded_query();
    // The query goes in before the body, and find() takes the last of a repeated name, so a value
    // in the body beats the same name in the query.
    readable = append_params(call.raw_query, call.params) && append_params(call.raw_body, call.params);
  }
  // An unreadable request gets no endpoint even if its path is known, so it weighs 1 and is
  // counted as unknown.
  const Endpoint* endpoint = readable ? endpoint_of(call) : nullptr;
  // Any method but GET on this path goes into the orders log, also when the request is refused.
  const bool is_order = call.path == "/api/v3/order" && request.method() != http::verb::get;

  const int weight = endpoint ? endpoint->weight(call.params) : 1;
  // Weight is charged before the signature check and the handler, so requests refused there use it
  // up too, and one that is not admitted does not reach the market.
  const WeightVerdict verdict = weight_.admit(weight, call.now_ms);
  int used_weight = verdict.used;
  HttpReply reply;
  if (verdict.kind != WeightVerdict::Kind::kServe) {
    reply = weight_refusal(verdict, weight_.rules().limit);
  } else if (!readable) {
    reply = error_reply({400, -1100, "Illegal characters found in a parameter."});
  } else {
    ApiState state;
    {
      // The inner block ends the lock before answer() runs; otherwise a slow handler would hold up
      // other requests and the control calls.
      quolva::MutexLock lock(mutex_);
      state.restrictions = restrictions_;
    }
    const int limit = weight_.rules().limit;
    // With a limit that is not positive, exchangeInfo reports kExchangeWeightLimit instead.
    state.weight_limit = limit > 0 ? limit : kExchangeWeightLimit;
    reply = answer(market_, endpoint, call, request, state);
    // Judged by the handler's own status, before a fault can replace the reply: an order that was
    // placed is refunded even when the client is told 500.
    if (endpoint && endpoint->free_when_done && reply.status == 200) used_weight = weight_.refund(weight);
  }

  {
    quolva::MutexLock lock(mutex_);
    // Each hit uses up one count, while requests for other paths leave it alone: with count 2 and
    // path /api/v3/depth, pings pass and the next two depth requests fail. Requests already
    // refused above are replaced as well.
    if (fail_count_ > 0 && (fail_path_.empty() || fail_path_ == call.path)) {
      --fail_count_;
      reply = fail_reply_;
    }
    // Has to follow the fault, whose assignment replaces the whole reply; the same holds for
    // used_weight below.
    reply.delay_ms = delay_ms_;
    ++requests_total_;
    // The method is part of the name, so GET and POST of /api/v3/order are counted apart. Unknown
    // paths share one name, which keeps them from growing the map.
    ++counts_by_endpoint_[endpoint ? std::string(request.method_string()) + " " + call.path
                                   : std::string(kUnknownEndpoint)];
    ++counts_by_status_[reply.status];
  }
  reply.used_weight = used_weight;

  if (is_order) {
    json::object params;
    // A repeated name keeps its last value, the same one that find() gives the handlers.
    for (const auto& [key, value] : call.params) params[key] = value;
    json::value body = body_value(reply.body);
    // The log records the reply as the client gets it. After a fault, an order that was placed
    // therefore shows the fault's status and body here.
    market_.log_order_request(json::object{
        {"method", std::string(request.method_string())},
        {"params", std::move(params)},
        {"received_us", received_us},
        {"reply", json::object{{"status", reply.status}, {"body", std::move(body)}}}});
  }
  std::cerr << "sandbox: " << request.method_string() << " " << call.path << " -> " << reply.status;
  if (is_order) std::cerr << " " << std::string_view(reply.body).substr(0, 120);
  std::cerr << "\n";
  return reply;
}

}  // namespace sandbox
