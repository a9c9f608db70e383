#include "engine/trader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/logs.h"
#include "app/state.h"
#include "engine/market_rules.h"
#include "engine/numbers.h"
#include "engine/orders.h"
#include "engine/pair_lookup.h"

namespace quolva {

int64_t count_main = 0;
std::atomic<bool> prgrunok{false};

namespace {

void write_run_marker() {
  int fd = ::open(FILE_RUNOK, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);  // an error is of no consequence: the launcher just sees no marker
}

// The side decision for pair i: follow the extreme, wait inside the noise band, and
// order on the third event at or past it while the profit still reaches KAR.
// On the sell side the price is the best bid, on the buy side the best ask.
void side_decision(std::unique_lock<std::mutex>& lock, int i, bool sell, float price) {
  Vars_ex_& v = vars_ex[i];
  if (price == 0) {
    LOG_DIAG(sell ? "Value is ZERO (SELL)!!!" : "Value is ZERO (BUY)!!!");
    return;
  }
  if (sell) {
    if (v.Alimvalue == 0) v.Alimvalue = price;
    v.Fark_yuzde = (price - v.Alimvalue) / v.Alimvalue;
    LOG_DIAGF("%s\tSELL, peak: %f, val: %f, val last buy: %f, profit: %f %lld\n", teststr.c_str(),
              v.Limit_top, price, v.Alimvalue, v.Fark_yuzde, static_cast<long long>(v.Count));
  } else {
    if (v.Satimvalue == 0) v.Satimvalue = price;
    if (v.Limit_top == 0) v.Limit_top = price;
    v.Fark_yuzde = 1 - price / v.Satimvalue;
    LOG_DIAGF("%s\tBUY, peak: %f, val: %f, val last sell: %f, profit: %f %lld\n", teststr.c_str(),
              v.Limit_top, price, v.Satimvalue, v.Fark_yuzde, static_cast<long long>(v.Count));
  }
  ++v.Count;
  LOG_DIAGF("balance1: %s, AmountSELL(%d%%): %f -- balance2: %s, amountBUY(%d%%): %f\n",
            v.Balance1.c_str(), v.Amount_sell, v.Amount_sell_str, v.Balance2.c_str(), v.Amount_buy,
            v.Amount_buy_str);

  // The extreme moves only on the third event in a row beyond it.
  const bool beyond = sell ? price > v.Limit_top : v.Limit_top > price;
  if (beyond) {
    if (++v.Limit_say > 2) {
      v.Limit_say = 0;
      v.Limit_top = price;
      if (v.Fark_yuzde > v.Fark_yuzde_per) v.Fark_yuzde_per = v.Fark_yuzde;
      LOG_DIAG("peak =", v.Limit_top);
    }
  } else {
    v.Limit_say = 0;
  }
  const bool fallen_back = sell ? v.Limit_top > price : price > v.Limit_top;
  if (!fallen_back) return;

  const float m = v.Fark_yuzde_per * 100 - v.NOISE;  // best profit less the noise, percent
  const float p = v.Fark_yuzde * 100;                // current profit, percent
  if (p > m) {
    LOG_DIAG("Wait noise\t:%", p, ">", m);
    if (m >= v.KAR) v.Maxprofit = m;
    v.Limitalt_say = 0;
    return;
  }
  ++v.Limitalt_say;
  LOG_DIAG("peak_count :", v.Limitalt_say);
  if (v.Limitalt_say < 3) return;
  v.Limitalt_say = 0;
  if (v.KAR > p) {
    LOG_DIAG(sell ? "Sell profit is low :%" : "Buy profit is low :%", p);
    return;
  }
  if (sell) {
    satisemri(lock, i, price, v.Fark_yuzde);
  } else {
    alisemri(lock, i, price, v.Fark_yuzde);
  }
}

// The order-wait step: once the awaited order is no longer open the pair flips side
// and the pair list on disk records the new side.
void order_wait(std::unique_lock<std::mutex>& lock, int i, const std::string& symbol) {
  {
    Vars_ex_& v = vars_ex[i];
    const std::string text = logs::format("ORDER :%lld WAITING ++ %lld",
                                          static_cast<long long>(v.Orderid),
                                          static_cast<long long>(v.Count));
    ++v.Count;
    logD(text, i, 1);
    LOG_DIAG(text);
  }

  lock.unlock();
  auto open = client->open_orders(symbol);
  lock.lock();
  if (!pair_still_at(i, symbol)) return;
  Vars_ex_& v = vars_ex[i];

  if (!open.ok()) {
    const std::string& err = open.error().text;
    LOG_DIAG("Order Check:", err);
    LOG_ERROR("Order Check:", err);
    logD("Order Check:" + err, i, 2);
    return;
  }
  for (const auto& order : open.value()) {
    if (order.symbol == symbol && order.order_id == v.Orderid) {
      LOG_DIAG(symbol, "Open Order still exist:", v.Orderid);
      return;
    }
  }

  // Gone from the open orders: filled (a cancelled or expired order counts the same).
  v.Wait_order = 0;
  v.Limit_top = 0;
  v.Maxprofit = 0;
  v.Fark_yuzde_per = 0;
  Exchange_* row = own_row(i, symbol);
  if (v.Progress == 2) {
    v.Progress = 1;
    if (row != nullptr) {
      v.Satimvalue = row->Sellvalue;
      row->Progress = "buy";
    }
  } else {
    v.Progress = 2;
    if (row != nullptr) {
      v.Alimvalue = row->Buyvalue;
      row->Progress = "sell";
    }
  }
  const std::string filled =
      logs::format("OrderID : %lld FILLED", static_cast<long long>(v.Orderid));
  logD(filled, i, 1);
  LOG_ORDER(filled);
  // A row that now holds another pair (the list was replaced meanwhile) is left to
  // the list's new owner; the file is written for our own row only.
  if (row != nullptr) writeconfigexfile();
  ++restartcnt;
  getbalances(lock);
  if (pair_still_at(i, symbol)) vars_ex[i].Orderid = 0;
}

}  // namespace

void mainproccess(std::unique_lock<std::mutex>& lock, const exchange::DepthEvent& event) {
  if (!prgrunok.exchange(true)) write_run_marker();

  const std::string& symbol = event.symbol;
  int i = find_pair(symbol);
  if (i < 0) {
    LOG_DIAGF("Symbol %s not found!\n", symbol.c_str());
    LOG_ERRORF("Symbol %s not found!\n", symbol.c_str());
    return;
  }
  if (vars_ex[i].Err || event.asks.empty()) return;

  const auto ask = parse_float32(event.asks.front().price);
  if (!ask) {
    LOG_DIAG("convert1 err!");
    LOG_ERROR("convert1 err!");
    return;
  }
  vars_ex[i].Value_buy = *ask;
  if (event.bids.empty()) return;
  const auto bid = parse_float32(event.bids.front().price);
  if (!bid) {
    LOG_DIAG("convert2 err!");
    LOG_ERROR("convert2 err!");
    return;
  }
  vars_ex[i].Value_sell = *bid;
  LOG_DIAG(std::string(98, '+'));
  LOG_DIAGF("@%d\t\t%s\tbest ask: %f\tbest bid: %f\n", i, symbol.c_str(), *ask, *bid);

  // Periodic actions, counted over all pairs.
  if (count_main % 60 == 0) {
    if (int r = getbalances(lock); r != 0) LOG_DIAGF("Getbalances error :%d\n", r);
  }
  if (count_main % 3600 == 0) {
    lock.unlock();
    client->sync_server_time();
    lock.lock();
    LOG_DIAG("**** Server time synchronized *****");
  }
  if (count_main % 18000 == 0) {
    lock.unlock();
    logs::logfile_check();
    lock.lock();
  }
  ++count_main;
  if (!pair_still_at(i, symbol)) return;
  if (count_main % 30 == 0) {
    vars_ex[i].Is_check_order_balance = check_order_balance(i, *ask, *bid);
    if (!vars_ex[i].Is_check_order_balance) {
      LOG_DIAG("\033[41m\n****************Your amount is not enough to ORDER!*************\n\033[0m");
    }
  }
  if (vars_ex[i].Order_paused) LOG_DIAG("**** ORDER DISABLED *****");

  // Manual requests: dropped while an order is awaited.
  if (vars_ex[i].Buynow) {
    vars_ex[i].Buynow = false;
    if (vars_ex[i].Wait_order == 0) {
      alisemri(lock, i, *ask, vars_ex[i].Fark_yuzde);
      if (!pair_still_at(i, symbol)) return;
    }
  }
  if (vars_ex[i].Sellnow) {
    vars_ex[i].Sellnow = false;
    if (vars_ex[i].Wait_order == 0) {
      satisemri(lock, i, *bid, vars_ex[i].Fark_yuzde);
      if (!pair_still_at(i, symbol)) return;
    }
  }

  const Vars_ex_& v = vars_ex[i];
  if (v.Wait_order == 0 && v.Progress == 2) {
    side_decision(lock, i, /*sell=*/true, *bid);
  } else if (v.Wait_order == 0 && v.Progress == 1) {
    side_decision(lock, i, /*sell=*/false, *ask);
  } else {
    order_wait(lock, i, symbol);
  }
}

}  // namespace quolva
