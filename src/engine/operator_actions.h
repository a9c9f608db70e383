// The operator's actions on the trading state: what the console's commands do to it,
// and what a replay does again when it meets them in a recording. Each records
// itself when the state has a recorder (TradingState::recorder), before it changes
// anything, so a recording holds it in the order it happened among the depth
// events.
//
// Every function runs with the trading state's lock held; those that save the pair
// list drop it while the file is synced (TradingState::save_pair_list): the caller
// must look its pair up again after them. `i` must be a position in both lists it
// names.
#pragma once

#include <vector>

#include "engine/trading_state.h"

namespace quolva {

// Buy NOW or Sell NOW: pair i's one-shot flag, served at its next depth event.
void ask_manual_order(TradingState& state, int i, exchange::Side side) REQUIRES(state.mutex);

// Pauses or resumes pair i's orders, in its state, its profit row and its stored row,
// and saves the pair list (with every other stored edit).
void pause_pair(TradingState& state, int i, bool paused) REQUIRES(state.mutex);

// Stored row i becomes `row` (in memory only; in force with apply_stored_row).
void edit_stored_row(TradingState& state, int i, PairConfig row) REQUIRES(state.mutex);

// Puts stored row i's settings in force for pair i (its side and prices too), sizes
// its next orders afresh from the balances last fetched, saves the list and moves the
// change count.
void apply_stored_row(TradingState& state, int i) REQUIRES(state.mutex);

// The stored list becomes `rows` (in force at the next pass); saves it and moves the
// change count.
void replace_stored_pairs(TradingState& state, std::vector<PairConfig> rows) REQUIRES(state.mutex);

// The operator asked for a restart; the process ends after it.
void note_restart(TradingState& state) REQUIRES(state.mutex);

}  // namespace quolva
