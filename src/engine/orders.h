// Order placement: market orders for a share of the free balance.
#pragma once

#include <mutex>

namespace quolva {

// place_buy: places a market BUY for pair i at `price` (the event's best ask), spending
// Amount_buy_str of the quote asset; `profit` (a fraction) only goes into the
// message. Refused while the last order-size check failed, while paused, or at price
// 0. On success the pair waits for the order (Wait_order 1, Orderid) and its row's
// buyvalue holds the price. `lock` holds state_mutex on entry and on return and is
// released while the exchange is asked; the caller must look the pair up again.
void place_buy(std::unique_lock<std::mutex>& lock, int i, float price, float profit);

// place_sell: the SELL twin at the best bid, selling Amount_sell_str of the base asset;
// there is no zero-price refusal. On success the row's sellvalue holds the price.
void place_sell(std::unique_lock<std::mutex>& lock, int i, float price, float profit);

// check_order_size: true when the order pair i's side would place now, cut to its
// decimal places and valued at the current price, reaches MinNotional (equal passes).
// Progress other than 1 or 2 passes. The caller holds state_mutex.
bool check_order_size(int i, float ask, float bid);

}  // namespace quolva
