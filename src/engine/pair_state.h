// Vars_ex_: one pair's live trading state, rebuilt from its exchange.cfg row at every
// supervisor pass and changed by the trading step and the web commands.
#pragma once

#include <cstdint>
#include <string>

namespace quolva {

struct Vars_ex_ {
  std::string CURR0;                 // base asset, upper case (BTC)
  std::string CURR1;                 // quote asset, upper case (USDT)
  float Alimvalue = 0;               // price of the last buy; sell-side profit is measured against it
  float Satimvalue = 0;              // price of the last sell; buy-side profit is measured against it
  float KAR = 0;                     // least profit for an automatic order, percent
  float Maxprofit = 0;               // best profit less NOISE, recorded when at least KAR, percent
  float NOISE = 0;                   // noise margin, percentage points
  int32_t Amount_sell = 0;           // percent of the free base balance a sell sells
  int32_t Amount_buy = 0;            // percent of the free quote balance a buy spends
  double Amount_sell_str = 0;        // base quantity of the next sell (a number despite its name)
  double Amount_buy_str = 0;         // quote amount of the next buy
  bool Buynow = false;               // one-shot manual buy at the next event
  bool Sellnow = false;              // one-shot manual sell at the next event
  bool Order_paused = false;         // automatic and manual orders refused; prices still tracked
  int32_t Progress = 0;              // 1 buy side, 2 sell side, 0 neither
  int32_t Virgul = 0;                // decimal places allowed in an order quantity
  float MinNotional = 0;             // least order value in the quote asset
  bool Err = false;                  // exclusion mark: events ignored, balances skipped
  int64_t Count = 0;                 // activity counter ("alive")
  int32_t Limit_say = 0;             // run of events beyond the extreme
  int32_t Limitalt_say = 0;          // events at or past the noise band
  float Limit_top = 0;               // tracked extreme: highest bid (sell) / lowest ask (buy); 0 unset
  std::string Balance1;              // free CURR0 balance as reported
  std::string Balance2;              // free CURR1 balance as reported
  bool Is_check_order_balance = true;  // last order-size check passed
  int32_t Wait_order = 0;            // 1 while an order is awaited
  int64_t Orderid = 0;               // id of the awaited order; 0 none
  float Value_sell = 0;              // last best bid
  float Value_buy = 0;               // last best ask
  float Fark_yuzde = 0;              // current profit as a fraction
  float Fark_yuzde_per = 0;          // best profit fraction at a move of the extreme
  std::string Log_info;              // last info line for the dashboard
  std::string Log_opt;               // last order-progress line
  std::string Log_err;               // last error line
  std::string Version;               // program version text

  std::string symbol() const { return CURR0 + CURR1; }
};

}  // namespace quolva
