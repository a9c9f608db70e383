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
  Vars_ex_* v = &vars_ex[i];
  const std::string symbol = v->symbol();

  if (!v->Is_check_order_balance) {
    LOG_DIAG(kRed, symbol + (buy ? " BUY ORDER:Amount not enough, cancelled!"
                                 : " SELL ORDER:Amount not enough, cancelled!"),
             kNormal);
    return;
  }
  if (v->Order_paused) {
    LOG_DIAG(kRed, "ORDER DISABLED!", kNormal);
    return;
  }
  double q;
  if (buy) {
    if (price == 0) {
      LOG_DIAG("Value is ZERO (BUY ORDER)!!!");
      return;
    }
    v->Alimvalue = price;
    q = v->Amount_buy_str / price;  // the quote amount to spend, in base units
  } else {
    v->Satimvalue = price;
    q = v->Amount_sell_str;
  }
  const std::string quantity = funcs::ToFixedNR(q, v->Virgul);
  const std::string amount = funcs::ToFixedNR(q * price, 2);
  const float profit_pct = profit * 100.0f;
  const std::string message =
      buy ? logs::format("%s Making BUY order, Buy Price: %f, (+%s %s) (-%s %s) Profit :~%% %f",
                         symbol.c_str(), price, quantity.c_str(), v->CURR0.c_str(), amount.c_str(),
                         v->CURR1.c_str(), profit_pct)
          : logs::format("%s Making SELL order, Sell Price: %f, (-%s %s) (+%s %s) Profit :~%% %f",
                         symbol.c_str(), price, quantity.c_str(), v->CURR0.c_str(), amount.c_str(),
                         v->CURR1.c_str(), profit_pct);
  LOG_DIAG(message);
  logD(message, i, 0);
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
    if (still_here) logD((buy ? "Buy Order error:\n" : "Sell Order error:\n") + err, i, 2);
    if (err.find("code=-1013") == std::string::npos) return;
    // A filter refused the order: the symbol's rules may have changed, so take them
    // afresh for every pair. The order itself is not retried.
    lock.unlock();
    auto info = client->exchange_info();
    lock.lock();
    if (info.ok()) {
      resne = std::make_shared<const exchange::ExchangeInfo>(std::move(info.value()));
      update_exchangeinfo();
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
  if (Exchange_* row = own_row(i, symbol)) {
    (buy ? row->Buyvalue : row->Sellvalue) = price;
  }
  v = &vars_ex[i];
  v->Wait_order = 1;
  v->Orderid = order_id;
}

}  // namespace

void alisemri(std::unique_lock<std::mutex>& lock, int i, float price, float profit) {
  place(lock, i, price, profit, exchange::Side::kBuy);
}

void satisemri(std::unique_lock<std::mutex>& lock, int i, float price, float profit) {
  place(lock, i, price, profit, exchange::Side::kSell);
}

bool check_order_balance(int i, float ask, float bid) {
  const Vars_ex_& v = vars_ex[i];
  const std::string symbol = v.symbol();
  if (v.Progress == 2) {
    const float q = parse_float32(funcs::ToFixedNR(v.Amount_sell_str, v.Virgul)).value_or(0.0f);
    const float value = bid * q;
    if (v.MinNotional > value) {
      LOG_DIAG(kRed, symbol + " Sell Value: ", value, " < ", v.MinNotional, kNormal);
      return false;
    }
    return true;
  }
  if (v.Progress == 1) {
    if (ask == 0) {
      LOG_DIAG("value_buy is ZERO (BAL)!!!");
      return false;
    }
    const float q =
        parse_float32(funcs::ToFixedNR(v.Amount_buy_str / ask, v.Virgul)).value_or(0.0f);
    const float value = ask * q;
    if (v.MinNotional > value) {
      LOG_DIAG(kRed, symbol + " Buy Value: ", value, " < ", v.MinNotional, kNormal);
      return false;
    }
    return true;
  }
  return true;
}

}  // namespace quolva
