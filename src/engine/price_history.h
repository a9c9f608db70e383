// PriceHistory: the recent prices of each pair, kept in memory for the dashboard's
// chart: one point a second for the last hour and one a minute for the last day,
// and the last orders placed. Fixed-size rings: once a pair's rings exist, recording
// allocates nothing, so the trading step can feed it on every depth event. Nothing is
// written to disk; a restart starts empty.
//
// It lives in the trading state and is guarded by its lock; it has no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pair_state.h"
#include "engine/side.h"

namespace quolva {

// A pair's prices at one moment. A price of 0 is unset (no extreme yet, no reference
// price to measure the profit against).
struct HistoryPoint {
  float bid = 0;           // best bid; 0 marks a slot no event reached
  float ask = 0;           // best ask
  float extreme = 0;       // the trailing extreme: highest bid (sell side), lowest ask (buy side)
  float band_edge = 0;     // the price at which the profit is the best profit less the noise
  float least_profit = 0;  // the price at which the profit is the least profit
};

// The point pair `p` shows now, with the band edge and least-profit price worked out
// as the trading step compares them.
HistoryPoint history_point(const PairState& p);

// An order the pair placed.
struct HistoryOrder {
  int64_t time_ms = 0;
  float price = 0;          // the price the decision took
  Side side = Side::kNeither;  // kBuy or kSell
};

enum class HistoryRange {
  kHour,  // one point a second
  kDay,   // one point a minute
};

class PriceHistory {
 public:
  static constexpr int32_t kSecondPoints = 3600;
  static constexpr int32_t kMinutePoints = 1440;
  static constexpr int32_t kOrdersKept = 32;

  // Stores `point` as pair `symbol`'s point for the second and the minute of `now_ms`
  // (a later call in the same second replaces it). Seconds and minutes no call reached
  // stay empty. A clock that steps back by less than a ring's span writes into the
  // newest point; by more, that ring starts afresh. The first call for a symbol
  // allocates its rings; later calls allocate nothing.
  void record(const std::string& symbol, int64_t now_ms, const HistoryPoint& point);
  // Adds an order of pair `symbol`; the oldest of more than kOrdersKept is dropped.
  void record_order(const std::string& symbol, int64_t now_ms, Side side, float price);

  // Drops the history of every symbol not in `symbols` (the pairs no longer listed).
  void keep_only(const std::vector<std::string>& symbols);

  // Calls `visit` with the time (the start of its second or minute, in ms) and the
  // point, oldest first, for each non-empty point of `range` whose time is after
  // `since_ms`. Nothing for a symbol never recorded.
  void each_point(const std::string& symbol, HistoryRange range, int64_t since_ms,
                  const std::function<void(int64_t, const HistoryPoint&)>& visit) const;
  // The same for the orders placed after `since_ms`, oldest first.
  void each_order(const std::string& symbol, int64_t since_ms,
                  const std::function<void(const HistoryOrder&)>& visit) const;

  // The bytes held: the rings and the bookkeeping of each symbol.
  size_t memory_bytes() const;

 private:
  // Fixed-size ring of points, one per interval of `step_ms`.
  class Ring {
   public:
    Ring(int32_t size, int64_t step_ms) : slots_(static_cast<size_t>(size)), step_ms_(step_ms) {}
    void record(int64_t now_ms, const HistoryPoint& point);
    void each(int64_t since_ms, const std::function<void(int64_t, const HistoryPoint&)>& visit) const;
    size_t memory_bytes() const { return slots_.capacity() * sizeof(HistoryPoint); }

   private:
    HistoryPoint& slot(int64_t interval) { return slots_[static_cast<size_t>(interval % size())]; }
    int64_t size() const { return static_cast<int64_t>(slots_.size()); }

    std::vector<HistoryPoint> slots_;
    int64_t step_ms_;
    int64_t newest_ = -1;  // interval number (time / step) of the newest slot; -1 none yet
  };

  struct PairHistory {
    std::string symbol;
    Ring seconds{kSecondPoints, 1000};
    Ring minutes{kMinutePoints, 60000};
    std::array<HistoryOrder, kOrdersKept> orders{};  // a ring; order_count of them are set
    int32_t order_count = 0;
    int32_t next_order = 0;
  };

  PairHistory* find(const std::string& symbol);
  const PairHistory* find(const std::string& symbol) const;

  std::vector<PairHistory> pairs_;
};

}  // namespace quolva
