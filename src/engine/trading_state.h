// TradingState: all trading and dashboard state of the process, and the one lock
// that guards it.
//
// A web command and the handling of one depth event each run as one step under the
// lock (mutex()). The lock is never held while waiting on the exchange, on a stop
// request or on a disk sync: a step drops it around such a wait (Mutex::run_unlocked),
// takes it again, and looks its pair up again by position and symbol, since the
// supervisor or a web command may have replaced the lists meanwhile.
//
// The state is its own: the web commands and the supervisor change it through the
// named operations below, and read it through the const views. The trading step
// (Trader, and the engine files that make it up) works on the members directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/side.h"
#include "engine/failure_run.h"
#include "engine/pair_edits.h"
#include "engine/pair_list.h"
#include "engine/pair_list_file.h"
#include "engine/pair_state.h"
#include "engine/price_history.h"
#include "engine/trading_events.h"
#include "engine/trading_vitals.h"
#include "exchange/client.h"

namespace quolva {

class Recorder;
struct PairAction;

// What the order log and the pair's lines add to the lines of a manual order.
inline constexpr const char* kManualMark = " (manual)";

// Which dashboard line a text replaces.
enum class LineLevel {
  kInfo,           // a pair's "log_info", or the global "log_info_g"
  kOrderProgress,  // a pair's "log_opt"; there is no global one
  kError,          // a pair's "log_err", or the global "log_err_g"; also on the diagnostic log
};

// One pair's state as a web command read it, with the process-wide figures the
// dashboard shows beside it ("vars").
struct PairReading {
  PairState pair;
  std::string bnb_free;           // "balance_bnb"
  std::string global_info_line;   // "log_info_g"
  std::string global_error_line;  // "log_err_g"
  int64_t change_count = 0;       // "restartcnt"
};

class TradingState {
 public:
  // `pair_list_path` is config/exchange.cfg of the working directory; `run_mode_mark`
  // starts every dashboard line ("", "*TEST*", and "*TC*" in a test compile).
  TradingState(Log& log, std::string pair_list_path, std::string run_mode_mark);
  TradingState(const TradingState&) = delete;
  TradingState& operator=(const TradingState&) = delete;

  // The one lock. A web command or a trading step holds it for its whole step
  // (MutexLock), and drops it only around a wait (run_unlocked).
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The figures readers take without waiting on a trading step: atomics and a lock
  // of their own, not the state's.
  TradingVitals& vitals() { return vitals_; }
  const TradingVitals& vitals() const { return vitals_; }

  // --- Reading, under the lock
  const std::vector<PairState>& pairs() const REQUIRES(mutex_) { return pairs_; }
  const std::vector<PairConfig>& stored_pairs() const REQUIRES(mutex_) { return stored_pairs_; }
  const std::vector<PairConfig>& pairs_in_force() const REQUIRES(mutex_) { return pairs_in_force_; }
  const PairListRevisions& revisions() const REQUIRES(mutex_) { return revisions_; }
  int64_t revision_in_force() const REQUIRES(mutex_) { return revision_in_force_; }
  int64_t change_count() const REQUIRES(mutex_) { return change_count_; }
  const PriceHistory& price_history() const REQUIRES(mutex_) { return price_history_; }
  const std::shared_ptr<const exchange::ExchangeInfo>& exchange_info() const REQUIRES(mutex_) { return exchange_info_; }
  // Pair i with the figures shown beside it; none when there is no pair i.
  std::optional<PairReading> read_pair(int i) const REQUIRES(mutex_);
  // True when the exchange information lists `symbol` (none yet: false).
  bool lists_symbol(const std::string& symbol) const REQUIRES(mutex_);
  // Position of the first pair whose symbol is `symbol`, or -1.
  int find_pair(const std::string& symbol) const REQUIRES(mutex_);
  // True when the live pairs still hold pair `symbol` at position i.
  bool pair_still_at(int i, const std::string& symbol) const REQUIRES(mutex_);

