// The daemon's own recording on the box: its bytes a day for 20 pairs at one depth
// event a second each (with the balance refreshes and hourly snapshots that go with
// them), and a What-if of one pair over the last 24 hours of such a recording, read
// from it: 86,400 events of the pair among 1,728,000, replayed at one point, in CPU
// time of the whole process.
//
// The market is made here: each pair's mid walks at random and its best bid and ask
// sit on the pair's price ticks, as the exchange quotes them; about one event in two
// moves a best price, as the partial-depth stream of a quiet pair does.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/whatif.h"
#include "base/log.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 20;
constexpr int64_t kDay_s = 86400;
constexpr int64_t kStart_ms = 1734220800000;  // 2024-12-15 00:00 UTC

int64_t cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Market {
  std::string symbol;
  double mid;
  int decimals;  // the price tick's places
};

std::vector<Market> markets() {
  const double prices[] = {43000, 2300, 310, 0.52, 1.2, 25, 0.000123, 7.5, 150, 0.08,
                           64, 0.91, 3.3, 17, 0.0042, 480, 0.33, 12, 95, 1.05};
  std::vector<Market> m;
  for (int p = 0; p < kPairs; ++p) {
    const int digits = static_cast<int>(std::floor(std::log10(prices[p]))) + 1;
    m.push_back({"P" + std::string(1, char('A' + p)) + "USDT", prices[p], std::clamp(7 - digits, 0, 8)});
  }
  return m;
}

std::string price_text(double value, int decimals) {
  char text[48];
  // The exchange writes its prices with 8 places, the tick's and zeros after.
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, std::string(8 - decimals, '0').c_str());
  return text;
}

// Records `seconds` of the market into `dir`, as the daemon would: every event, and a
// balance refresh every 60 events. Returns the bytes the files hold; -1 when records
// were dropped.
int64_t record(const fs::path& dir, int64_t seconds) {
  quolva::RecorderSettings settings;
  settings.dir = dir.string();
  settings.keep_ms = 0;
  settings.keep_bytes = int64_t{1} << 40;
  bool dropped = false;
  settings.on_drop = [&](const std::string&) { dropped = true; };
  std::vector<Market> pairs = markets();
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 0.00015);
  std::uniform_int_distribution<int> jitter(0, 999);
  {
    quolva::Recorder recorder(settings);
    std::vector<quolva::PairConfig> rows;
    quolva::exchange::ExchangeInfo info;
    for (const Market& m : pairs) {
      quolva::PairConfig row;
      row.base_asset = m.symbol.substr(0, 2);
      row.quote_asset = "USDT";
      row.side = "buy";
      row.last_sell_price = static_cast<float>(m.mid);
      row.min_profit_pct = 0.3f;
      row.noise_pct = 0.1f;
      row.buy_share_pct = 50;
      row.sell_share_pct = 100;
      rows.push_back(row);
      info.symbols.push_back(
          {m.symbol, "TRADING", row.base_asset, "USDT",
           {{"LOT_SIZE", {{"minQty", "0.00001000"}, {"maxQty", "900000"}, {"stepSize", "0.00001000"}}},
            {"NOTIONAL", {{"minNotional", "5"}}}}});
    }
    recorder.other(quolva::RecordKind::kPass, quolva::pass_json({rows, info}), kStart_ms);
    quolva::Outcome account = quolva::outcome_of(quolva::CallKind::kAccount);
    int64_t events = 0;
    for (int64_t s = 0; s < seconds; ++s) {
      for (int p = 0; p < kPairs; ++p) {
        Market& m = pairs[static_cast<size_t>(p)];
        if (rng() % 2 == 0) m.mid *= 1.0 + step(rng);
        const double tick = std::pow(10.0, -m.decimals);
        const double bid = std::floor(m.mid / tick) * tick;
        const int64_t t = kStart_ms + s * 1000 + jitter(rng);
        recorder.depth(
            {m.symbol, events, {{price_text(bid, m.decimals), "1"}}, {{price_text(bid + tick, m.decimals), "1"}}}, t);
        // The live stream brings 20 events a second; made here at once, they would
        // outrun the writer's queue, so it is let catch up now and then.
        if (events % 50000 == 0) (void)recorder.flush(std::chrono::seconds(30));
        if (++events % 60 == 0) {
          account.event = events;
          account.reply = quolva::account_reply_json(
              {{{"USDT", price_text(1000 + static_cast<double>(events % 977), 2), "0.00000000"},
                {m.symbol.substr(0, 2), "0.00000000", "0.00000000"}, {"BNB", "0.04000000", "0.00000000"}}});
          recorder.other(quolva::RecordKind::kOutcome, quolva::outcome_json(account), t);
        }
      }
    }
  }
  int64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) bytes += static_cast<int64_t>(entry.file_size());
  return dropped ? -1 : bytes;
}

void BM_RecordingBytesPerDay(benchmark::State& state) {
  for (auto _ : state) {
    bench::TempDir dir;
    const int64_t hour = record(dir.path(), 3600);
    if (hour < 0) {
      state.SkipWithError("the recorder dropped records");
      break;
    }
    state.counters["recording_bytes_per_day"] = static_cast<double>(hour) * 24;
  }
}

void BM_WhatIfOfADay(benchmark::State& state) {
  for (auto _ : state) {
    bench::TempDir dir;
    state.PauseTiming();
    if (record(dir.path(), kDay_s) < 0) {
      state.SkipWithError("the recorder dropped records");
      break;
    }
    state.ResumeTiming();
    quolva::WhatIfInputs inputs;
    inputs.files = quolva::record_files_in(dir.path().string());
    inputs.request.symbol = markets().front().symbol;
    inputs.request.hours = 24;
    inputs.now_ms = kStart_ms + kDay_s * 1000;
    inputs.threads = 1;
    const int64_t before = cpu_ns();
    auto result = quolva::run_whatif(inputs);
    const int64_t spent = cpu_ns() - before;
    if (!result.ok()) {
      state.SkipWithError(result.error().text.c_str());
      break;
    }
    state.counters["whatif_events"] = static_cast<double>(result.value().events);
    state.counters["whatif_cpu_ms"] = static_cast<double>(spent) / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_RecordingBytesPerDay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhatIfOfADay)->Iterations(1)->Unit(benchmark::kMillisecond);
