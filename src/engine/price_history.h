// PriceHistory: the recent prices of each pair, kept in memory for the dashboard's
// chart: one point a second for the last hour and one a minute for the last day,
// and the last orders placed. Fixed-size rings: once a pair's rings exist, recording
// allocates nothing, so the trading step can feed it on every depth event. Nothing is
// written to disk; a restart starts empty.
//
// A ring is kept in blocks of 60 intervals. The block being written (the newest
// points) holds them as they came; an older block was packed when it closed, each
// price as a 16-bit step above the block's smallest price of that column. The steps
// are ulps, exact while a column spans at most 65534 ulps in the block (0.39 % to
// 0.78 % of the price, by where it lies between two powers of two), which covers a
// minute of seconds nearly always. A wider span drops the fewest low bits that make
// it fit: exact still when those bits are zero in every price of the column (round
// prices such as 12 or 43012.5), otherwise within 2^(shift - 1) ulps (a 5 % range in
// an hour: within about 5e-7 of the price). That makes about 55 KB a pair, 1.1 MB for
// 20 pairs (full points would take 100 KB).
//
// It lives in the trading state and is guarded by its lock; it has no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pair_state.h"
#include "base/side.h"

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
  static constexpr int32_t kBlockPoints = 60;  // the points of one packed block
  static constexpr int32_t kOrdersKept = 32;

  // Stores `point` as pair `symbol`'s point for the second and the minute of `now_ms`
  // (a later call in the same second replaces it). Seconds and minutes no call reached
  // stay empty. A clock that steps back by less than a ring's span writes into the
  // newest point; by more, that ring starts afresh. A price that is negative, infinite
  // or not a number is stored as 0 (unset; for the bid, no point); a time before 1970
  // is ignored. The first call for a symbol allocates its rings; later calls allocate
  // nothing.
  void record(const std::string& symbol, int64_t now_ms, const HistoryPoint& point);
  // Adds an order of pair `symbol`; the oldest of more than kOrdersKept is dropped.
  void record_order(const std::string& symbol, int64_t now_ms, Side side, float price);

  // Drops the history of every symbol not in `symbols` (the pairs no longer listed).
  void keep_only(const std::vector<std::string>& symbols);

  // Calls `visit` with the time (the start of its second or minute, in ms) and the
  // point, oldest first, for each non-empty point of `range` whose time is after
  // `since_ms`. Nothing for a symbol never recorded. The newest block's points are
  // exactly as recorded; older ones as packed (see the top of this file).
  void each_point(const std::string& symbol, HistoryRange range, int64_t since_ms,
                  const std::function<void(int64_t, const HistoryPoint&)>& visit) const;
  // The same for the orders placed after `since_ms`, oldest first.
  void each_order(const std::string& symbol, int64_t since_ms,
                  const std::function<void(const HistoryOrder&)>& visit) const;

  // The bytes held: the rings and the bookkeeping of each symbol.
  size_t memory_bytes() const;

 private:
  static constexpr int kColumns = 5;  // bid, ask, extreme, band edge, least profit

  // A closed block of kBlockPoints points. Per column, a code of 0 is an unset price
  // (for the bid, an empty slot); a code n > 0 is the price whose bit pattern is
  // base + ((n - 1) << shift), plus half the dropped range when the bits dropped were
  // not all zero. A positive float's bit pattern grows with its value, so the
  // difference counts ulps. An all-zero block is empty.
  struct PackedBlock {
    std::array<uint32_t, kColumns> base{};  // bit pattern of the column's smallest non-zero price
    std::array<uint8_t, kColumns> shift{};  // low bits dropped from each step
    uint8_t rounded = 0;                    // bit c set: column c dropped bits that were not zero
    std::array<std::array<uint16_t, kBlockPoints>, kColumns> codes{};
  };

  // Fixed-size ring of points, one per interval of `step_ms`, in blocks of
  // kBlockPoints intervals aligned to the interval numbers: the block holding the
  // newest interval is open (points as recorded), the ones before it packed, block b
  // at closed_[b % blocks]. The open block keeps no point after the newest interval.
  class Ring {
   public:
    Ring(int32_t points, int64_t step_ms);
    void record(int64_t now_ms, const HistoryPoint& point);
    void each(int64_t since_ms, const std::function<void(int64_t, const HistoryPoint&)>& visit) const;
    size_t memory_bytes() const {
      return closed_.capacity() * sizeof(PackedBlock) + open_.capacity() * sizeof(HistoryPoint);
    }

   private:
    int64_t size() const { return static_cast<int64_t>(closed_.size()) * kBlockPoints; }
    void start_afresh(int64_t interval);
    void close_open_block();

    std::vector<PackedBlock> closed_;
    std::vector<HistoryPoint> open_;  // kBlockPoints points
    int64_t step_ms_;
    int64_t newest_ = -1;  // interval number (time / step) of the newest point; -1 none yet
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
