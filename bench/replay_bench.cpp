// The replay's rate: recorded events through the trading step against the simulated
// account, on one core, against the bare decoding of the same recording lines (the
// floor: a replay cannot go faster than it reads). A synthetic hour of 20 pairs, one
// event per pair per second with five levels a side; a day is 24 times as much.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/replay.h"
#include "engine/record_lines.h"

namespace {

// Both benchmarks work on one recording, held as decoded events and as text lines in the same
// order. The first call of synthetic() builds it, and later calls return the same constant data.
// Each benchmark fetches it before its timed loop, so building it is not measured. An iteration
// takes in all 20 * 3600 = 72000 events, so the two times compare directly.
constexpr int kPairs = 20;
constexpr int kSeconds = 3600;

std::string price_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8f", value);
  return text;
}

struct Synthetic {
  quolva::ReplaySetup setup;
  std::vector<quolva::RecordedEvent> events;
  std::vector<std::string> lines;
};

const Synthetic& synthetic() {
  static const Synthetic data = [] {
    Synthetic s;
    // The fixed seed gives every run of the same build the same prices, so timings stay
    // comparable.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 0.0008);
    std::vector<double> mid(kPairs);
    for (int p = 0; p < kPairs; ++p) {
      const std::string base = "C" + std::string(1, char('A' + p));
      quolva::PairConfig row;
      row.base_asset = base;
      row.quote_asset = "USDT";
      row.side = p % 2 ? "sell" : "buy";
      row.last_sell_price = 100.0f + p;
      row.min_profit_pct = 0.3f;
      row.noise_pct = 0.1f;
      row.buy_share_pct = 50;
      row.sell_share_pct = 100;
      s.setup.pairs.push_back(row);
      s.setup.exchange_info.symbols.push_back(
          {base + "USDT", "TRADING", base, "USDT",
           {{"LOT_SIZE", {{"minQty", "0.00100000"}, {"maxQty", "90000.00000000"}, {"stepSize", "0.00100000"}}},
            {"NOTIONAL", {{"minNotional", "5.00000000"}}}}});
      mid[p] = 100.0 + p;
    }
    const int64_t start_ms = 1734220800000;
    for (int t = 0; t < kSeconds; ++t) {
      for (int p = 0; p < kPairs; ++p) {
        // Each price walks on its own by about 0.08% a second, which spreads to roughly 0.0008 *
        // sqrt(3600) = 4.8% over the hour.
        mid[p] *= 1.0 + step(rng);
        quolva::RecordedEvent e;
        // Adding p keeps times strictly rising across pairs within a second, as p stays far below
        // 1000.
        e.time_ms = start_ms + t * 1000 + p;
        e.event.symbol = s.setup.exchange_info.symbols[p].symbol;
        // Ids rise by one per event over all pairs: t = 2, p = 3 gives 43.
        e.event.last_update_id = int64_t(t) * kPairs + p;
        for (int level = 0; level < 5; ++level) {
          // Best level first: at a mid of 100 the bids run from 99.99 down to 99.95.
          e.event.bids.push_back({price_text(mid[p] * (0.9999 - level * 0.0001)), "1.50000000"});
          e.event.asks.push_back({price_text(mid[p] * (1.0001 + level * 0.0001)), "2.25000000"});
        }
        // The line must be made before the move below empties e.
        s.lines.push_back(quolva::recording_line(e.event, e.time_ms));
        s.events.push_back(std::move(e));
      }
    }
    // Needs the finished pairs and events, so it comes after the loops.
    s.setup.balances = quolva::default_replay_balances(s.setup.pairs, s.events);
    s.setup.fee_rate = 100000;
    return s;
  }();
  return data;
}

void BM_Replay_ours(benchmark::State& state) {
  const Synthetic& s = synthetic();
  for (auto _ : state) {
    auto outcomes = quolva::replay_events(s.setup, s.events, nullptr);
    if (!outcomes.ok()) state.SkipWithError(outcomes.error().text.c_str());
    benchmark::DoNotOptimize(outcomes);
  }
  state.counters["events_per_iteration"] = static_cast<double>(s.events.size());
}

void BM_Replay_decode(benchmark::State& state) {
  const Synthetic& s = synthetic();
  for (auto _ : state) {
    for (const std::string& line : s.lines) {
      auto event = quolva::parse_recording_line(line);
      benchmark::DoNotOptimize(event);
    }
  }
  state.counters["events_per_iteration"] = static_cast<double>(s.lines.size());
}

BENCHMARK(BM_Replay_ours)->Name("BM_Replay/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay_decode)->Name("BM_Replay/decode")->Unit(benchmark::kMillisecond);

}  // namespace
