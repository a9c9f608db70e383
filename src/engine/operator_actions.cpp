/*
 * Carries out what the operator asks for by changing the trading state. Each function first hands
 * a record of the request to the recorder, when there is one, and then makes its change;
 * note_restart only records. An edit touches just the stored row, and apply_stored_row later
 * brings that row into the running pair. Row indexes are not checked here, so callers must pass
 * valid ones.
 */
#include "engine/operator_actions.h"

#include "base/clock.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"

namespace quolva {

namespace {

PairAction action_of(const TradingState& state, int i) REQUIRES(state.mutex) {
  PairAction action;
  action.pair = i;
  action.symbol = state.pairs[static_cast<size_t>(i)].symbol();
  return action;
}

}  // namespace

void ask_manual_order(TradingState& state, int i, exchange::Side side) {
  if (Recorder* recorder = state.recorder()) {
    PairAction action = action_of(state, i);
    action.side = side;
    recorder->other(RecordKind::kManual, manual_json(action), wall_clock_ms());
  }
  // Only a flag is raised; no order is placed in this call.
  PairState& pair = state.pairs[static_cast<size_t>(i)];
  (side == exchange::Side::kBuy ? pair.buy_now : pair.sell_now) = true;
}

void pause_pair(TradingState& state, int i, bool paused) {
  if (Recorder* recorder = state.recorder()) {
    PairAction action = action_of(state, i);
    action.paused = paused;
    recorder->other(RecordKind::kPause, pause_json(action), wall_clock_ms());
  }
  const auto at = static_cast<size_t>(i);
  state.pairs[at].orders_paused = paused;
  // profit_rows may be shorter than pairs, hence the bounds check; pairs and stored_pairs must
  // both have row i.
  if (at < state.profit_rows.size()) state.profit_rows[at].orders_paused = paused;
  state.stored_pairs[at].paused = paused;
  state.save_pair_list();
}

void edit_stored_row(TradingState& state, int i, PairConfig row) {
  // Recorded before the assignment below, so the symbol is the old row's, even when the edit
  // changes it, and `row` has not yet been moved from.
  if (Recorder* recorder = state.recorder()) {
    recorder->other(RecordKind::kEdit, row_record_json({i, state.stored_pairs[static_cast<size_t>(i)].symbol(), row}),
                    wall_clock_ms());
  }
  state.stored_pairs[static_cast<size_t>(i)] = std::move(row);
  // Unlike the other changes to stored rows, this one does not save the pair list;
  // apply_stored_row does.
  state.revisions.moved();
}

void apply_stored_row(TradingState& state, int i) {
  const auto at = static_cast<size_t>(i);
  if (Recorder* recorder = state.recorder()) {
    recorder->other(RecordKind::kApply, row_record_json({i, state.pairs[at].symbol(), state.stored_pairs[at]}),
                    wall_clock_ms());
  }
  PairState& pair = state.pairs[at];
  pair.take_settings(state.stored_pairs[at]);
  // The order sizes follow the new shares at once, from the balances last fetched:
  // a Sell NOW right after saving 1 % must not still sell the old share.
  pair.update_order_sizes();
  state.save_pair_list();
  ++state.change_count;
}

void replace_stored_pairs(TradingState& state, std::vector<PairConfig> rows) {
  // The record must be made before the move, which gives the rows away. The running pairs are not
  // touched here.
  if (Recorder* recorder = state.recorder()) recorder->other(RecordKind::kPairs, pairs_json(rows), wall_clock_ms());
  state.stored_pairs = std::move(rows);
  state.save_pair_list();
  ++state.change_count;
}

void note_restart(TradingState& state) {
  if (Recorder* recorder = state.recorder()) recorder->other(RecordKind::kRestart, "{}", wall_clock_ms());
}

}  // namespace quolva
