// The trade ledger at the size of years of trading: the profit figures (every span,
// every pair and the daily bars, days in a zone with summer time) over 100,000 rows
// against their 100 ms target, reading the ledger's files at start, and writing one
// row (append and sync), which happens after a fill, never between a decision and
// its order.
//
// The figures are summed in exact decimals (base/decimal.h). Beside them, in the same
// run, the same report over the same rows summed in doubles (how the figures were
// made before they were exact: the target is at most twice that) and in Boost's
// decimal float cpp_dec_float_50 (the library the fixed-point type was chosen over),
// and the parsing and writing of amount texts both ways.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/multiprecision/cpp_dec_float.hpp>

#include "base/decimal.h"
#include "base/time_zone.h"
#include "engine/ledger.h"
#include "engine/profit.h"
#include "temp_dir.h"

namespace {

using quolva::Decimal;

constexpr int kRows = 100000;
constexpr double kFiguresTarget_ms = 100;
constexpr int64_t kNow_ms = 1797422400000;        // 2026-12-16 12:00Z
constexpr int64_t kSpan_ms = 4LL * 365 * 86400000;  // the rows spread over four years

Decimal d(const std::string& text) { return Decimal::parse(text).value(); }

// kRows fills of 10 pairs, with the exchange's places.
const std::vector<quolva::LedgerRow>& rows() {
  static const std::vector<quolva::LedgerRow> made = [] {
    std::vector<quolva::LedgerRow> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      quolva::LedgerRow r;
      r.time_ms = kNow_ms - kSpan_ms + kSpan_ms / kRows * i;
      r.pair = "S" + std::to_string(i % 10) + "/USDT";
      r.side = i % 2 == 0 ? quolva::Side::kBuy : quolva::Side::kSell;
      r.quantity = d("0.0" + std::to_string(10 + i % 7) + "00000");
      r.price = d(std::to_string(100 + i % 13) + ".25");
      r.quote_amount = quolva::multiply(r.quantity, r.price, 8).value();
      r.fee = quolva::multiply(r.quote_amount, d("0.001"), 8).value();
      r.fee_asset = i % 3 == 0 ? "BNB" : "USDT";
      if (i % 6 != 0) r.fee_in_quote = r.fee;
      r.order_id = 5'000'000'000 + i;
      r.client_order_id = "qv-bench-" + std::to_string(i);
      r.profit = Decimal::whole(i % 5 - 2).padded(8);
      r.profit_pct = d("0.1234");
      out.push_back(r);
    }
    return out;
  }();
  return made;
}

// Writes the ledger files straight to disk (one write per year) and returns the folder.
std::string write_ledger(const std::filesystem::path& dir) {
  const std::string folder = (dir / "ledger").string();
  std::filesystem::create_directories(folder);
  std::map<int, std::string> years;
  for (const quolva::LedgerRow& r : rows()) {
    int y, m, day;
    quolva::civil_from_days(r.time_ms / 86400000, y, m, day);
    std::string& text = years[y];
    if (text.empty()) text = std::string(quolva::kLedgerHeader);
    text += quolva::ledger_line(r).value();
  }
  for (const auto& [year, text] : years) bench::write_file(folder + "/" + std::to_string(year) + ".csv", text);
  return folder;
}

// --- the same report over another kind of number: a replica of profit_report's loop

template <class Number>
struct OtherSpan {
  Number profit{}, fees{};
  std::map<std::string, Number> fees_apart;
  int64_t trades = 0;
};

template <class Number>
struct OtherFigures {
  OtherSpan<Number> today, last_7_days, last_30_days, this_year, all_time;
  std::vector<Number> daily;
};

template <class Number>
struct OtherEntry {
  int64_t time_ms = 0;
  int32_t pair = 0;
  Number gross{}, fee_quote{}, fee_apart{};
  int32_t fee_apart_asset = -1;
};

template <class Number>
void add(OtherSpan<Number>& span, const OtherEntry<Number>& e, const std::vector<std::string>& assets) {
  span.profit += e.gross - e.fee_quote;
  span.fees += e.fee_quote;
  if (e.fee_apart_asset >= 0 && e.fee_apart != 0)
    span.fees_apart[assets[static_cast<size_t>(e.fee_apart_asset)]] += e.fee_apart;
  ++span.trades;
}

template <class Number>
std::vector<OtherFigures<Number>> other_report(const std::vector<OtherEntry<Number>>& entries, size_t pairs,
                                               const std::vector<std::string>& assets, const quolva::TimeZone& zone) {
  const int64_t today = zone.day_of(kNow_ms);
  int y, m, day;
  quolva::civil_from_days(today, y, m, day);
  const int64_t today_start = zone.day_start_ms(today);
  const int64_t year_start = zone.day_start_ms(quolva::days_from_civil(y, 1, 1));
  const int64_t bars_start = zone.day_start_ms(today - (quolva::kDailyBars - 1));
  // One figure per pair and one total (every pair here trades against USDT).
  std::vector<OtherFigures<Number>> figures(pairs + 1);
  for (auto& f : figures) f.daily.assign(quolva::kDailyBars, Number{});
  for (const OtherEntry<Number>& e : entries) {
    const bool in_bars = e.time_ms >= bars_start;
    const int64_t at = in_bars ? zone.day_of(e.time_ms) : 0;
    for (OtherFigures<Number>* f : {&figures[static_cast<size_t>(e.pair)], &figures.back()}) {
      add(f->all_time, e, assets);
      if (e.time_ms >= year_start) add(f->this_year, e, assets);
      if (!in_bars || at > today) continue;
      if (at > today - 30) add(f->last_30_days, e, assets);
      if (at > today - 7) add(f->last_7_days, e, assets);
      if (e.time_ms >= today_start) add(f->today, e, assets);
      f->daily[static_cast<size_t>(at - (today - (quolva::kDailyBars - 1)))] += e.gross - e.fee_quote;
    }
  }
  return figures;
}

