/*
 * Answers the exchange's REST requests from the simulated market. ExchangeApi::handle() decodes
 * the query and body into one parameter list, and route() looks the endpoint up in a table, checks
 * the signature where the table asks for it and calls the endpoint's function. Those functions
 * validate the parameters, call the market and turn its result or error into a reply. handle()
 * then lets an injected fault replace that reply, adds the delay and the used weight, and logs
 * order requests. The fault, delay, weight and restriction settings are shared between requests
 * and guarded by mutex_.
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

#include "base/clock.h"
#include "decimal.h"
#include "replies.h"
#include "signing.h"

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

// Applies when a signed request carries no recvWindow.
constexpr int64_t kDefaultRecvWindow_ms = 5000;
constexpr int64_t kMaxRecvWindow_ms = 60000;
// The limit itself is already too far: a timestamp 999 ms ahead passes, one 1000 ms ahead is
// refused.
constexpr int64_t kFutureTolerance_ms = 1000;

// Decoded request parameters, in the order sent (query first, then body).
using Params = std::vector<std::pair<std::string, std::string>>;

// Returns null when the name is absent. The pointer leads into `params`, so it must not be used
// after the list changes.
const std::string* find(const Params& params, const std::string& name) {
  const std::string* found = nullptr;  // the last one wins, as on the exchange
  for (const auto& [key, value] : params)
    if (key == name) found = &value;
  return found;
}

// Adds the decoded pairs behind those already there and returns false when the text is not validly
// encoded. The order of calls matters: as find() takes the last match, a parameter in the body
// overrides the same one in the query.
bool append_params(std::string_view text, Params& params) {
  if (text.empty()) return true;
  try {
    boost::urls::encoding_opts opts;
    // Makes a plus sign decode to a space, as in form-encoded bodies: "a+b" becomes "a b".
    opts.space_as_plus = true;
    for (auto param : boost::urls::params_view(text, opts))
      params.emplace_back(param.key, param.value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

json::string dec(int64_t units) { return json::string(format_units(units)); }

HttpReply json_reply(json::value body, unsigned status = 200) {
  return HttpReply{status, json::serialize(body)};
}

// The exchange's own code and text go into the body, while the HTTP status travels on the reply
// itself.
HttpReply error_reply(const ApiError& error) {
  return json_reply(json::object{{"code", error.code}, {"msg", error.msg}}, error.http_status);
}

// Serves for unusable values as well as absent ones; a quantity of 0, for instance, is answered
// this way.
HttpReply missing(const std::string& name) {
  return error_reply({400, -1102,
                      "Mandatory parameter '" + name +
                          "' was not sent, was empty/null, or malformed."});
}

// Takes a pointer so that the result of find() can be passed straight in, null included. A minus
// sign is accepted, so callers must check the range themselves.
std::optional<int64_t> parse_int(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "12x" would otherwise read as 12. A number too large for int64_t is reported through ec.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

HttpReply illegal(const std::string& name, const std::string& range) {
  return error_reply({400, -1100, "Illegal characters found in parameter '" + name +
                                      "'; legal range is '" + range + "'."});
}

// The request as the endpoints see it.
struct Call {
  http::verb method;
  std::string path;
  std::string raw_query;  // still percent-encoded
  // Percent-decoded, unlike raw_query, and therefore not usable for checking the signature.
  Params params;
};

// Key, timestamp window and signature of a signed endpoint; nothing when all pass.
std::optional<HttpReply> check_signed(const Call& call, const HttpRequest& request,
                                      const Scenario& scenario) {
  // The checks run in a fixed order, and the first failure decides the reply: key, presence of
  // signature and timestamp, time window, then the signature itself. A stale request with a wrong
  // signature is thus reported as stale.
  auto key = request.find("X-MBX-APIKEY");
  if (key == request.end() || key->value().empty())
    return error_reply({401, -2014, "API-key format invalid."});
  // Wraps the scenario's main key in the same type as the additional ones, so that one signature
  // check serves them all. `used` may point at this local, so it must not outlive the function.
  ApiKey known{scenario.api_key, ApiKey::Kind::kHmac, scenario.api_secret, nullptr};
  const ApiKey* used = key->value() == scenario.api_key ? &known : nullptr;
  for (const ApiKey& more : scenario.more_keys)
    if (!used && key->value() == more.name) used = &more;
  if (!used)
    return error_reply({401, -2015, "Invalid API-key, IP, or permissions for action."});
  const std::string* signature = find(call.params, "signature");
  if (!signature || signature->empty()) return missing("signature");
  // An unreadable timestamp is treated like an absent one, since parse_int returns nothing for
  // both.
  auto timestamp = parse_int(find(call.params, "timestamp"));
  if (!timestamp) return missing("timestamp");
  int64_t recv_window = kDefaultRecvWindow_ms;
  if (find(call.params, "recvWindow")) {
    auto given = parse_int(find(call.params, "recvWindow"));
    if (!given || *given <= 0 || *given > kMaxRecvWindow_ms)
      return error_reply({400, -1131, "recvWindow must be less than 60000"});
    recv_window = *given;
  }
  int64_t server = quolva::wall_clock_ms();
  if (*timestamp >= server + kFutureTolerance_ms)
    return error_reply({400, -1021, "Timestamp for this request was 1000ms ahead of the server's time."});
  // Exactly recv_window old still passes. With the default of 5000, a request is accepted from
  // 5000 ms behind the server's clock up to 999 ms ahead of it.
  if (server - *timestamp > recv_window)
    return error_reply({400, -1021, "Timestamp for this request is outside of the recvWindow."});
  // Built from the query and body as they were sent, not from the decoded parameters, because
  // decoding and encoding again could yield other bytes than the client signed.
  std::string payload = signed_payload(call.raw_query, request.body());
  if (!key_signature_matches(*used, payload, *signature))
    return error_reply({400, -1022, "Signature for this request is not valid."});
  return std::nullopt;
}

// All symbols, or the one `symbol` names, or those of `symbols` (a JSON list
// such as ["BTCUSDT","ETHUSDT"]).
HttpReply exchange_info(Market& market, const Params& params) {
  // Left empty when neither parameter is sent, which the filter below takes as a request for all
  // symbols. `symbol` takes precedence when both are sent.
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
  json::array symbols;
  // Walks the scenario rather than the wanted names, so the reply keeps the scenario's order and a
  // name asked for twice is listed once.
  for (const SymbolSetup& setup : market.scenario().symbols) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), setup.symbol) != wanted.end())
      symbols.push_back(symbol_json(setup));
  }
  // A single unknown name refuses the whole request; the symbols found so far are dropped.
  for (const std::string& name : wanted)
    if (!market.find_symbol(name)) return error_reply({400, -1121, "Invalid symbol."});
  return json_reply(json::object{{"timezone", "UTC"},
                                 {"serverTime", quolva::wall_clock_ms()},
                                 {"rateLimits", json::array()},
                                 {"exchangeFilters", json::array()},
                                 {"symbols", std::move(symbols)}});
}

// Only the balances and the update time vary. The locked amount is always 0, and the commissions
// and permissions are fixed.
HttpReply account(Market& market) {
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
                                 {"updateTime", quolva::wall_clock_ms()},
                                 {"accountType", "SPOT"},
                                 {"balances", std::move(balances)},
                                 {"permissions", json::array{"SPOT"}}});
}

// A symbol parameter the market knows, or the reply refusing it.
std::variant<const SymbolSetup*, HttpReply> known_symbol(Market& market, const Params& params) {
  // Callers must test the result for an HttpReply before taking the pointer, since std::get throws
  // on the wrong alternative. The same holds for order_pick and limit_of.
  const std::string* symbol = find(params, "symbol");
  if (!symbol || symbol->empty()) return missing("symbol");
  const SymbolSetup* setup = market.find_symbol(*symbol);
  if (!setup) return error_reply({400, -1121, "Invalid symbol."});
  return setup;
}

// An order is picked by orderId or, without one, by origClientOrderId.
struct OrderPick {
  // 0 means that the order is picked by client_order_id, as order_pick accepts only positive
  // numbers.
  int64_t order_id = 0;
  std::string client_order_id;
};

std::variant<OrderPick, HttpReply> order_pick(const Params& params) {
  OrderPick pick;
  // orderId wins when both are sent, and the client id is then ignored. An empty orderId counts as
  // not sent, so the client id is tried next.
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
  const std::string* text = find(params, "limit");
  if (!text) return fallback;
  auto value = parse_int(text);
  if (!value || *value < 0) return illegal("limit", "^[0-9]{1,20}$");
  // 0 means the default, not an empty list. With a fallback of 500 and a maximum of 1000, "0"
  // gives 500, "20" gives 20 and "5000" gives 1000.
  if (*value == 0) return fallback;
  return std::min(static_cast<size_t>(*value), most);
}

bool client_id_is_legal(const std::string& id) {
  if (id.empty() || id.size() > 36) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

HttpReply new_order(Market& market, const Params& params) {
  // Missing parameters first, in the order the exchange names them.
  if (const std::string* symbol = find(params, "symbol"); !symbol || symbol->empty())
    return missing("symbol");
  // Absence is checked for symbol, side and type before any value is judged. A request with an
  // unknown symbol and no side is therefore told about the missing side.
  const std::string* side = find(params, "side");
  if (!side || side->empty()) return missing("side");
  const std::string* type = find(params, "type");
  if (!type || type->empty()) return missing("type");
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  const SymbolSetup& setup = *std::get<const SymbolSetup*>(symbol);
  if (*side != "BUY" && *side != "SELL")
    return error_reply({400, -1100, "Illegal characters found in parameter 'side'."});
  if (*type != "MARKET") return error_reply({400, -1116, "Invalid orderType."});

  // Exactly one of quantity and quote_qty is set to a positive amount below; sending both or
  // neither is refused.
  OrderRequest request{setup.symbol, *side == "BUY", 0, 0, {}};
  const std::string* quantity = find(params, "quantity");
  const std::string* quote = find(params, "quoteOrderQty");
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
  // Optional, but a client id that is sent must be legal, so an empty one is refused rather than
  // ignored.
  if (const std::string* id = find(params, "newClientOrderId")) {
    if (!client_id_is_legal(*id)) return illegal("newClientOrderId", "^[a-zA-Z0-9-_]{1,36}$");
    request.client_order_id = *id;
  }
  ResponseType response = ResponseType::kFull;  // the default for MARKET orders
  // Checked before the order is placed, so that a bad response type cannot leave an order behind
  // in the market.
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
  // The market is first changed here, after the parameter checks above. It can still refuse the
  // order, and its ApiError then becomes the reply.
  Outcome<Order> outcome = market.place_market_order(request, quolva::wall_clock_ms());
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(new_order_json(std::get<Order>(outcome), response));
}

// Runs the same steps as query_order: settle the symbol, then the order pick, then ask the market.
// The first refusal is returned as it stands, so an unknown symbol is reported before a missing
// order id.
HttpReply cancel_order(Market& market, const Params& params) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  auto pick = order_pick(params);
  if (auto* refused = std::get_if<HttpReply>(&pick)) return *refused;
  const OrderPick& order = std::get<OrderPick>(pick);
  Outcome<Order> outcome = market.cancel_order(std::get<const SymbolSetup*>(symbol)->symbol,
                                               order.order_id, order.client_order_id, quolva::wall_clock_ms());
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

HttpReply open_orders(Market& market, const Params& params, int& weight) {
  const std::string* symbol = find(params, "symbol");
  // Set before the symbol is checked, so a request refused for an unknown symbol still costs 6.
  weight = symbol ? 6 : 80;
  if (symbol && !market.find_symbol(*symbol)) return error_reply({400, -1121, "Invalid symbol."});
  json::array list;
  for (const Order& order : market.open_orders(symbol ? *symbol : std::string()))
    list.push_back(order_json(order));
  return json_reply(std::move(list));
}

HttpReply my_trades(Market& market, const Params& params, int& weight) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  const SymbolSetup& setup = *std::get<const SymbolSetup*>(symbol);
  // Stays 0 when no orderId was sent; a real one is always positive.
  int64_t order_id = 0;
  if (const std::string* id = find(params, "orderId")) {
    auto number = parse_int(id);
    if (!number || *number <= 0) return missing("orderId");
    order_id = *number;
    // Replaces the 20 that route() set beforehand. A refused orderId returns earlier and so keeps
    // the higher weight.
    weight = 5;
  }
  auto limit = limit_of(params, 500, 1000);
  if (auto* refused = std::get_if<HttpReply>(&limit)) return *refused;
  json::array list;
  for (const AccountTrade& trade : market.trades(setup.symbol, order_id, std::get<size_t>(limit)))
    list.push_back(trade_json(trade));
  return json_reply(std::move(list));
}

HttpReply depth(Market& market, const Params& params, int& weight) {
  auto symbol = known_symbol(market, params);
  if (auto* refused = std::get_if<HttpReply>(&symbol)) return *refused;
  auto limit = limit_of(params, 100, 5000);
  if (auto* refused = std::get_if<HttpReply>(&limit)) return *refused;
  size_t levels = std::get<size_t>(limit);
  // Follows the limit after defaulting and capping, not the number of levels in the book. No limit
  // means 100 levels and weight 5, 500 costs 25, and 6000 is capped to 5000 and costs 250.
  weight = levels <= 100 ? 5 : levels <= 500 ? 25 : levels <= 1000 ? 50 : 250;
  std::optional<DepthUpdate> book = market.book(std::get<const SymbolSetup*>(symbol)->symbol);
  return json_reply(json::object{{"lastUpdateId", book->update_id},
                                 {"bids", levels_json(book->book.bids, levels)},
                                 {"asks", levels_json(book->book.asks, levels)}});
}

// Every path the sandbox serves: method, path, whether it is signed. Anything
// else is an unknown endpoint, as on the exchange.
struct Endpoint {
  http::verb method;
  std::string_view path;
  // Makes route() run check_signed before the endpoint's function is called.
  bool is_signed;
};
constexpr Endpoint kEndpoints[] = {
    {http::verb::get, "/api/v3/ping", false},
    {http::verb::get, "/api/v3/time", false},
    {http::verb::get, "/api/v3/exchangeInfo", false},
    {http::verb::get, "/api/v3/depth", false},
    {http::verb::get, "/api/v3/account", true},
    {http::verb::post, "/api/v3/order", true},
    {http::verb::get, "/api/v3/order", true},
    {http::verb::delete_, "/api/v3/order", true},
    {http::verb::get, "/api/v3/openOrders", true},
    {http::verb::get, "/api/v3/myTrades", true},
    {http::verb::get, "/sapi/v1/account/apiRestrictions", true},
};

HttpReply route(Market& market, const Call& call, const HttpRequest& request, int& weight,
                const json::object& restrictions) {
  using http::verb;
  // Both method and path must match, so a known path with the wrong method is also an unknown
  // endpoint.
  const Endpoint* endpoint = nullptr;
  for (const Endpoint& e : kEndpoints)
    if (e.method == call.method && e.path == call.path) endpoint = &e;
  if (!endpoint) return error_reply({404, -1000, "Unknown endpoint."});
  // Must come before the dispatch below, because the endpoint functions do not look at key or
  // signature themselves. A refusal here leaves the weight at the caller's 1.
  if (endpoint->is_signed) {
    if (auto failure = check_signed(call, request, market.scenario())) return *failure;
  }
  const std::string& path = call.path;
  if (path == "/api/v3/time") return json_reply(json::object{{"serverTime", quolva::wall_clock_ms()}});
  if (path == "/api/v3/ping") return json_reply(json::object());
  if (path == "/sapi/v1/account/apiRestrictions") return json_reply(restrictions);
  if (path == "/api/v3/exchangeInfo") {
    weight = 20;
    return exchange_info(market, call.params);
  }
  if (path == "/api/v3/depth") return depth(market, call.params, weight);
  if (path == "/api/v3/account") {
    weight = 20;
    return account(market);
  }
  if (path == "/api/v3/openOrders") return open_orders(market, call.params, weight);
  if (path == "/api/v3/myTrades") {
    weight = 20;
    return my_trades(market, call.params, weight);
  }
  // The table leaves only the order path for the lines from here on, so the method alone decides.
  // A path added to kEndpoints needs its own branch above, or its requests would end up in the
  // order functions.
  if (call.method == verb::post) return new_order(market, call.params);
  if (call.method == verb::get) {
    weight = 4;
    return query_order(market, call.params);
  }
  return cancel_order(market, call.params);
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
  quolva::MutexLock lock(mutex_);
  // Overwrites a fault still pending instead of queueing behind it, and a count of 0 cancels it.
  // An empty path lets the fault hit any request.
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

void ExchangeApi::set_restrictions(const json::object& fields) {
  quolva::MutexLock lock(mutex_);
  // Merges field by field: {"enableWithdrawals":true} changes that one entry and keeps the others.
  // The fields are not checked, so new names are added too.
  for (const auto& [key, value] : fields) restrictions_[key] = value;
}

void ExchangeApi::set_delay(int delay_ms) {
  quolva::MutexLock lock(mutex_);
  // Stays in force for later replies until it is set again; 0 ends the delay.
  delay_ms_ = delay_ms;
}

int ExchangeApi::add_weight(int weight) {
  quolva::MutexLock lock(mutex_);
  // Counts in whole clock minutes, not over a sliding 60 seconds: 119999 ms falls in minute 1 and
  // 120000 ms in minute 2, where the sum starts again. Two calls with weights 20 and 5 within one
  // minute return 20 and 25.
  int64_t minute = quolva::wall_clock_ms() / 60000;
  if (minute != weight_minute_) {
    weight_minute_ = minute;
    used_weight_ = 0;
  }
  used_weight_ += weight;
  return used_weight_;
}

HttpReply ExchangeApi::handle(const HttpRequest& request) {
  // When the whole request was in: CLOCK_MONOTONIC, which any process on the box
  // can set against its own clock (latency figures).
  const auto received_us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  Call call{request.method(), {}, {}, {}};
  HttpReply reply;
  // What a request costs unless its endpoint sets another weight; refused and unknown requests
  // mostly stay at this value.
  int weight = 1;
  bool is_order = false;

  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    reply = error_reply({400, -1100, "Illegal characters found in a parameter."});
  } else {
    call.path = target->path();
    call.raw_query = target->encoded_query();
    // Covers placing and cancelling but not querying. It is set before the request is judged, so
    // refused orders are logged as well.
    is_order = call.path == "/api/v3/order" && request.method() != http::verb::get;
    if (!append_params(call.raw_query, call.params) ||
        !append_params(request.body(), call.params)) {
      reply = error_reply({400, -1100, "Illegal characters found in a parameter."});
    } else {
      // Copied under the lock so that route() can run without holding mutex_ while the market
      // works.
      json::object restrictions;
      {
        quolva::MutexLock lock(mutex_);
        restrictions = restrictions_;
      }
      reply = route(market_, call, request, weight, restrictions);
    }
  }

  {
    quolva::MutexLock lock(mutex_);
    // The request has already been routed at this point, so an order whose reply is replaced may
    // still have been placed. Only a matching path uses up the count: with a fault for
    // "/api/v3/depth", a ping in between leaves it as it was.
    if (fail_count_ > 0 && (fail_path_.empty() || fail_path_ == call.path)) {
      --fail_count_;
      reply = fail_reply_;
    }
    // Comes after the fault's reply is copied in, as that assignment would overwrite the delay;
    // faulty replies are thus delayed as well.
    reply.delay_ms = delay_ms_;
  }
  // Kept outside the block above because add_weight locks mutex_ itself.
  reply.used_weight = add_weight(weight);

  if (is_order) {
    json::object params;
    // Assigning by key lets the last of several equal names win, so the log shows the value that
    // find() used.
    for (const auto& [key, value] : call.params) params[key] = value;
    json::value body = body_value(reply.body);
    // Logs the reply as the client gets it, so after an injected fault the entry holds the fault's
    // status and body, not the market's answer.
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
