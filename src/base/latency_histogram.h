// A latency histogram that any thread may add to without a lock: fixed bucket bounds,
// counts kept as atomics. Readers take its counts(), which may be a moment behind a
// concurrent add (a count can already include a sample whose sum is not yet added);
// that is fine for metrics and never torn for a single value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quolva {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets in seconds, the last one open ("+Inf" in the metrics).
  static constexpr std::array<double, 11> kBounds_s = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1.0,  2.5,   5.0,  10.0};

  struct Counts {
    std::array<int64_t, kBounds_s.size() + 1> counts{};  // per bucket, not cumulative; last: above every bound
    int64_t count = 0;
    double sum_s = 0;
  };

  void add(std::chrono::microseconds elapsed) {
    const double seconds = static_cast<double>(elapsed.count()) / 1e6;
    std::size_t i = 0;
    while (i < kBounds_s.size() && seconds > kBounds_s[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_us_.fetch_add(elapsed.count(), std::memory_order_relaxed);
  }

  Counts counts() const {
    Counts s;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      s.counts[i] = counts_[i].load(std::memory_order_relaxed);
      s.count += s.counts[i];
    }
    s.sum_s = static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6;
    return s;
  }

 private:
  std::array<std::atomic<int64_t>, kBounds_s.size() + 1> counts_{};
  std::atomic<int64_t> sum_us_{0};
};

}  // namespace quolva
