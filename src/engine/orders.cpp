#include "engine/orders.h"

#include <cinttypes>
#include <string>

#include "app/logs.h"
#include "app/state.h"
#include "engine/market_rules.h"
#include "engine/numbers.h"
#include "engine/pair_lookup.h"
#include "funcs/funcs.h"

namespace quolva {

namespace {

constexpr const char* kRed = "\033[41m";
constexpr const char* kNormal = "\033[0m";

void place(std::unique_lock<std::mutex>& lock, int i, float price, float profit,
           exchange::Side side) {
  const bool buy = side == exchange::Side::kBuy;
  PairState* v = &pairs[i];
  const std::string symbol = v->symbol();

  if (!v->order_size_ok) {
    LOG_DIAG(kRed, symbol + (buy ? " BUY ORDER:Amount not enough, cancelled!"
                                 : " SELL ORDER:Amount not enough, cancelled!"),
             kNormal);
    return;
  }
  if (v->orders_paused) {
    LOG_DIAG(kRed, "ORDER DISABLED!", kNormal);
    return;
  }
  double q;
  if (buy) {
    if (price == 0) {
      LOG_DIAG("Value is ZERO (BUY ORDER)!!!");
      return;
    }
    v->last_buy_price = price;
    q = v->buy_amount / price;  // the quote amount to spend, in base units
  } else {
    v->last_sell_price = price;
    q = v->sell_quantity;
  }
  const std::string quantity = funcs::cut_to_decimals(q, v->qty_decimals);
  const std::string amount = funcs::cut_to_decimals(q * price, 2);
  const float profit_pct = profit * 100.0f;
  const std::string message =
      buy ? logs::format("%s Making BUY order, Buy Price: %f, (+%s %s) (-%s %s) Profit :~%% %f",
                         symbol.c_str(), price, quantity.c_str(), v->base_asset.c_str(), amount.c_str(),
                         v->quote_asset.c_str(), profit_pct)
          : logs::format("%s Making SELL order, Sell Price: %f, (-%s %s) (+%s %s) Profit :~%% %f",
                         symbol.c_str(), price, quantity.c_str(), v->base_asset.c_str(), amount.c_str(),
                         v->quote_asset.c_str(), profit_pct);
  LOG_DIAG(message);
  set_dashboard_line(message, i, 0);
  LOG_ORDER(message);

  lock.unlock();
  auto reply = client->new_market_order(symbol, side, quantity);
  lock.lock();
  const bool still_here = pair_still_at(i, symbol);

  if (!reply.ok()) {
    const std::string& err = reply.error().text;
    const std::string line = (buy ? "Buy Order Error : " : "Sell Order Error : ") + err;
    LOG_DIAG(line);
    LOG_ERROR(line);
    LOG_ORDER(line);
    if (still_here) set_dashboard_line((buy ? "Buy Order error:\n" : "Sell Order error:\n") + err, i, 2);
    if (err.find("code=-1013") == std::string::npos) return;
    // A filter refused the order: the symbol's rules may have changed, so take them
    // afresh for every pair. The order itself is not retried.
    lock.unlock();
    auto info = client->exchange_info();
    lock.lock();
    if (info.ok()) {
      exchange_info_in_use = std::make_shared<const exchange::ExchangeInfo>(std::move(info.value()));
      apply_market_rules();
    }
    return;
  }

  const int64_t order_id = reply.value().order_id;
  LOG_DIAG("Order executed:", reply.value().raw);
  LOG_ORDER("OrderID :", order_id, "executed");
  if (!still_here) {
    // The pair list was replaced while the order was on its way: the order stands on
    // the exchange but no pair waits for it here.
    LOG_ERROR("OrderID :", order_id, symbol, "placed while its pair was removed; not followed");
    return;
  }
  if (PairConfig* row = own_row(i, symbol)) {
    (buy ? row->last_buy_price : row->last_sell_price) = price;
  }
  v = &pairs[i];
  v->awaiting_fill = 1;
  v->awaited_order_id = order_id;
}

}  // namespace

void place_buy(std::unique_lock<std::mutex>& lock, int i, float price, float profit) {
  place(lock, i, price, profit, exchange::Side::kBuy);
}

void place_sell(std::unique_lock<std::mutex>& lock, int i, float price, float profit) {
  place(lock, i, price, profit, exchange::Side::kSell);
}

bool check_order_size(int i, float ask, float bid) {
  const PairState& v = pairs[i];
  const std::string symbol = v.symbol();
  if (v.side == 2) {
    const float q = parse_float32(funcs::cut_to_decimals(v.sell_quantity, v.qty_decimals)).value_or(0.0f);
    const float value = bid * q;
    if (v.min_notional > value) {
      LOG_DIAG(kRed, symbol + " Sell Value: ", value, " < ", v.min_notional, kNormal);
      return false;
    }
    return true;
  }
  if (v.side == 1) {
    if (ask == 0) {
      LOG_DIAG("value_buy is ZERO (BAL)!!!");
      return false;
    }
    const float q =
        parse_float32(funcs::cut_to_decimals(v.buy_amount / ask, v.qty_decimals)).value_or(0.0f);
    const float value = ask * q;
    if (v.min_notional > value) {
      LOG_DIAG(kRed, symbol + " Buy Value: ", value, " < ", v.min_notional, kNormal);
      return false;
    }
    return true;
  }
  return true;
}

}  // namespace quolva
