// The trade ledger at the size of years of trading: the profit figures (every span,
// every pair and the daily bars, days in a zone with summer time) over 100,000 rows
// against their 100 ms target, reading the ledger's files at start, and writing one
// row (append and sync), which happens after a fill, never between a decision and
// its order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/time_zone.h"
#include "engine/ledger.h"
#include "engine/profit.h"
#include "temp_dir.h"

namespace {

constexpr int kRows = 100000;
constexpr double kFiguresTarget_ms = 100;
constexpr int64_t kNow_ms = 1797422400000;        // 2026-12-16 12:00Z
constexpr int64_t kSpan_ms = 4LL * 365 * 86400000;  // the rows spread over four years

// Writes the ledger files of kRows fills of 10 pairs straight to disk (one write per
// year) and returns the folder.
std::string write_ledger(const std::filesystem::path& dir) {
  const std::string folder = (dir / "ledger").string();
  std::filesystem::create_directories(folder);
  std::map<int, std::string> years;
  for (int i = 0; i < kRows; ++i) {
    quolva::LedgerRow r;
    r.time_ms = kNow_ms - kSpan_ms + kSpan_ms / kRows * i;
    r.pair = "S" + std::to_string(i % 10) + "/USDT";
    r.side = i % 2 == 0 ? quolva::exchange::Side::kBuy : quolva::exchange::Side::kSell;
    r.quantity = 0.01 + i % 7 * 0.001;
    r.price = 100 + i % 13;
    r.quote_amount = r.quantity * r.price;
    r.fee = r.quote_amount * 0.001;
    r.fee_asset = i % 3 == 0 ? "BNB" : "USDT";
    r.fee_in_quote = i % 6 == 0 ? std::nullopt : std::optional<double>(r.fee);
    r.order_id = 5'000'000'000 + i;
    r.client_order_id = "qv-bench-" + std::to_string(i);
    r.profit = (i % 5 - 2) * 0.01;
    r.profit_pct = r.profit;
    int y, m, d;
    quolva::civil_from_days(r.time_ms / 86400000, y, m, d);
    std::string& text = years[y];
    if (text.empty()) text = std::string(quolva::kLedgerHeader);
    text += quolva::ledger_line(r);
  }
  for (const auto& [year, text] : years) bench::write_file(folder + "/" + std::to_string(year) + ".csv", text);
  return folder;
}

void BM_LedgerProfitFigures_100k_rows(benchmark::State& state) {
  bench::TempDir dir;
  quolva::Ledger ledger(write_ledger(dir.path()), false);
  (void)ledger.load();
  auto zone = quolva::TimeZone::load("Europe/Berlin");
  if (!zone.ok()) {
    state.SkipWithError(zone.error().text.c_str());
    return;
  }
  double worst_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = quolva::profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), zone.value(), kNow_ms);
    benchmark::DoNotOptimize(report);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["rows"] = kRows;
  state.counters["worst_ms"] = worst_ms;
  state.counters["target_ms"] = kFiguresTarget_ms;
  state.counters["worst_to_target"] = worst_ms / kFiguresTarget_ms;
}
BENCHMARK(BM_LedgerProfitFigures_100k_rows)->Unit(benchmark::kMillisecond);

void BM_LedgerLoad_100k_rows(benchmark::State& state) {
  bench::TempDir dir;
  const std::string folder = write_ledger(dir.path());
  for (auto _ : state) {
    quolva::Ledger ledger(folder, false);
    auto problems = ledger.load();
    benchmark::DoNotOptimize(problems);
  }
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_LedgerLoad_100k_rows)->Unit(benchmark::kMillisecond);

// One row appended and synced: the disk's share, paid after the fill is seen.
void BM_LedgerAppendOneRow(benchmark::State& state) {
  bench::TempDir dir;
  quolva::Ledger ledger((dir.path() / "ledger").string(), false);
  quolva::LedgerRow r;
  r.time_ms = kNow_ms;
  r.pair = "BTC/USDT";
  r.quantity = 0.01;
  r.price = 43000;
  r.quote_amount = 430;
  r.fee = 0.43;
  r.fee_asset = "USDT";
  int i = 0;
  for (auto _ : state) {
    r.client_order_id = "qv-append-" + std::to_string(i++);
    auto written = ledger.append(r);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_LedgerAppendOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
