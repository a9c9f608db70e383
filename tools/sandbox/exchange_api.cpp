#include "exchange_api.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>

#include <charconv>
#include <chrono>
#include <iostream>
#include <utility>
#include <vector>

#include "decimal.h"
#include "signing.h"

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr int64_t kDefaultRecvWindow_ms = 5000;
constexpr int64_t kMaxRecvWindow_ms = 60000;
constexpr int64_t kFutureTolerance_ms = 1000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decoded request parameters, in the order sent (query first, then body).
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string* find(const Params& params, const std::string& name) {
  const std::string* found = nullptr;  // the last one wins, as on the exchange
  for (const auto& [key, value] : params)
    if (key == name) found = &value;
  return found;
}

bool append_params(std::string_view text, Params& params) {
  if (text.empty()) return true;
  try {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (auto param : boost::urls::params_view(text, opts))
      params.emplace_back(param.key, param.value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

HttpReply json_reply(json::value body, unsigned status = 200) {
  return HttpReply{status, json::serialize(body)};
}

HttpReply error_reply(const ApiError& error) {
  return json_reply(json::object{{"code", error.code}, {"msg", error.msg}}, error.http_status);
}

HttpReply missing(const std::string& name) {
  return error_reply({400, -1102,
                      "Mandatory parameter '" + name +
                          "' was not sent, was empty/null, or malformed."});
}

std::optional<int64_t> parse_int(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

json::string dec(int64_t units) { return json::string(format_units(units)); }

json::object order_json(const Order& o) {
  json::object j;
  j["symbol"] = o.symbol;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = o.client_order_id;
  j["transactTime"] = o.time_ms;
  j["price"] = dec(0);
  j["origQty"] = dec(o.orig_qty);
  j["executedQty"] = dec(o.executed_qty);
  j["origQuoteOrderQty"] = "0.00000000";
  j["cummulativeQuoteQty"] = dec(o.quote_qty);
  j["status"] = o.status;
  j["timeInForce"] = "GTC";
  j["type"] = "MARKET";
  j["side"] = o.buy ? "BUY" : "SELL";
  j["workingTime"] = o.time_ms;
  j["selfTradePreventionMode"] = "NONE";
  return j;
}

json::object full_order_json(const Order& o, const SymbolSetup& setup) {
  json::object j = order_json(o);
  json::array fills;
  if (o.status == "FILLED") {
    fills.push_back(json::object{{"price", dec(o.fill_price)},
                                 {"qty", dec(o.executed_qty)},
                                 {"commission", "0.00000000"},
                                 {"commissionAsset", o.buy ? setup.base : setup.quote},
                                 {"tradeId", o.trade_id}});
  }
  j["fills"] = std::move(fills);
  return j;
}

json::object open_order_json(const Order& o) {
  json::object j;
  j["symbol"] = o.symbol;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = o.client_order_id;
  j["price"] = dec(0);
  j["origQty"] = dec(o.orig_qty);
  j["executedQty"] = dec(o.executed_qty);
  j["cummulativeQuoteQty"] = dec(o.quote_qty);
  j["status"] = o.status;
  j["timeInForce"] = "GTC";
  j["type"] = "MARKET";
  j["side"] = o.buy ? "BUY" : "SELL";
  j["stopPrice"] = dec(0);
  j["icebergQty"] = dec(0);
  j["time"] = o.time_ms;
  j["updateTime"] = o.update_ms;
  j["isWorking"] = true;
  j["origQuoteOrderQty"] = "0.00000000";
  j["workingTime"] = o.time_ms;
  j["selfTradePreventionMode"] = "NONE";
  return j;
}

json::object cancel_json(const Order& o) {
  json::object j;
  j["symbol"] = o.symbol;
  j["origClientOrderId"] = o.client_order_id;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = "cancel" + std::to_string(o.order_id);
  j["transactTime"] = o.update_ms;
  j["price"] = dec(0);
  j["origQty"] = dec(o.orig_qty);
  j["executedQty"] = dec(o.executed_qty);
  j["origQuoteOrderQty"] = "0.00000000";
  j["cummulativeQuoteQty"] = dec(o.quote_qty);
  j["status"] = o.status;
  j["timeInForce"] = "GTC";
  j["type"] = "MARKET";
  j["side"] = o.buy ? "BUY" : "SELL";
  j["selfTradePreventionMode"] = "NONE";
  return j;
}

json::object symbol_json(const SymbolSetup& s) {
  json::array filters;
  filters.push_back(json::object{{"filterType", "PRICE_FILTER"},
                                 {"minPrice", dec(s.tick_size)},
                                 {"maxPrice", "1000000.00000000"},
                                 {"tickSize", dec(s.tick_size)}});
  filters.push_back(json::object{{"filterType", "LOT_SIZE"},
                                 {"minQty", dec(s.min_qty)},
                                 {"maxQty", dec(s.max_qty)},
                                 {"stepSize", dec(s.step_size)}});
  if (s.legacy_min_notional) {
    filters.push_back(json::object{{"filterType", "MIN_NOTIONAL"},
                                   {"minNotional", dec(s.min_notional)},
                                   {"applyToMarket", true},
                                   {"avgPriceMins", 5}});
  } else {
    filters.push_back(json::object{{"filterType", "NOTIONAL"},
                                   {"minNotional", dec(s.min_notional)},
                                   {"applyMinToMarket", true},
                                   {"maxNotional", "9000000.00000000"},
                                   {"applyMaxToMarket", false},
                                   {"avgPriceMins", 5}});
  }
  return json::object{{"symbol", s.symbol},
                      {"status", "TRADING"},
                      {"baseAsset", s.base},
                      {"baseAssetPrecision", 8},
                      {"quoteAsset", s.quote},
                      {"quotePrecision", 8},
                      {"quoteAssetPrecision", 8},
                      {"orderTypes", json::array{"LIMIT", "MARKET"}},
                      {"isSpotTradingAllowed", true},
                      {"filters", std::move(filters)},
                      {"permissions", json::array{"SPOT"}}};
}

// The request as the endpoints see it.
struct Call {
  http::verb method;
  std::string path;
  std::string raw_query;  // still percent-encoded
  Params params;
};

// Key, timestamp window and signature of a signed endpoint; nothing when all pass.
std::optional<HttpReply> check_signed(const Call& call, const HttpRequest& request,
                                      const Scenario& scenario) {
  auto key = request.find("X-MBX-APIKEY");
  if (key == request.end() || key->value().empty())
    return error_reply({401, -2014, "API-key format invalid."});
  if (key->value() != scenario.api_key)
    return error_reply({401, -2015, "Invalid API-key, IP, or permissions for action."});
  const std::string* signature = find(call.params, "signature");
  if (!signature || signature->empty()) return missing("signature");
  auto timestamp = parse_int(find(call.params, "timestamp"));
  if (!timestamp) return missing("timestamp");
  int64_t recv_window = kDefaultRecvWindow_ms;
  if (find(call.params, "recvWindow")) {
    auto given = parse_int(find(call.params, "recvWindow"));
    if (!given || *given <= 0 || *given > kMaxRecvWindow_ms)
      return error_reply({400, -1131, "recvWindow must be less than 60000"});
    recv_window = *given;
  }
  int64_t server = now_ms();
  if (*timestamp >= server + kFutureTolerance_ms)
    return error_reply({400, -1021, "Timestamp for this request was 1000ms ahead of the server's time."});
  if (server - *timestamp > recv_window)
    return error_reply({400, -1021, "Timestamp for this request is outside of the recvWindow."});
  std::string payload = signed_payload(call.raw_query, request.body());
  if (!signature_matches(scenario.api_secret, payload, *signature))
    return error_reply({400, -1022, "Signature for this request is not valid."});
  return std::nullopt;
}

HttpReply exchange_info(Market& market) {
  json::array symbols;
  for (const SymbolSetup& setup : market.scenario().symbols) symbols.push_back(symbol_json(setup));
  return json_reply(json::object{{"timezone", "UTC"},
                                 {"serverTime", now_ms()},
                                 {"rateLimits", json::array()},
                                 {"exchangeFilters", json::array()},
                                 {"symbols", std::move(symbols)}});
}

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
                                 {"updateTime", now_ms()},
                                 {"accountType", "SPOT"},
                                 {"balances", std::move(balances)},
                                 {"permissions", json::array{"SPOT"}}});
}

HttpReply new_order(Market& market, const Params& params) {
  const std::string* symbol = find(params, "symbol");
  if (!symbol || symbol->empty()) return missing("symbol");
  const std::string* side = find(params, "side");
  if (!side || side->empty()) return missing("side");
  const std::string* type = find(params, "type");
  if (!type || type->empty()) return missing("type");
  const SymbolSetup* setup = market.find_symbol(*symbol);
  if (!setup) return error_reply({400, -1121, "Invalid symbol."});
  if (*side != "BUY" && *side != "SELL")
    return error_reply({400, -1100, "Illegal characters found in parameter 'side'."});
  if (*type != "MARKET") return error_reply({400, -1116, "Invalid orderType."});
  const std::string* quantity_text = find(params, "quantity");
  std::optional<int64_t> quantity;
  if (quantity_text) quantity = parse_units(*quantity_text);
  if (!quantity) return missing("quantity");
  OrderRequest request{*symbol, *side == "BUY", *quantity, {}};
  if (const std::string* id = find(params, "newClientOrderId")) request.client_order_id = *id;
  Outcome<Order> outcome = market.place_market_order(request, now_ms());
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(full_order_json(std::get<Order>(outcome), *setup));
}

HttpReply cancel_order(Market& market, const Params& params) {
  const std::string* symbol = find(params, "symbol");
  if (!symbol || symbol->empty()) return missing("symbol");
  if (!market.find_symbol(*symbol)) return error_reply({400, -1121, "Invalid symbol."});
  auto order_id = parse_int(find(params, "orderId"));
  if (!order_id) return missing("orderId");
  Outcome<Order> outcome = market.cancel_order(*symbol, *order_id, now_ms());
  if (auto* error = std::get_if<ApiError>(&outcome)) return error_reply(*error);
  return json_reply(cancel_json(std::get<Order>(outcome)));
}

HttpReply open_orders(Market& market, const Params& params, int& weight) {
  const std::string* symbol = find(params, "symbol");
  weight = symbol ? 6 : 80;
  if (symbol && !market.find_symbol(*symbol)) return error_reply({400, -1121, "Invalid symbol."});
  json::array list;
  for (const Order& order : market.open_orders(symbol ? *symbol : std::string()))
    list.push_back(open_order_json(order));
  return json_reply(std::move(list));
}

HttpReply route(Market& market, const Call& call, const HttpRequest& request, int& weight) {
  using http::verb;
  const std::string& path = call.path;
  if (path == "/api/v3/time" && call.method == verb::get)
    return json_reply(json::object{{"serverTime", now_ms()}});
  if (path == "/api/v3/ping" && call.method == verb::get) return json_reply(json::object());
  if (path == "/api/v3/exchangeInfo" && call.method == verb::get) {
    weight = 20;
    return exchange_info(market);
  }
  bool signed_route =
      (path == "/api/v3/account" && call.method == verb::get) ||
      (path == "/api/v3/order" && (call.method == verb::post || call.method == verb::delete_)) ||
      (path == "/api/v3/openOrders" && call.method == verb::get);
  if (!signed_route) return error_reply({404, -1000, "Unknown endpoint."});
  if (auto failure = check_signed(call, request, market.scenario())) return *failure;
  if (path == "/api/v3/account") {
    weight = 20;
    return account(market);
  }
  if (path == "/api/v3/openOrders") return open_orders(market, call.params, weight);
  if (call.method == verb::post) return new_order(market, call.params);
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
  std::lock_guard lock(mutex_);
  fail_count_ = count;
  fail_reply_ = HttpReply{status, std::move(body), retry_after_s};
  fail_path_ = std::move(path);
}

void ExchangeApi::set_delay(int delay_ms) {
  std::lock_guard lock(mutex_);
  delay_ms_ = delay_ms;
}

int ExchangeApi::add_weight(int weight) {
  std::lock_guard lock(mutex_);
  int64_t minute = now_ms() / 60000;
  if (minute != weight_minute_) {
    weight_minute_ = minute;
    used_weight_ = 0;
  }
  used_weight_ += weight;
  return used_weight_;
}

HttpReply ExchangeApi::handle(const HttpRequest& request) {
  Call call{request.method(), {}, {}, {}};
  HttpReply reply;
  int weight = 1;
  bool is_order = false;

  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    reply = error_reply({400, -1100, "Illegal characters found in a parameter."});
  } else {
    call.path = target->path();
    call.raw_query = target->encoded_query();
    is_order = call.path == "/api/v3/order";
    if (!append_params(call.raw_query, call.params) ||
        !append_params(request.body(), call.params)) {
      reply = error_reply({400, -1100, "Illegal characters found in a parameter."});
    } else {
      reply = route(market_, call, request, weight);
    }
  }

  {
    std::lock_guard lock(mutex_);
    if (fail_count_ > 0 && (fail_path_.empty() || fail_path_ == call.path)) {
      --fail_count_;
      reply = fail_reply_;
    }
    reply.delay_ms = delay_ms_;
  }
  reply.used_weight = add_weight(weight);

  if (is_order) {
    json::object params;
    for (const auto& [key, value] : call.params) params[key] = value;
    json::value body = body_value(reply.body);
    market_.log_order_request(json::object{
        {"method", std::string(request.method_string())},
        {"params", std::move(params)},
        {"reply", json::object{{"status", reply.status}, {"body", std::move(body)}}}});
  }
  std::cerr << "sandbox: " << request.method_string() << " " << call.path << " -> "
            << reply.status << (is_order ? " " + reply.body.substr(0, 120) : "") << "\n";
  return reply;
}

}  // namespace sandbox
