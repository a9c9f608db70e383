// Replays of recorded order books: the recorded depth events go, in time order,
// through the very trading step that runs live (Trader::on_depth_event), against a
// simulated account that fills by the shared fill rule. Nothing reaches an exchange
// and the operator's files are never written. Every function here may run on any
// thread, several at once: a replay owns all it touches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/record_lines.h"
#include "engine/pair_list.h"
#include "engine/profit.h"
#include "exchange/client.h"

namespace quolva {

// One sampled moment of a pair for the report's chart; 0 for a line not drawn then.
struct ChartPoint {
  int64_t time_ms = 0;
  float bid = 0;
  float ask = 0;
  float extreme = 0;  // the trailing extreme the trader follows
  float band = 0;     // the price at which the profit falls back past the noise band
};

// One filled order, for the chart.
struct ChartOrder {
  int64_t time_ms = 0;
  bool buy = true;
  double price = 0;
};

// What one pair did over a replay. Amounts are in units of 1e-8.
struct PairOutcome {
  std::string symbol;
  std::string base_asset;
  std::string quote_asset;
  int32_t orders = 0;
  int32_t buys = 0;
  int32_t sells = 0;
  int64_t last_bid = 0;      // the last recorded best bid, which values the base asset
  int64_t base_change = 0;   // the pair's own fills, fees taken
  int64_t quote_change = 0;
  int64_t profit = 0;        // quote_change + base_change at last_bid, in the quote asset
  int64_t held_value = 0;    // the starting base and quote of the pair's assets at last_bid
  int64_t final_base = 0;    // the account's balances at the end
  int64_t final_quote = 0;
  std::vector<ChartPoint> chart;   // with ReplaySetup::chart_points > 0
  std::vector<ChartOrder> fills;   // with chart_points > 0 or keep_fills
  std::string waiting_for;         // what the pair waited for when the recording ended (as the dashboard says it)
  // The pair's figures over the whole replay as its ledger counts them: profit net of
  // fees in the quote asset, as the dashboard's History panel counts live trading.
  ProfitSpan ledger;
};

struct ReplaySetup {
  std::vector<PairConfig> pairs;
  exchange::ExchangeInfo exchange_info;
  std::map<std::string, int64_t> balances;  // free amount per asset at the start, units
  int64_t fee_rate = 0;                     // units, 100000 = 0.1 %
  size_t chart_points = 0;                  // per pair, at most about this many; 0: no chart
  bool keep_fills = false;                  // the fills for a chart even without chart points
};

// Runs the replay of `events` (sorted by receive time) and returns one outcome per
// pair, in the pair list's order. `on_order` (may be empty) receives each order-log
// message with the receive time of the event that caused it, as it happens. Fails
// only when no scratch directory can be made for the trader's files.
Result<std::vector<PairOutcome>> replay_events(
    const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
    const std::function<void(int64_t time_ms, std::string_view message)>& on_order);

// Starting balances when none are given: 1000 of each pair's quote asset and as
// much of its base asset as 1000 of the quote buys at the first recorded best bid.
std::map<std::string, int64_t> default_replay_balances(const std::vector<PairConfig>& pairs,
                                                       const std::vector<RecordedEvent>& events);

// The events of `pair`'s market among `events`, in their order: what a replay of that
// pair alone needs.
std::vector<RecordedEvent> events_of_pair(const PairConfig& pair, const std::vector<RecordedEvent>& events);

}  // namespace quolva
