// The profit figures of the ledger: per pair and in total (per quote asset), for
// today, the last 7 and 30 days, this year and all time, with days counted in the
// operator's zone, and the daily profit of the last 30 days. Profit is net of fees
// valued in the quote asset; a fee that could not be valued (BNB while BNB/quote was
// not streamed) is summed apart in its own asset. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/time_zone.h"
#include "engine/ledger.h"

namespace quolva {

// One span's figures, exact sums of the rows' decimals (a sum that left the range is
// unknown, never an infinity).
struct ProfitSpan {
  DecimalSum profit;                             // "profit": net of the fees valued in the quote asset
  DecimalSum fees;                               // "fees": those fees, in the quote asset
  std::map<std::string, DecimalSum> fees_apart;  // "fees_apart": fees not valued, by asset
  int64_t trades = 0;                            // "trades"
};

inline constexpr int kDailyBars = 30;

struct ProfitFigures {
  std::string pair;   // "pair": BTC/USDT; empty for a total
  std::string quote;  // "quote": the asset every amount is in
  ProfitSpan today, last_7_days, last_30_days, this_year, all_time;
  std::vector<DecimalSum> daily;  // "daily": kDailyBars days' profit, oldest first, today last
};

struct ProfitReport {
  int64_t today = 0;                  // the zone's day number of now
  std::vector<ProfitFigures> pairs;   // in the order pairs first traded
  std::vector<ProfitFigures> totals;  // one per quote asset, in the same order
};

// A figure as people read it: its decimal text, or "—" once it left the range.
std::string figure_text(const DecimalSum& figure);

// The figures of `entries` (the ledger's, with its pair and asset names) at `now_ms`.
ProfitReport profit_report(const std::vector<LedgerEntry>& entries, const std::vector<std::string>& pairs,
                           const std::vector<std::string>& assets, const TimeZone& zone, int64_t now_ms);

}  // namespace quolva
