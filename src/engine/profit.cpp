/*
 * Sums the ledger's rows into figures for each pair and for each quote asset in one pass. A first
 * loop sets up the figures of every pair and links them to the total of their quote asset; the
 * second turns an entry's amounts into decimals once and adds them to both. Some spans are bounded
 * by instants and others by the zone's day numbers, so both must come from the same zone.
 */
#include "engine/profit.h"

namespace quolva {

namespace {

// One entry's amounts as decimals, made once for every span it counts in.
struct Amounts {
  DecimalSum net;  // the gross profit less the fee valued in the quote asset
  Decimal fee_quote, fee_apart;
};

// The fee apart is taken neither from the net profit nor counted in the fees. A negative asset
// index or a zero fee adds no key to the map.
void add(ProfitSpan& span, const LedgerEntry& e, const Amounts& a, const std::vector<std::string>& assets) {
  span.profit.add(a.net);
  span.fees.add(a.fee_quote);
  if (e.fee_apart_asset >= 0 && e.fee_apart != 0)
    span.fees_apart[assets[static_cast<size_t>(e.fee_apart_asset)]].add(a.fee_apart);
  ++span.trades;
}

int year_of(int64_t day) {
  int y, m, d;
  civil_from_days(day, y, m, d);
  return y;
}

}  // namespace

std::string figure_text(const DecimalSum& figure) {
  const std::optional<Decimal> value = figure.value();
  return value ? value->text() : "—";
}

ProfitReport profit_report(const std::vector<LedgerEntry>& entries, const std::vector<std::string>& pairs,
                           const std::vector<std::string>& assets, const TimeZone& zone, int64_t now_ms) {
  ProfitReport report;
  report.today = zone.day_of(now_ms);
  const int this_year = year_of(report.today);
  // A day's first moment in UTC, so most entries are placed without a zone lookup.
  const int64_t today_start = zone.day_start_ms(report.today);
  const int64_t year_start = zone.day_start_ms(days_from_civil(this_year, 1, 1));
  const int64_t bars_start = zone.day_start_ms(report.today - (kDailyBars - 1));

  // Position in report.totals of each pair's total, in step with `pairs`. Positions stay right
  // while totals grows; pointers would not.
  std::vector<int> total_of_pair;
  for (const std::string& pair : pairs) {
    ProfitFigures figures;
    figures.pair = pair;
    const size_t slash = pair.find('/');
    figures.quote = slash == std::string::npos ? "" : pair.substr(slash + 1);
    figures.daily.assign(kDailyBars, DecimalSum());
    int total = -1;
    for (size_t k = 0; k < report.totals.size(); ++k)
      if (report.totals[k].quote == figures.quote) total = static_cast<int>(k);
    if (total < 0) {
      ProfitFigures sum;
      sum.quote = figures.quote;
      sum.daily.assign(kDailyBars, DecimalSum());
      report.totals.push_back(sum);
      total = static_cast<int>(report.totals.size() - 1);
    }
    total_of_pair.push_back(total);
    report.pairs.push_back(std::move(figures));
  }

  for (const LedgerEntry& e : entries) {
    if (e.pair < 0 || static_cast<size_t>(e.pair) >= pairs.size()) continue;
    ProfitFigures* both[] = {&report.pairs[static_cast<size_t>(e.pair)],
                             &report.totals[static_cast<size_t>(total_of_pair[static_cast<size_t>(e.pair)])]};
    // Rows before the bars skip the zone lookup; their day of 0 is never used, as they leave the
    // loop body first.
    const bool in_bars = e.time_ms >= bars_start;
    const int64_t day = in_bars ? zone.day_of(e.time_ms) : 0;
    Amounts a{DecimalSum(), e.fee_quote_decimal(), e.fee_apart_decimal()};
    a.net.add(e.gross_profit_decimal());
    a.net.subtract(a.fee_quote);
    for (ProfitFigures* f : both) {
      add(f->all_time, e, a, assets);
      if (e.time_ms >= year_start) add(f->this_year, e, a, assets);
      if (!in_bars || day > report.today) continue;  // a clock set back: rows "from the future" count in all time only
      if (day > report.today - 30) add(f->last_30_days, e, a, assets);
      if (day > report.today - 7) add(f->last_7_days, e, a, assets);
      if (e.time_ms >= today_start) add(f->today, e, a, assets);
      // The checks above keep the index within the bars: with today 100, day 71 goes to slot 0 and
      // day 100 to slot 29.
      f->daily[static_cast<size_t>(day - (report.today - (kDailyBars - 1)))].add(a.net);
    }
  }
  return report;
}

}  // namespace quolva