  // --- The web commands' operations, under the lock. Positions are checked by the
  // caller: i names a live pair, and for those that touch the stored row also a row.
  // Each is recorded first when the state has a recorder, so that a recording holds
  // the operator's actions in the order they came among the depth events, and a
  // replay does them again through these same operations.
  // A manual buy or sell ("buynow", "sellnow") at pair i's next depth event; refused
  // at once (refuse_halted_manual_order) while the exchange does not trade its symbol.
  void request_manual_order(int i, Side side) REQUIRES(mutex_);
  // Says that pair i's manual order is refused because the exchange does not trade its
  // symbol now: its error line and the status log (marked "(manual)") give the halt's
  // sentence (symbol_status.h).
  void refuse_halted_manual_order(int i) REQUIRES(mutex_);
  // Pauses or resumes pair i's automatic and manual orders, in its live state and its
  // stored row together, and saves the pair list (save_pair_list: the lock is dropped).
  bool pause_orders(int i, bool paused) REQUIRES(mutex_);
  // The dashboard's reset ("resetlogs"): pair i's error and order lines, the global
  // error line and the failure runs that lead to it.
  void clear_error_lines(int i) REQUIRES(mutex_);
  // Stored row i becomes `row`, in memory only; moves the revision.
  void edit_stored_row(int i, PairConfig row) REQUIRES(mutex_);
  // Puts stored row i's trading settings in force for pair i, with order sizes from
  // the balances last fetched, saves the pair list (the lock is dropped) and moves the
  // change count.
  void put_row_in_force(int i) REQUIRES(mutex_);
  // The stored list becomes `rows`, is saved (the lock is dropped) and the change
  // count moves; the live pairs follow at the next pass.
  void replace_stored_pairs(std::vector<PairConfig> rows) REQUIRES(mutex_);
  // The restart command's global info line: "Restarting ..." as it stands, without the
  // mark and the time of the other lines.
  void say_restarting() REQUIRES(mutex_);
  // No pairs any more: the process is ending.
  void drop_pairs() REQUIRES(mutex_);

  // --- Start-up's and the supervisor's operations, under the lock
  // The pair list as read at start-up, before the first pass; nothing is saved.
  void set_stored_pairs(std::vector<PairConfig> rows) REQUIRES(mutex_);
  // The exchange information the pairs' market rules come from.
  void set_exchange_info(std::shared_ptr<const exchange::ExchangeInfo> info) REQUIRES(mutex_);
  // Something the dashboard reloads its form for happened ("restartcnt" moves).
  void count_change() REQUIRES(mutex_);
  // A depth event came: the stream's failure runs start again, and the global error
  // line the outage set goes, as it no longer tells the truth.
  void stream_event_came() REQUIRES(mutex_);
  // An open depth stream broke ("FuncErr>" and `why` on the global error line from the
  // third in a row), or a connection did not open ("WS>").
  void stream_broke(const std::string& why) REQUIRES(mutex_);
  void stream_did_not_open(const std::string& why) REQUIRES(mutex_);

  // Replaces a dashboard line with the run-mode mark, the time ("5 Mar 2024 09:05:07"),
  // " > " and `text`. An error line also goes to the diagnostic log as "logD->" and
  // the line. A pair position outside the live pairs changes nothing. A pair's error
  // line whose text differs from the one shown (or that replaces an empty line) is told
  // to events() as pair_error, unless `announce` is false: the caller told it its own
  // way. The same error again, as every event of an outage sets it, is told once.
  void set_pair_line(int pair, LineLevel level, std::string_view text, bool announce = true) REQUIRES(mutex_);
  void set_global_line(LineLevel level, std::string_view text) REQUIRES(mutex_);

  // Writes the stored list to the pair list file, atomically. The text is taken under
  // the lock; the lock is dropped while the file is written and synced, and taken
  // again before returning, so the caller must look its pair up again. Saves never
  // overlap, and an older list never replaces a newer one. A file edited by hand
  // since it was read is moved aside first (PairListFile), which the diagnostic and
  // status logs and the global error line say. A failure goes to the same three
  // places; the stored list stays as it is. Returns true when the list (or a newer
  // one) is on disk. Moves the revision.
  bool save_pair_list() REQUIRES(mutex_);

  // config/exchange.cfg: the supervisor reads it at every pass. Not guarded by the
  // state's lock (a lock of its own); never used with it held.
  PairListFile& pair_list_file() { return pair_list_file_; }

