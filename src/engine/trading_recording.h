// What a recording keeps of the trading state (recorder.h): a pass's rows, each depth
// event as its step begins, and "state" snapshots: the whole trading state, as a
// replay may take it up where a recording starts (a file begun at a new hour, or a
// recording whose start was deleted) instead of the state it built itself. What the
// trader keeps to itself (armed client order ids, an awaited order's reply) is not
// in a snapshot: a replay that starts from one settles an awaited order as a pass
// after a restart does.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/trading_state.h"

namespace quolva {

// With the state's recorder (none: nothing), each with the lock held:
// - a pass begins with `rows`: the rows and their exchange information, and from now
//   on the balances and exchange information of their assets and symbols are kept;
void record_pass(TradingState& state, const std::vector<PairConfig>& rows) REQUIRES(state.mutex());
// - the state as it stands, a snapshot;
void record_state(TradingState& state) REQUIRES(state.mutex());
// - a depth event whose step begins now, after a snapshot when the hour is new.
void record_depth_event(TradingState& state, const exchange::DepthEvent& event) REQUIRES(state.mutex());

// The snapshot's JSON: the stored list, the list in force, every pair's state, the
// counted events, the change count, the free BNB and the exchange information of
// the listed symbols.
std::string trading_snapshot_json(const TradingState& state) REQUIRES(state.mutex());

// Puts the snapshot into `state` (its lists, pairs and counters). Fails, changing nothing, when the text is not a snapshot.
Status load_trading_snapshot(std::string_view json, TradingState& state) REQUIRES(state.mutex());

// The stored pair list a snapshot holds, and its exchange information.
Result<std::vector<PairConfig>> snapshot_rows(std::string_view json);
Result<exchange::ExchangeInfo> snapshot_info(std::string_view json);

// The exchange information of `info` for `symbols` only.
exchange::ExchangeInfo info_of_symbols(const exchange::ExchangeInfo& info, const std::vector<std::string>& symbols);

}  // namespace quolva
