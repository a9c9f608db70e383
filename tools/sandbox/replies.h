// The JSON shapes of the exchange's REST replies, field for field as its API
// documentation shows them: prices and quantities as 8-decimal strings, ids and
// times as numbers.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "market.h"

namespace sandbox {

// The reply to POST /api/v3/order for newOrderRespType ACK, RESULT or FULL
// (FULL adds "fills"); RESULT and FULL carry "expiryReason" when the exchange
// expired the order by one of its rules, ACK never.
enum class ResponseType { kAck, kResult, kFull };
boost::json::object new_order_json(const Order& order, ResponseType type);
// An order as GET /api/v3/order and GET /api/v3/openOrders list it ("expiryReason"
// when the exchange expired it by one of its rules).
boost::json::object order_json(const Order& order);
// The reply to DELETE /api/v3/order.
boost::json::object cancel_json(const Order& order);
// One account trade as GET /api/v3/myTrades lists it.
boost::json::object trade_json(const AccountTrade& trade);
// One symbol of GET /api/v3/exchangeInfo, its status and filters included.
boost::json::object symbol_json(const SymbolSetup& setup, const SymbolStatus& status);
// The "rateLimits" of GET /api/v3/exchangeInfo: REQUEST_WEIGHT per minute as the
// sandbox enforces it, and the exchange's order and raw-request limits, which it
// publishes but does not enforce.
boost::json::array rate_limits_json(int request_weight_limit);
// Price levels as [["price","qty"],...], at most `limit` of them.
boost::json::array levels_json(const std::vector<Level>& levels, size_t limit);

}  // namespace sandbox