  const std::string& run_mode_mark() const { return run_mode_mark_; }
  Log& log() { return log_; }

  // Who hears of fills, refusals, pair errors and balance shortfalls; none by
  // default. Set before any trading step runs; constant after.
  void set_events(TradingEvents* events) { events_ = events; }
  TradingEvents* events() const { return events_; }

  // Where the trading step, the supervisor and the operator's actions record what
  // they do (recorder.h); none by default. Set before any trading step runs;
  // constant after.
  void set_recorder(Recorder* recorder) { recorder_ = recorder; }
  Recorder* recorder() const { return recorder_; }

 private:
  // The trading step works on the members directly.
  friend class Trader;
  // Tests and benchmarks set the state up and look at it through this (defined by
  // them, tests/support/trading_state_for_tests.h).
  friend struct TradingStateForTests;
  // A recording's snapshot reads the whole state, and a replay puts one back
  // (trading_recording.h).
  friend std::string trading_snapshot_json(const TradingState& state) REQUIRES(state.mutex());
  friend Status load_trading_snapshot(std::string_view json, TradingState& state) REQUIRES(state.mutex());

  // Stored row i when it still names pair `symbol`, else nullptr: a row that now holds
  // another pair is not ours to write.
  PairConfig* own_row(int i, const std::string& symbol) REQUIRES(mutex_);
  // The recorded form of an action on pair i.
  PairAction action_on(int i) const REQUIRES(mutex_);
  // Sets the global error line for a stream outage, kept so that the first event after
  // it can take it away again.
  void show_stream_error(std::string_view text) REQUIRES(mutex_);

  // --- Constant after construction
  Log& log_;
  const std::string run_mode_mark_;
  TradingEvents* events_ = nullptr;  // set once before trading starts
  Recorder* recorder_ = nullptr;     // set once before trading starts
  PairListFile pair_list_file_;      // a lock of its own
  TradingVitals vitals_;             // atomics and a lock of their own

  // --- Guarded by mutex_
  mutable Mutex mutex_;  // a reader of a const state takes it too
  std::vector<PairConfig> stored_pairs_ GUARDED_BY(mutex_);    // the pair list as last read or edited
  std::vector<PairConfig> pairs_in_force_ GUARDED_BY(mutex_);  // copy taken at the start of the pass
  std::vector<PairState> pairs_ GUARDED_BY(mutex_);            // one live state per stored row, same order
  std::shared_ptr<const exchange::ExchangeInfo> exchange_info_ GUARDED_BY(mutex_);  // symbols and their filters
  std::string global_info_line_ GUARDED_BY(mutex_);   // "log_info_g"
  std::string global_error_line_ GUARDED_BY(mutex_);  // "log_err_g"
  std::string bnb_free_ GUARDED_BY(mutex_);           // "balance_bnb": free BNB as last reported
  FailureRun failed_balance_requests_ GUARDED_BY(mutex_);  // account requests for the balances
  FailureRun failed_stream_opens_ GUARDED_BY(mutex_);      // depth stream connections that did not open
  FailureRun stream_error_reports_ GUARDED_BY(mutex_);     // open depth streams that broke
  std::string stream_error_line_ GUARDED_BY(mutex_);       // the global error line an outage set, if any
  int64_t change_count_ GUARDED_BY(mutex_) = 0;  // "restartcnt": the dashboard reloads its form when it moves
  int64_t counted_events_ GUARDED_BY(mutex_) = 0;  // depth events that reached the periodic actions
  PriceHistory price_history_ GUARDED_BY(mutex_);  // each listed pair's recent prices and orders, for "gethistory"
  // The pair list's revision: the pages send it back with their edits. Moved by every
  // pass, save, edit, fill and order price; pairs_in_force_ is that of the pass start.
  PairListRevisions revisions_ GUARDED_BY(mutex_);
  int64_t revision_in_force_ GUARDED_BY(mutex_) = 0;
  int64_t saves_taken_ GUARDED_BY(mutex_) = 0;  // texts taken for saving, the tickets of PairListFile::write
};

// The time as dashboard lines show it: "5 Mar 2024 09:05:07".
std::string dashboard_time_now();

}  // namespace quolva
