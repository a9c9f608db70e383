// What the REST calls to the exchange measured: a latency histogram per endpoint, the
// failures by kind, and the latest call's latency. Any thread adds and reads; the
// lock is held only to find or make an endpoint's entry, never over a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/latency_histogram.h"
#include "base/mutex.h"

namespace quolva::exchange {

class RestFigures {
 public:
  // One call to `endpoint` (its path, such as "/api/v3/order") that got an answer.
  void add_latency(std::string_view endpoint, std::chrono::microseconds elapsed) EXCLUDES(mutex_) {
    unanswered_since_ms_.store(0, std::memory_order_relaxed);
    last_latency_us_.store(elapsed.count(), std::memory_order_relaxed);
    histogram(endpoint).add(elapsed);
  }
  // A failed call: `kind` is "timeout", "connect", "tls", "transfer", "http_4xx",
  // "http_5xx" or "too_large".
  void add_error(std::string_view kind) EXCLUDES(mutex_) {
    if (kind == "timeout" || kind == "connect" || kind == "tls" || kind == "transfer") {
      // No answer at all: the start of a run of them is kept until a call is answered.
      int64_t none = 0;
      unanswered_since_ms_.compare_exchange_strong(none, steady_clock_ms(), std::memory_order_relaxed);
    }
    MutexLock lock(mutex_);
    ++errors_[std::string(kind)];
  }

  // The steady-clock millisecond of the first call that got no answer (no
  // connection, TLS, a timeout, a broken transfer) since the last call that got one,
  // whatever its status; 0 while the latest call was answered.
  int64_t unanswered_since_ms() const { return unanswered_since_ms_.load(std::memory_order_relaxed); }

  // Microseconds of the latest call that got an answer; -1 before the first.
  int64_t last_latency_us() const { return last_latency_us_.load(std::memory_order_relaxed); }

  // The request weight the latest reply reported used in its minute
  // (X-MBX-USED-WEIGHT-1M); -1 before the first such reply.
  void set_used_weight(int64_t weight) { used_weight_.store(weight, std::memory_order_relaxed); }
  int64_t used_weight() const { return used_weight_.load(std::memory_order_relaxed); }

  // The wait a 429 or 418 asked for, which RequestBudget keeps: its end on the wall
  // clock (ms since 1970) and on the steady clock, and the status that started it.
  void set_held(int64_t until_wall_ms, int64_t until_steady_ms, int status) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    held_ = {until_wall_ms, until_steady_ms, status};
  }
  struct Hold {
    int64_t until_wall_ms = 0;    // 0: no wait was ever asked for
    int64_t until_steady_ms = 0;
    int status = 0;               // 429 (request weight) or 418 (an IP ban)
  };
  // The latest wait, also one that is over (compare until_steady_ms with the clock).
  Hold hold() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return held_;
  }

  std::vector<std::pair<std::string, LatencyHistogram::Counts>> latencies() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::pair<std::string, LatencyHistogram::Counts>> out;
    for (const auto& [endpoint, histogram] : histograms_) out.emplace_back(endpoint, histogram.counts());
    return out;
  }
  std::map<std::string, int64_t> errors() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return errors_;
  }

 private:
  LatencyHistogram& histogram(std::string_view endpoint) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Entries are never removed and map nodes never move: the reference stays good.
    return histograms_.try_emplace(std::string(endpoint)).first->second;
  }

  mutable Mutex mutex_;
  std::map<std::string, LatencyHistogram, std::less<>> histograms_ GUARDED_BY(mutex_);
  std::map<std::string, int64_t> errors_ GUARDED_BY(mutex_);
  Hold held_ GUARDED_BY(mutex_);
  std::atomic<int64_t> last_latency_us_{-1};
  std::atomic<int64_t> used_weight_{-1};
  std::atomic<int64_t> unanswered_since_ms_{0};
};

}  // namespace quolva::exchange
