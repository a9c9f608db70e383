#include "engine/price_history.h"

#include <algorithm>

namespace quolva {

HistoryPoint history_point(const PairState& p) {
  return HistoryPoint{p.best_bid, p.best_ask, p.extreme_price, p.band_edge_price(), p.least_profit_price()};
}

void PriceHistory::Ring::record(int64_t now_ms, const HistoryPoint& point) {
  const int64_t interval = now_ms / step_ms_;
  if (newest_ < 0 || interval - newest_ >= size() || newest_ - interval >= size()) {
    std::fill(slots_.begin(), slots_.end(), HistoryPoint{});
    newest_ = interval;
  }
  // Intervals no event reached are emptied; a small step back writes the newest.
  while (newest_ < interval) slot(++newest_) = HistoryPoint{};
  slot(newest_) = point;
}

void PriceHistory::Ring::each(int64_t since_ms, const std::function<void(int64_t, const HistoryPoint&)>& visit) const {
  if (newest_ < 0) return;
  for (int64_t interval = std::max<int64_t>(0, newest_ - size() + 1); interval <= newest_; ++interval) {
    const int64_t time_ms = interval * step_ms_;
    const HistoryPoint& point = slots_[static_cast<size_t>(interval % size())];
    if (time_ms > since_ms && point.bid != 0) visit(time_ms, point);
  }
}

PriceHistory::PairHistory* PriceHistory::find(const std::string& symbol) {
  for (PairHistory& h : pairs_) {
    if (h.symbol == symbol) return &h;
  }
  return nullptr;
}

const PriceHistory::PairHistory* PriceHistory::find(const std::string& symbol) const {
  for (const PairHistory& h : pairs_) {
    if (h.symbol == symbol) return &h;
  }
  return nullptr;
}

void PriceHistory::record(const std::string& symbol, int64_t now_ms, const HistoryPoint& point) {
  PairHistory* h = find(symbol);
  if (h == nullptr) {
    pairs_.push_back(PairHistory{symbol});
    h = &pairs_.back();
  }
  h->seconds.record(now_ms, point);
  h->minutes.record(now_ms, point);
}

void PriceHistory::record_order(const std::string& symbol, int64_t now_ms, Side side, float price) {
  PairHistory* h = find(symbol);
  if (h == nullptr) {
    pairs_.push_back(PairHistory{symbol});
    h = &pairs_.back();
  }
  h->orders[static_cast<size_t>(h->next_order)] = HistoryOrder{now_ms, price, side};
  h->next_order = (h->next_order + 1) % kOrdersKept;
  h->order_count = std::min(h->order_count + 1, kOrdersKept);
}

void PriceHistory::keep_only(const std::vector<std::string>& symbols) {
  std::erase_if(pairs_, [&](const PairHistory& h) {
    return std::find(symbols.begin(), symbols.end(), h.symbol) == symbols.end();
  });
}

void PriceHistory::each_point(const std::string& symbol, HistoryRange range, int64_t since_ms,
                              const std::function<void(int64_t, const HistoryPoint&)>& visit) const {
  const PairHistory* h = find(symbol);
  if (h == nullptr) return;
  (range == HistoryRange::kHour ? h->seconds : h->minutes).each(since_ms, visit);
}

void PriceHistory::each_order(const std::string& symbol, int64_t since_ms,
                              const std::function<void(const HistoryOrder&)>& visit) const {
  const PairHistory* h = find(symbol);
  if (h == nullptr) return;
  const int32_t oldest = (h->next_order - h->order_count + kOrdersKept) % kOrdersKept;
  for (int32_t n = 0; n < h->order_count; ++n) {
    const HistoryOrder& order = h->orders[static_cast<size_t>((oldest + n) % kOrdersKept)];
    if (order.time_ms > since_ms) visit(order);
  }
}

size_t PriceHistory::memory_bytes() const {
  size_t bytes = pairs_.capacity() * sizeof(PairHistory);
  for (const PairHistory& h : pairs_) {
    bytes += h.seconds.memory_bytes() + h.minutes.memory_bytes();
    bytes += h.symbol.capacity();  // counted even when held inside the string itself
  }
  return bytes;
}

}  // namespace quolva
