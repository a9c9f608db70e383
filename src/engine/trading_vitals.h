// TradingVitals: what the health check and the metrics read of trading, without the
// trading state's lock, so that a trading step that hangs cannot hang them too.
// The trading step and the supervisor write; any thread reads. Times are of the
// steady clock, in milliseconds; 0 means "not yet".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"

namespace quolva {

class TradingVitals {
 public:
  struct PairFigures {
    int64_t depth_events = 0;
    int64_t last_event_ms = 0;
  };

  // A depth event of `symbol` reached the trading step.
  void depth_event(const std::string& symbol, int64_t now_ms) EXCLUDES(mutex_) {
    last_event_ms_.store(now_ms, std::memory_order_relaxed);
    last_loop_ms_.store(now_ms, std::memory_order_relaxed);
    MutexLock lock(mutex_);
    PairFigures& pair = pairs_[symbol];
    ++pair.depth_events;
    pair.last_event_ms = now_ms;
  }
  // The trading loop ran: it took the trading state's lock and let it go again.
  void loop_ran(int64_t now_ms) { last_loop_ms_.store(now_ms, std::memory_order_relaxed); }

  // The depth stream opened (every open after the first counts as a reconnect) or ended.
  void stream_opened() {
    if (stream_opens_.fetch_add(1, std::memory_order_relaxed) > 0) reconnects_.fetch_add(1, std::memory_order_relaxed);
    stream_up_.store(true, std::memory_order_relaxed);
  }
  void stream_closed() { stream_up_.store(false, std::memory_order_relaxed); }

  // The pass subscribed the stream to `count` pairs (those not left out of market data).
  void set_streamed_pairs(int64_t count) { streamed_pairs_.store(count, std::memory_order_relaxed); }

  // Each pair's symbol, and whether the exchange takes its orders now (listed, status
  // TRADING): the quolva_symbol_trading metric.
  void set_symbols_trading(std::map<std::string, bool> trading) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    symbols_trading_ = std::move(trading);
  }

  void order_sent() { orders_sent_.fetch_add(1, std::memory_order_relaxed); }
  void order_filled() { orders_filled_.fetch_add(1, std::memory_order_relaxed); }
  // The exchange refused an order with its error `code`.
  void order_refused(int code) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++refusals_[code];
  }

  int64_t last_event_ms() const { return last_event_ms_.load(std::memory_order_relaxed); }
  int64_t last_loop_ms() const { return last_loop_ms_.load(std::memory_order_relaxed); }
  bool stream_up() const { return stream_up_.load(std::memory_order_relaxed); }
  int64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  int64_t streamed_pairs() const { return streamed_pairs_.load(std::memory_order_relaxed); }
  int64_t orders_sent() const { return orders_sent_.load(std::memory_order_relaxed); }
  int64_t orders_filled() const { return orders_filled_.load(std::memory_order_relaxed); }
  std::map<std::string, PairFigures> pairs() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return pairs_;
  }
  std::map<std::string, bool> symbols_trading() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return symbols_trading_;
  }
  std::map<int, int64_t> refusals() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return refusals_;
  }

 private:
  std::atomic<int64_t> last_event_ms_{0};
  std::atomic<int64_t> last_loop_ms_{0};
  std::atomic<bool> stream_up_{false};
  std::atomic<int64_t> stream_opens_{0};
  std::atomic<int64_t> reconnects_{0};
  std::atomic<int64_t> streamed_pairs_{-1};  // -1 until the first pass
  std::atomic<int64_t> orders_sent_{0};
  std::atomic<int64_t> orders_filled_{0};
  mutable Mutex mutex_;
  std::map<std::string, PairFigures> pairs_ GUARDED_BY(mutex_);
  std::map<int, int64_t> refusals_ GUARDED_BY(mutex_);
  std::map<std::string, bool> symbols_trading_ GUARDED_BY(mutex_);
};

}  // namespace quolva
