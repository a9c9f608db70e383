/*
 * Turns the market's orders, trades, symbols and books into the JSON bodies of a Binance-style
 * REST API. The functions keep no state and take no lock; they work on the values passed in.
 * Boost.JSON objects keep insertion order, so the order of the assignments is the order of the
 * fields in the reply, and the shared helpers must be called at the right point between them.
 */
#include "replies.h"

#include "decimal.h"

namespace sandbox {

namespace json = boost::json;

namespace {

// Amounts go out as decimal strings, which keep digits that a JSON number read as a double could
// lose.
json::string dec(int64_t units) { return json::string(format_units(units)); }

// The fields every order reply shares, in the exchange's order.
void add_order_core(json::object& j, const Order& o) {
  // A market order has no limit price, so this stays 0; the prices paid are in the fills.
  j["price"] = dec(0);
  j["origQty"] = dec(o.orig_qty);
  j["executedQty"] = dec(o.executed_qty);
  j["origQuoteOrderQty"] = dec(o.orig_quote_qty);
  j["cummulativeQuoteQty"] = dec(o.quote_qty);
  j["status"] = o.status;
  j["timeInForce"] = "GTC";
  j["type"] = "MARKET";
  j["side"] = o.buy ? "BUY" : "SELL";
}

// Only an order the exchange expired by one of its rules carries the field.
void add_expiry_reason(json::object& j, const Order& o) {
  if (!o.expiry_reason.empty()) j["expiryReason"] = o.expiry_reason;
}

}  // namespace

// Builds one reply in three lengths, each extending the one before: an ACK stops after the ids and
// time, a RESULT adds the order's state, and the remaining type adds the fills.
json::object new_order_json(const Order& o, ResponseType type) {
  json::object j;
  j["symbol"] = o.symbol;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = o.client_order_id;
  j["transactTime"] = o.time_ms;
  if (type == ResponseType::kAck) return j;
  add_order_core(j, o);
  j["workingTime"] = o.time_ms;
  j["selfTradePreventionMode"] = "NONE";
  add_expiry_reason(j, o);
  if (type == ResponseType::kResult) return j;
  // An order that has not traded yet still gets the field, as an empty array.
  json::array fills;
  for (const Trade& t : o.fills) {
    fills.push_back(json::object{{"price", dec(t.price)},
                                 {"qty", dec(t.qty)},
                                 {"commission", dec(t.commission)},
                                 {"commissionAsset", t.commission_asset},
                                 {"tradeId", t.trade_id}});
  }
  j["fills"] = std::move(fills);
  return j;
}

// Reports the order as it stands now: `time` stays at the placing, while `updateTime` moves with
// fills, cancels and expiries.
json::object order_json(const Order& o) {
  json::object j;
  j["symbol"] = o.symbol;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = o.client_order_id;
  add_order_core(j, o);
  j["stopPrice"] = dec(0);
  j["icebergQty"] = dec(0);
  j["time"] = o.time_ms;
  j["updateTime"] = o.update_ms;
  j["isWorking"] = true;
  j["workingTime"] = o.time_ms;
  j["selfTradePreventionMode"] = "NONE";
  add_expiry_reason(j, o);
  return j;
}

// Expects an order just returned by cancel_order, whose update_ms is the time of the cancel. The
// cancel gets a client id of its own, such as "cancel3000000000" for order 3000000000, and the
// order's id moves to origClientOrderId.
json::object cancel_json(const Order& o) {
  json::object j;
  j["symbol"] = o.symbol;
  j["origClientOrderId"] = o.client_order_id;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = "cancel" + std::to_string(o.order_id);
  j["transactTime"] = o.update_ms;
  add_order_core(j, o);
  j["selfTradePreventionMode"] = "NONE";
  return j;
}

json::object trade_json(const AccountTrade& t) {
  return json::object{{"symbol", t.symbol},
                      {"id", t.trade.trade_id},
                      {"orderId", t.order_id},
                      {"orderListId", -1},
                      {"price", dec(t.trade.price)},
                      {"qty", dec(t.trade.qty)},
                      {"quoteQty", dec(t.trade.quote_qty)},
                      {"commission", dec(t.trade.commission)},
                      {"commissionAsset", t.trade.commission_asset},
                      {"time", t.trade.time_ms},
                      {"isBuyer", t.buy},
                      {"isMaker", false},  // market orders always take
                      {"isBestMatch", true}};
}

// The filters mirror the limits the market checks orders against, so a client that rounds to
// stepSize and respects minQty and the minimum notional is working with the same setup values.
json::object symbol_json(const SymbolSetup& s, const SymbolStatus& status) {
  json::array filters;
  filters.push_back(json::object{{"filterType", "PRICE_FILTER"},
                                 {"minPrice", dec(s.tick_size)},
                                 {"maxPrice", "1000000.00000000"},
                                 {"tickSize", dec(s.tick_size)}});
  filters.push_back(json::object{{"filterType", "LOT_SIZE"},
                                 {"minQty", dec(s.min_qty)},
                                 {"maxQty", dec(s.max_qty)},
                                 {"stepSize", dec(s.step_size)}});
  // A symbol shows one of the two notional filters, not both; the same flag is passed to the order
  // check through rules_of.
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
                      {"status", status.name},
                      {"baseAsset", s.base},
                      {"baseAssetPrecision", 8},
                      {"quoteAsset", s.quote},
                      {"quotePrecision", 8},
                      {"quoteAssetPrecision", 8},
                      {"baseCommissionPrecision", 8},
                      {"quoteCommissionPrecision", 8},
                      {"orderTypes", json::array{"LIMIT", "MARKET"}},
                      {"quoteOrderQtyMarketAllowed", true},
                      {"isSpotTradingAllowed", true},
                      {"filters", std::move(filters)},
                      {"permissions", json::array{"SPOT"}}};
}

// Only the request weight is configurable. An entry reads as `most` per `count` intervals: the
// first ORDERS entry allows 100 orders in 10 seconds.
json::array rate_limits_json(int request_weight_limit) {
  auto limit = [](const char* type, const char* interval, int count, int most) {
    return json::object{{"rateLimitType", type}, {"interval", interval}, {"intervalNum", count}, {"limit", most}};
  };
  return json::array{limit("REQUEST_WEIGHT", "MINUTE", 1, request_weight_limit),
                     limit("ORDERS", "SECOND", 10, 100),
                     limit("ORDERS", "DAY", 1, 200000),
                     limit("RAW_REQUESTS", "MINUTE", 5, 300000)};
}

// Keeps the book's best-first order, so `limit` cuts off the levels furthest from the market; a
// limit beyond the book's depth returns what there is.
json::array levels_json(const std::vector<Level>& levels, size_t limit) {
  json::array out;
  for (size_t i = 0; i < levels.size() && i < limit; ++i)
    out.push_back(json::array{format_units(levels[i].price), format_units(levels[i].qty)});
  return out;
}

}  // namespace sandbox
