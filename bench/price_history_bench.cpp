// The price history as the trading step feeds it: its memory for 20 pairs after a
// day of events (one a second per pair, so that every block of both rings has been
// packed), and the cost of recording one event set
// against decoding the depth message that brought it, which every event already pays.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "depth_message_sample.h"

#include "engine/pair_state.h"
#include "engine/price_history.h"
#include "exchange/depth_message.h"

namespace {

constexpr int kPairs = 20;
constexpr int64_t kStart_ms = 1'700'000'000'000;
constexpr int64_t kDay_s = 24 * 3600;

// Pairs with live-sized prices, half on each side, each with a taken extreme so the
// band edge and the least-profit price are worked out in full.
std::vector<quolva::PairState> pairs() {
  std::vector<quolva::PairState> out;
  for (int i = 0; i < kPairs; ++i) {
    quolva::PairState p;
    p.base_asset = "S" + std::to_string(i + 1);
    p.quote_asset = "USDT";
    p.side = i % 2 == 0 ? quolva::Side::kBuy : quolva::Side::kSell;
    const float price = 0.37f * static_cast<float>((i + 1) * (i + 1) * (i + 1)) + 0.5f;
    p.last_buy_price = price * 0.98f;
    p.last_sell_price = price * 1.02f;
    p.min_profit_pct = 1;
    p.noise_pct = 0.5f;
    p.best_profit = 0.025f;
    p.extreme_price = price;
    p.best_bid = price;
    p.best_ask = price * 1.0001f;
    out.push_back(p);
  }
  return out;
}

void BM_PriceHistoryMemory(benchmark::State& state) {
  std::vector<quolva::PairState> ps = pairs();
  size_t bytes = 0;
  for (auto _ : state) {
    quolva::PriceHistory history;
    for (int64_t s = 0; s < kDay_s; ++s) {
      for (quolva::PairState& p : ps) {
        p.best_bid *= s % 2 == 0 ? 1.0001f : 0.9999f;
        history.record(p.symbol(), kStart_ms + s * 1000, quolva::history_point(p));
      }
    }
    bytes = history.memory_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["history_bytes"] = static_cast<double>(bytes);
}

void BM_PriceHistoryFeed_ours(benchmark::State& state) {
  std::vector<quolva::PairState> ps = pairs();
  std::vector<std::string> symbols;
  for (const quolva::PairState& p : ps) symbols.push_back(p.symbol());
  quolva::PriceHistory history;
  int64_t now_ms = kStart_ms;
  for (size_t i = 0; i < ps.size(); ++i) history.record(symbols[i], now_ms, quolva::history_point(ps[i]));
  size_t i = 0;
  for (auto _ : state) {
    now_ms += 50;  // 20 events a second across the pairs, as the trading benchmark streams
    history.record(symbols[i], now_ms, quolva::history_point(ps[i]));
    i = (i + 1) % ps.size();
  }
}

void BM_PriceHistoryFeed_depth_decode(benchmark::State& state) {
  quolva::exchange::DepthDecoder decoder;
  for (auto _ : state) {
    auto kind = decoder.decode(kDepthMessageSample);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(decoder.event());
  }
}

BENCHMARK(BM_PriceHistoryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriceHistoryFeed_ours)->Name("BM_PriceHistoryFeed/ours");
BENCHMARK(BM_PriceHistoryFeed_depth_decode)->Name("BM_PriceHistoryFeed/depth_decode");

}  // namespace
