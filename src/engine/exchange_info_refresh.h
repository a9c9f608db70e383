// ExchangeInfoRefresh: reads the exchange information again every interval, and soon
// after a refusal that names a symbol or a filter, on a thread of its own (never the
// stream's, which must go on handling events), and hands each read to the trader,
// which takes the market rules, the statuses and the listed set from it without a new
// pass. Only when the set of followed pairs changed (a pair delisted, or listed again)
// is a new pass asked for, so that the stream's subscriptions follow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/client.h"

namespace quolva {

// The interval in force: `setting_s` ("exchange_info_refresh_s"), or, for the tests of
// the whole program, the milliseconds of QUOLVA_TEST_EXCHANGE_INFO_REFRESH_MS.
std::chrono::milliseconds exchange_info_refresh_from_environment(int setting_s);

class ExchangeInfoRefresh {
 public:
  // `new_pass` is called on the refresh's thread, without the trading state's lock,
  // when a read changed which pairs are followed (the supervisor's stop request).
  ExchangeInfoRefresh(TradingState& state, Trader& trader, exchange::Client& client,
                      std::chrono::milliseconds interval, std::function<void()> new_pass);
  // Ends the thread (after a request in flight has returned) and joins it.
  ~ExchangeInfoRefresh();
  ExchangeInfoRefresh(const ExchangeInfoRefresh&) = delete;
  ExchangeInfoRefresh& operator=(const ExchangeInfoRefresh&) = delete;

  // Starts the thread; its first read is one interval from now. Called once.
  void start();
  // Asks for a read soon: at once, unless one was made within the least gap between
  // reads (the interval, at most 10 seconds), which a run of refusals would otherwise
  // turn into a flood of requests. Returns at once; any thread, also with the trading
  // state's lock held.
  void wake() EXCLUDES(mutex_);

 private:
  void run();
  // One read, handed to the trader under the trading state's lock.
  void refresh();

  TradingState& state_;
  Trader& trader_;
  exchange::Client& client_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds least_gap_;
  const std::function<void()> new_pass_;

  Mutex mutex_;
  std::condition_variable_any changed_;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace quolva
