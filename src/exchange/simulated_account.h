// SimulatedAccount: an exchange::Client whose orders never reach an exchange. It
// keeps the best bid and ask of every symbol from the depth events it is shown,
// fills each market order at once by the shared fill rule (exchange/market_fill.h),
// moves its own balances, and never has an open order. The trader runs against it
// unchanged, for replays of recorded order books and for paper trading on the live
// stream.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "exchange/client.h"
#include "exchange/market_fill.h"

namespace quolva::exchange {

// One order the account filled, in the order placed.
struct SimulatedOrder {
  std::string symbol;
  int64_t order_id = 0;
  int64_t time_ms = 0;  // the receive time of the last event seen when it filled
  Fill fill;
  std::string client_order_id;
};

class SimulatedAccount : public Client {
 public:
  // `info`: the symbols and their filters, which orders are checked against.
  // `balances`: free amount per asset at the start, in units. `fee_rate`: the share
  // of what an order receives that it pays as fee, in units (kDefaultSimulatedFee is
  // 0.1 %). `market_data`: a real client whose public stream and server time serve
  // paper trading (events pass through observe() on their way to the handler);
  // nullptr for a replay, whose driver calls observe() itself.
  SimulatedAccount(ExchangeInfo info, std::map<std::string, int64_t> balances, int64_t fee_rate,
                   Client* market_data = nullptr);

  // Takes the event's best levels as the symbol's book; `time_ms` is when it was
  // received, stamped on the orders that fill against it.
  void observe(const DepthEvent& event, int64_t time_ms);

  std::vector<SimulatedOrder> orders() const;
  std::map<std::string, int64_t> balances() const;  // free amounts, units

  // --- Client. account() lists every asset held or traded, and BNB, which the
  // trader's balance refresh expects to find. exchange_info() is the info given.
  // new_market_order() fills at once or fails with the exchange's code and text
  // (-1121 for a symbol not in the info, -1100 for an unreadable quantity, else
  // decide_market_fill's refusals). query_order() finds a filled order by its client
  // order id (-2013 for one never placed). open_orders() is always empty; cancel_order()
  // answers -2011 as the exchange does for an order no longer open.
  // open_depth_stream() needs `market_data`.
  Result<AccountInfo> account() override;
  Result<ExchangeInfo> exchange_info() override;
  Result<OrderReply> new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                      const std::string& client_order_id) override;
  Result<Order> query_order(const std::string& symbol, const std::string& client_order_id) override;
  // my_trades() lists a filled order's one trade with its fee (none for another id).
  Result<std::vector<TradeFill>> my_trades(const std::string& symbol, int64_t order_id) override;
  Result<std::vector<Order>> open_orders(const std::string& symbol) override;
  Status cancel_order(const std::string& symbol, int64_t order_id) override;
  Status sync_server_time() override;
  Result<std::shared_ptr<DepthStream>> open_depth_stream(const Subscriptions& subscriptions, EventHandler on_event,
                                                         ErrorHandler on_error) override;

 private:
  // The one trade of a filled order, as a FULL reply and myTrades show it.
  TradeFill trade_of(const SimulatedOrder& order) const REQUIRES(mutex_);

  struct Market {
    LotRules rules;
    std::string base;
    std::string quote;
    int64_t best_bid = 0;  // 0: not seen yet
    int64_t best_ask = 0;
  };

  const ExchangeInfo info_;
  const int64_t fee_rate_;
  Client* const market_data_;

  mutable Mutex mutex_;
  std::map<std::string, Market> markets_ GUARDED_BY(mutex_);       // by symbol
  std::map<std::string, int64_t> free_ GUARDED_BY(mutex_);         // by asset
  std::vector<SimulatedOrder> orders_ GUARDED_BY(mutex_);
  int64_t next_order_id_ GUARDED_BY(mutex_) = 1;
  int64_t last_event_ms_ GUARDED_BY(mutex_) = 0;
};

// Reads "BTC=0.5,USDT=1000" into free amounts in units; an asset is upper-cased.
// Fails with a text naming the bad entry.
Result<std::map<std::string, int64_t>> parse_balance_list(const std::string& text);

}  // namespace quolva::exchange
