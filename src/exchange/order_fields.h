// The keys of an order as the exchange writes it (GET /api/v3/openOrders and
// /api/v3/order), one row per member of Order, in the exchange's order: the reply
// reader takes each member from its key, and the console's open-orders list writes
// them back under the same keys in this order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/client.h"

namespace quolva::exchange {

// One key and its member: a text, an integer or a boolean (the one that is set).
struct OrderField {
  std::string_view key;
  std::string Order::*text = nullptr;
  int64_t Order::*number = nullptr;
  bool Order::*flag = nullptr;
};

inline constexpr OrderField kOrderFields[] = {
    {.key = "symbol", .text = &Order::symbol},
    {.key = "orderId", .number = &Order::order_id},
    {.key = "orderListId", .number = &Order::order_list_id},
    {.key = "clientOrderId", .text = &Order::client_order_id},
    {.key = "price", .text = &Order::price},
    {.key = "origQty", .text = &Order::orig_qty},
    {.key = "executedQty", .text = &Order::executed_qty},
    {.key = "cummulativeQuoteQty", .text = &Order::cummulative_quote_qty},
    {.key = "status", .text = &Order::status},
    {.key = "timeInForce", .text = &Order::time_in_force},
    {.key = "type", .text = &Order::type},
    {.key = "side", .text = &Order::side},
    {.key = "stopPrice", .text = &Order::stop_price},
    {.key = "icebergQty", .text = &Order::iceberg_qty},
    {.key = "time", .number = &Order::time},
    {.key = "updateTime", .number = &Order::update_time},
    {.key = "isWorking", .flag = &Order::is_working},
    {.key = "isIsolated", .flag = &Order::is_isolated},
    {.key = "origQuoteOrderQty", .text = &Order::orig_quote_order_qty},
};

}  // namespace quolva::exchange
