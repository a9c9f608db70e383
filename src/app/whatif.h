// What if: the last hours of one pair replayed at other settings, beside what the
// daemon really did there. The pair starts each replay as the recording shows it at
// the start of the span (its side, its last prices, its balances), and its orders
// fill by the simulated account's rule (whole, at the best level, less a 0.1 % fee);
// the real figures are the ledger's over the same span. Both are net of fees, as the
// History panel counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/replay.h"
#include "base/result.h"
#include "engine/pair_list.h"
#include "engine/profit.h"

namespace quolva {

// What the operator asked.
struct WhatIfRequest {
  std::string symbol;  // the pair, as BTCUSDT
  int hours = 1;       // the span before now: 1, 6 or 24
  // Each empty (the pair's own setting), a number, or FROM:TO:STEP for a grid.
  std::string profit;       // least profit, percent
  std::string noise;        // noise band, percent
  std::string amount_buy;   // share of the quote balance a buy spends, whole percent 1 to 100
  std::string amount_sell;  // share of the base balance a sell sells, whole percent 1 to 100
};

inline constexpr size_t kWhatIfMaxPoints = 50;

// One point of the grid.
struct WhatIfSettings {
  float profit_pct = 0;
  float noise_pct = 0;
  int32_t buy_share_pct = 0;
  int32_t sell_share_pct = 0;
};

// The points of the request, in order (profit, then noise, then the amounts); a field
// left empty takes `own`'s value. Fails with a text that names the field on a value
// that is no value of it, an hours that is not 1, 6 or 24, or more than 50 points.
Result<std::vector<WhatIfSettings>> whatif_points(const WhatIfRequest& request, const PairConfig& own);

struct WhatIfInputs {
  std::vector<std::string> files;  // the recording's files, in the order written
  // The working folder, whose ledger (the one the recording's last start names)
  // gives the real figures; empty: none.
  std::string working_dir;
  // The pair list and exchange information to fall back on where the recording holds
  // no row or no information of the pair.
  std::vector<PairConfig> pairs;
  exchange::ExchangeInfo exchange_info;
  WhatIfRequest request;
  int64_t now_ms = 0;              // the span ends here
  unsigned threads = 1;
  // After each point, with the points done and their number; on a worker thread.
  std::function<void(size_t done, size_t total)> progress;
  int64_t point_delay_ms = 0;      // a pause after each point, one at a time (tests watch a run go on)
};

struct WhatIfPoint {
  WhatIfSettings settings;
  int32_t orders = 0;
  ProfitSpan net;                  // the replay's ledger figures
  std::vector<ChartOrder> fills;
};

struct WhatIfResult {
  std::string symbol;
  std::string quote;
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t events = 0;
  ProfitSpan real;         // the daemon's fills of the pair in the span
  PairConfig own;          // the pair as it stood at the start of the span
  std::vector<WhatIfPoint> points;
  std::vector<size_t> best;  // up to 5 points, the best net profit first
};

// Runs every point. Fails when the recording holds no event of the pair in the span,
// or no exchange information for it, or the request is refused (whatif_points).
Result<WhatIfResult> run_whatif(const WhatIfInputs& inputs);

// The result as JSON: {"symbol","quote","from","to","events","real":{"orders","profit",
// "fees"},"own":{settings},"points":[{"profit","noise","amountbuy","amountsell",
// "orders","net","fees"}],"best":[…],"orders":[[time, 1 buy or 2 sell, price],…]}, the
// orders those of the best point. Amounts are exact decimal texts.
std::string whatif_json(const WhatIfResult& result);

}  // namespace quolva
