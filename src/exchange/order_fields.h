// The keys of an order as the exchange writes it (GET /api/v3/openOrders and
// /api/v3/order), one row per member of OpenOrder, in the exchange's order: the reply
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
  std::string OpenOrder::*text = nullptr;
  int64_t OpenOrder::*number = nullptr;
  bool OpenOrder::*flag = nullptr;
};

inline constexpr OrderField kOrderFields[] = {
    {.key = "symbol", .text = &OpenOrder::symbol},
    {.key = "orderId", .number = &OpenOrder::order_id},
    {.key = "orderListId", .number = &OpenOrder::order_list_id},
    {.key = "clientOrderId", .text = &OpenOrder::client_order_id},
    {.key = "price", .text = &OpenOrder::price},
    {.key = "origQty", .text = &OpenOrder::orig_qty},
    {.key = "executedQty", .text = &OpenOrder::executed_qty},
    {.key = "cummulativeQuoteQty", .text = &OpenOrder::cummulative_quote_qty},
    {.key = "status", .text = &OpenOrder::status},
    {.key = "timeInForce", .text = &OpenOrder::time_in_force},
    {.key = "type", .text = &OpenOrder::type},
    {.key = "side", .text = &OpenOrder::side},
    {.key = "stopPrice", .text = &OpenOrder::stop_price},
    {.key = "icebergQty", .text = &OpenOrder::iceberg_qty},
    {.key = "time", .number = &OpenOrder::time},
    {.key = "updateTime", .number = &OpenOrder::update_time},
    {.key = "isWorking", .flag = &OpenOrder::is_working},
    {.key = "isIsolated", .flag = &OpenOrder::is_isolated},
    {.key = "origQuoteOrderQty", .text = &OpenOrder::orig_quote_order_qty},
};

}  // namespace quolva::exchange
