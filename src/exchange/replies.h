// Turning the bodies of successful REST replies into the client's types. Kept apart
// from the transport so every shape the exchange may send is testable without a
// network.
//
// Each function takes the body of a 2xx reply. When the body is not the JSON shape
// the endpoint documents, it returns an Error whose text starts with
// "bad reply from <path>: " and says what was wrong (http_status is left 0; the
// caller fills it in). Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "exchange/client.h"

namespace quolva::exchange {

// At most `max_bytes` of the start of `body`, control characters turned into spaces,
// so a reply quoted in an error text keeps a log entry on one line.
std::string body_excerpt(std::string_view body, std::size_t max_bytes);

// GET /api/v3/account: every entry of "balances" (asset, free, locked as texts).
Result<AccountInfo> parse_account(std::string_view body);

// GET /api/v3/exchangeInfo: every entry of "symbols" with symbol, status, baseAsset,
// quoteAsset, the places of its amounts (AmountPlaces) and every filter read whole
// ("filterType" plus each other member as text); and the REQUEST_WEIGHT limit of
// "rateLimits" per minute (0 when none is stated).
Result<ExchangeInfo> parse_exchange_info(std::string_view body);

// POST /api/v3/order: the integer "orderId", "status", "expiryReason", "transactTime" and every
// entry of "fills" (a reply without them has none); `raw` keeps the body as received.
// A fill that is not an object fails.
Result<OrderReply> parse_order_reply(std::string_view body);

// GET /api/v3/myTrades: a JSON array of trades (price, qty, commission,
// commissionAsset, id as trade_id, time).
Result<std::vector<TradeFill>> parse_my_trades(std::string_view body);

// GET /api/v3/openOrders: a JSON array of orders; a field the order lacks stays
// empty, 0 or false.
Result<std::vector<Order>> parse_open_orders(std::string_view body);

// GET /api/v3/order: one order object with at least its "status"; also its
// "expiryReason", when the exchange expired it.
Result<Order> parse_order(std::string_view body);

// An order object as the exchange writes it, every field of Order under its own
// name in the exchange's order (kOrderFields, what parse_order and parse_open_orders read): the
// console's list of open orders, a recording's answers.
void write_order(json::Writer& w, const Order& order);

// DELETE /api/v3/order: any JSON object is a success.
Status parse_cancel_reply(std::string_view body);

// GET /api/v3/time: the integer "serverTime" in ms since the epoch.
Result<int64_t> parse_server_time(std::string_view body);

// GET /sapi/v1/account/apiRestrictions: ipRestrict, enableWithdrawals,
// enableInternalTransfer and enableSpotAndMarginTrading; a missing flag reads as
// false, one of another type fails.
Result<ApiRestrictions> parse_api_restrictions(std::string_view body);

}  // namespace quolva::exchange
