// TradingEvents: what trading tells a listener as it happens (the daemon turns each
// into a notification). The engine knows nothing of how they travel.
//
// Every call comes from a trading step or a web command with the trading state's
// lock held, never from inside a wait on the exchange: an implementation must return
// at once (queue, never wait on a peer or a disk) and must not call back into trading.
#pragma once

#include <string>

#include "base/result.h"
#include "engine/ledger.h"
#include "exchange/client.h"

namespace quolva {

// A pair whose free balance cannot pay for its next order.
struct BalanceShortfall {
  std::string pair;            // "BTC/USDT"
  Side next_order = Side::kSell;
  std::string free_balance;    // what the next order draws on: "0.00001 BTC", as the exchange wrote it
  std::string order_value;     // the next order valued at the current price: "3.1 USDT"
  std::string least_value;     // the symbol's least order value: "5 USDT"
};

class TradingEvents {
 public:
  virtual ~TradingEvents() = default;

  // A fill's ledger row was written: once per fill, also for one found at start.
  virtual void filled(const LedgerRow& row) = 0;
  // The exchange refused an order of `pair` ("BTC/USDT"): `error` has its code and text.
  virtual void order_refused(const std::string& pair, Side side, const Error& error) = 0;
  // A pair's error line now shows `text`, which it did not show just before. A
  // refusal comes as order_refused only.
  virtual void pair_error(const std::string& pair, const std::string& text) = 0;
  // The pair's free balance became too small for its next order; said again only
  // after an order-size check passed in between.
  virtual void balance_too_small(const BalanceShortfall& shortfall) = 0;
};

}  // namespace quolva
