#include "engine/price_history.h"

#include <algorithm>
#include <array>
#include <bit>

namespace quolva {

static_assert(PriceHistory::kSecondPoints % PriceHistory::kBlockPoints == 0 &&
                  PriceHistory::kMinutePoints % PriceHistory::kBlockPoints == 0,
              "a ring is a whole number of blocks");

namespace {

// The largest step a code holds: codes run from 1 to 0xFFFF, 0 being unset.
constexpr uint32_t kLargestStep = 0xFFFE;
constexpr uint32_t kLargestFiniteBits = 0x7F7FFFFF;

// The bit patterns of a point's prices, column by column. Integer work only: the
// target has no floating-point unit.
std::array<uint32_t, 5> column_bits(const HistoryPoint& p) {
  return {std::bit_cast<uint32_t>(p.bid), std::bit_cast<uint32_t>(p.ask), std::bit_cast<uint32_t>(p.extreme),
          std::bit_cast<uint32_t>(p.band_edge), std::bit_cast<uint32_t>(p.least_profit)};
}

HistoryPoint from_column_bits(const std::array<uint32_t, 5>& bits) {
  return HistoryPoint{std::bit_cast<float>(bits[0]), std::bit_cast<float>(bits[1]), std::bit_cast<float>(bits[2]),
                      std::bit_cast<float>(bits[3]), std::bit_cast<float>(bits[4])};
}

// A price the chart can draw: positive and finite (bit patterns 1 to the largest
// finite), or 0 for anything else (negative, infinite, not a number).
float drawable(float price) {
  return std::bit_cast<uint32_t>(price) - 1 < kLargestFiniteBits ? price : 0;
}

}  // namespace

HistoryPoint history_point(const PairState& p) {
  return HistoryPoint{p.best_bid, p.best_ask, p.extreme_price, p.band_edge_price(), p.least_profit_price()};
}

PriceHistory::Ring::Ring(int32_t points, int64_t step_ms)
    : closed_(static_cast<size_t>(points / kBlockPoints)),
      open_(static_cast<size_t>(kBlockPoints)),
      step_ms_(step_ms) {}

void PriceHistory::Ring::start_afresh(int64_t interval) {
  std::fill(closed_.begin(), closed_.end(), PackedBlock{});
  std::fill(open_.begin(), open_.end(), HistoryPoint{});
  newest_ = interval;
}

// Packs the open block into its place among the closed ones. The prices are
// drawable or 0, so a set price's bit pattern lies between 1 and kLargestFiniteBits
// and no step overflows.
void PriceHistory::Ring::close_open_block() {
  const int64_t block = newest_ / kBlockPoints;
  PackedBlock& packed = closed_[static_cast<size_t>(block % static_cast<int64_t>(closed_.size()))];
  std::array<uint32_t, kColumns> lowest;
  lowest.fill(kLargestFiniteBits);
  std::array<uint32_t, kColumns> highest{};
  for (const HistoryPoint& point : open_) {
    const std::array<uint32_t, kColumns> bits = column_bits(point);
    for (size_t c = 0; c < kColumns; ++c) {
      if (bits[c] == 0) continue;
      lowest[c] = std::min(lowest[c], bits[c]);
      highest[c] = std::max(highest[c], bits[c]);
    }
  }
  for (size_t c = 0; c < kColumns; ++c) {
    uint8_t shift = 0;
    if (highest[c] >= lowest[c]) {
      while (((highest[c] - lowest[c]) >> shift) > kLargestStep) ++shift;
    }
    packed.base[c] = lowest[c];
    packed.shift[c] = shift;
  }
  std::array<uint32_t, kColumns> dropped{};  // the bits the shifts dropped, or-ed together
  for (size_t i = 0; i < open_.size(); ++i) {
    const std::array<uint32_t, kColumns> bits = column_bits(open_[i]);
    for (size_t c = 0; c < kColumns; ++c) {
      const uint32_t step = bits[c] == 0 ? 0 : bits[c] - lowest[c];
      dropped[c] |= step;
      packed.codes[c][i] = bits[c] == 0 ? 0 : static_cast<uint16_t>(1 + (step >> packed.shift[c]));
    }
  }
  packed.rounded = 0;
  for (size_t c = 0; c < kColumns; ++c) {
    if ((dropped[c] & ((1u << packed.shift[c]) - 1)) != 0) packed.rounded |= static_cast<uint8_t>(1u << c);
  }
}

void PriceHistory::Ring::record(int64_t now_ms, const HistoryPoint& point) {
  const int64_t interval = now_ms / step_ms_;
  if (newest_ < 0 || interval - newest_ >= size() || newest_ - interval >= size()) start_afresh(interval);
  if (interval / kBlockPoints > newest_ / kBlockPoints) {
    // The open block closes; the blocks no event reached are emptied (at most all but
    // the one just closed, the span being less than the ring's), and a new one opens.
    close_open_block();
    const auto blocks = static_cast<int64_t>(closed_.size());
    for (int64_t block = newest_ / kBlockPoints + 1; block < interval / kBlockPoints; ++block) {
      closed_[static_cast<size_t>(block % blocks)] = PackedBlock{};
    }
    std::fill(open_.begin(), open_.end(), HistoryPoint{});
  }
  // Intervals between stay empty, as the open block keeps nothing after its newest
  // point; a small step back writes the newest.
  newest_ = std::max(newest_, interval);
  open_[static_cast<size_t>(newest_ % kBlockPoints)] = point;
}

void PriceHistory::Ring::each(int64_t since_ms,
                              const std::function<void(int64_t, const HistoryPoint&)>& visit) const {
  if (newest_ < 0) return;
  const int64_t open_block = newest_ / kBlockPoints;
  const auto blocks = static_cast<int64_t>(closed_.size());
  int64_t first = std::max<int64_t>(0, newest_ - size() + 1);
  if (since_ms >= 0) first = std::max(first, since_ms / step_ms_ + 1);  // the first whose time is after since_ms
  for (int64_t interval = first; interval <= newest_; ++interval) {
    const int64_t block = interval / kBlockPoints;
    const auto i = static_cast<size_t>(interval % kBlockPoints);
    if (block == open_block) {
      if (open_[i].bid != 0) visit(interval * step_ms_, open_[i]);
      continue;
    }
    const PackedBlock& packed = closed_[static_cast<size_t>(block % blocks)];
    if (packed.codes[0][i] == 0) continue;
    std::array<uint32_t, kColumns> bits{};
    for (size_t c = 0; c < kColumns; ++c) {
      const uint16_t code = packed.codes[c][i];
      if (code == 0) continue;
      const uint8_t shift = packed.shift[c];
      // The middle of the dropped range halves the largest error.
      const bool rounded = (packed.rounded >> c & 1u) != 0;
      const uint32_t step = (static_cast<uint32_t>(code - 1) << shift) + (rounded ? 1u << (shift - 1) : 0u);
      bits[c] = std::min(packed.base[c] + step, kLargestFiniteBits);
    }
    const HistoryPoint point = from_column_bits(bits);
    visit(interval * step_ms_, point);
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
  if (now_ms < 0) return;
  PairHistory* h = find(symbol);
  if (h == nullptr) {
    pairs_.push_back(PairHistory{symbol});
    h = &pairs_.back();
  }
  const HistoryPoint kept{drawable(point.bid), drawable(point.ask), drawable(point.extreme),
                          drawable(point.band_edge), drawable(point.least_profit)};
  h->seconds.record(now_ms, kept);
  h->minutes.record(now_ms, kept);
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