using LibraryDecimal = boost::multiprecision::cpp_dec_float_50;

// The rows' figures as doubles and as the library's decimals, as the ledger would keep
// them.
template <class Number>
std::vector<OtherEntry<Number>> other_entries(std::vector<std::string>& assets) {
  std::vector<OtherEntry<Number>> entries;
  entries.reserve(kRows);
  auto number = [](Decimal v) {
    if constexpr (std::is_same_v<Number, double>) {
      return std::stod(v.text());
    } else {
      return Number(v.text());
    }
  };
  for (const quolva::LedgerRow& r : rows()) {
    OtherEntry<Number> e;
    e.time_ms = r.time_ms;
    e.pair = r.pair[1] - '0';
    e.gross = r.side == quolva::Side::kSell ? number(r.profit) : number(r.profit) * number(r.price);
    if (r.fee_in_quote) {
      e.fee_quote = number(*r.fee_in_quote);
    } else {
      e.fee_apart = number(r.fee);
      const auto it = std::find(assets.begin(), assets.end(), r.fee_asset);
      e.fee_apart_asset = static_cast<int32_t>(it - assets.begin());
      if (it == assets.end()) assets.push_back(r.fee_asset);
    }
    entries.push_back(e);
  }
  return entries;
}

std::optional<quolva::TimeZone> berlin(benchmark::State& state) {
  auto zone = quolva::TimeZone::load("Europe/Berlin");
  if (!zone.ok()) {
    state.SkipWithError(zone.error().text.c_str());
    return std::nullopt;
  }
  return zone.value();
}

void BM_LedgerProfitFigures_100k_rows_ours(benchmark::State& state) {
  bench::TempDir dir;
  quolva::Ledger ledger(write_ledger(dir.path()), false);
  (void)ledger.load();
  const auto zone = berlin(state);
  if (!zone) return;
  double worst_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = quolva::profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), *zone, kNow_ms);
    benchmark::DoNotOptimize(report);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["rows"] = kRows;
  state.counters["worst_ms"] = worst_ms;
  state.counters["target_ms"] = kFiguresTarget_ms;
  state.counters["worst_to_target"] = worst_ms / kFiguresTarget_ms;
  state.counters["entry_bytes"] = sizeof(quolva::LedgerEntry);
}
BENCHMARK(BM_LedgerProfitFigures_100k_rows_ours)
    ->Name("BM_LedgerProfitFigures_100k_rows/ours")
    ->Unit(benchmark::kMillisecond);

template <class Number>
void BM_LedgerProfitFigures_other(benchmark::State& state) {
  const auto zone = berlin(state);
  if (!zone) return;
  std::vector<std::string> assets;
  const auto entries = other_entries<Number>(assets);
  for (auto _ : state) {
    // A copy of the entries, as the ledger hands out its own.
    std::vector<OtherEntry<Number>> copy = entries;
    auto report = other_report(copy, 10, assets, *zone);
    benchmark::DoNotOptimize(report);
  }
  state.counters["entry_bytes"] = sizeof(OtherEntry<Number>);
}
BENCHMARK(BM_LedgerProfitFigures_other<double>)
    ->Name("BM_LedgerProfitFigures_100k_rows/doubles")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerProfitFigures_other<LibraryDecimal>)
    ->Name("BM_LedgerProfitFigures_100k_rows/cpp_dec_float_50")
    ->Unit(benchmark::kMillisecond);

// Reading an amount text and writing it back, as a ledger row's load and its page do.
const std::vector<std::string>& amount_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const quolva::LedgerRow& r : rows())
      if (out.size() < 10000) out.push_back(r.quote_amount.text());
    return out;
  }();
  return texts;
}

void BM_DecimalReadAndWrite_ours(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : amount_texts()) benchmark::DoNotOptimize(Decimal::parse(text)->text());
  }
  state.counters["value_bytes"] = sizeof(Decimal);
}
BENCHMARK(BM_DecimalReadAndWrite_ours)->Name("BM_DecimalReadAndWrite_10k/ours")->Unit(benchmark::kMicrosecond);

void BM_DecimalReadAndWrite_library(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : amount_texts())
      benchmark::DoNotOptimize(LibraryDecimal(text).str(8, std::ios_base::fixed));
  }
  state.counters["value_bytes"] = sizeof(LibraryDecimal);
}
BENCHMARK(BM_DecimalReadAndWrite_library)
    ->Name("BM_DecimalReadAndWrite_10k/cpp_dec_float_50")
    ->Unit(benchmark::kMicrosecond);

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
  quolva::LedgerRow r = rows().front();
  r.time_ms = kNow_ms;
  r.pair = "BTC/USDT";
  int i = 0;
  for (auto _ : state) {
    r.client_order_id = "qv-append-" + std::to_string(i++);
    auto written = ledger.append(r);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_LedgerAppendOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
