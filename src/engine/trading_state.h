// TradingState: all trading and dashboard state of the process, and the one lock
// that guards it.
//
// A web command and the handling of one depth event each run as one step under
// `mutex`. The lock is never held while waiting on the exchange, on a stop request or
// on a disk sync: a step drops it around such a wait (Mutex::run_unlocked), takes it
// again, and looks its pair up again by position and symbol, since the supervisor or
// a web command may have replaced the lists meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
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

// A pair's row in the dashboard's profit table. Members in the order of the JSON
// keys they feed.
struct ProfitRow {
  std::string symbol;          // "cr"
  float profit = 0;            // "pr": the pair's current profit as a fraction
  bool orders_paused = false;  // "order_paused"
};

// Which dashboard line a text replaces.
enum class LineLevel {
  kInfo,           // a pair's "log_info", or the global "log_info_g"
  kOrderProgress,  // a pair's "log_opt"; there is no global one
  kError,          // a pair's "log_err", or the global "log_err_g"; also on the diagnostic log
};

class TradingState {
 public:
  // `pair_list_path` is config/exchange.cfg of the working directory; `run_mode_mark`
  // starts every dashboard line ("", "*TEST*", and "*TC*" in a test compile).
  TradingState(Log& log, std::string pair_list_path, std::string run_mode_mark);
  TradingState(const TradingState&) = delete;
  TradingState& operator=(const TradingState&) = delete;

  Mutex mutex;
  // Not guarded by mutex: atomics and a lock of its own, for readers that must not
  // wait on a trading step.
  TradingVitals vitals;

  // --- guarded by mutex
  std::vector<PairConfig> stored_pairs GUARDED_BY(mutex);    // the pair list as last read or edited
  std::vector<PairConfig> pairs_in_force GUARDED_BY(mutex);  // copy taken at the start of the pass
  std::vector<PairState> pairs GUARDED_BY(mutex);            // one live state per stored row, same order
  std::vector<ProfitRow> profit_rows GUARDED_BY(mutex);      // one per pair, same order
  std::shared_ptr<const exchange::ExchangeInfo> exchange_info GUARDED_BY(mutex);  // symbols and their filters
  std::string global_info_line GUARDED_BY(mutex);   // "log_info_g"
  std::string global_error_line GUARDED_BY(mutex);  // "log_err_g"
  std::string bnb_free GUARDED_BY(mutex);           // "balance_bnb": free BNB as last reported
  FailureRun failed_balance_requests GUARDED_BY(mutex);  // account requests for the balances
  FailureRun failed_stream_opens GUARDED_BY(mutex);      // depth stream connections that did not open
  FailureRun stream_error_reports GUARDED_BY(mutex);     // open depth streams that broke
  int64_t change_count GUARDED_BY(mutex) = 0;  // "restartcnt": the dashboard reloads its form when it moves
  int64_t counted_events GUARDED_BY(mutex) = 0;  // depth events that reached the periodic actions
  PriceHistory price_history GUARDED_BY(mutex);  // each listed pair's recent prices and orders, for "gethistory"
  // The pair list's revision: the pages send it back with their edits. Moved by every
  // pass, save, edit, fill and order price; pairs_in_force is that of the pass start.
  PairListRevisions revisions GUARDED_BY(mutex);
  int64_t revision_in_force GUARDED_BY(mutex) = 0;

  // Replaces a dashboard line with the run-mode mark, the time ("5 Mar 2024 09:05:07"),
  // " > " and `text`. An error line also goes to the diagnostic log as "logD->" and
  // the line. A pair position outside `pairs` changes nothing. A pair's error line
  // whose text differs from the one shown (or that replaces an empty line) is told to
  // events() as pair_error, unless `announce` is false: the caller told it its own
  // way. The same error again, as every event of an outage sets it, is told once.
  void set_pair_line(int pair, LineLevel level, std::string_view text, bool announce = true) REQUIRES(mutex);
  void set_global_line(LineLevel level, std::string_view text) REQUIRES(mutex);

  // One profit row per pair, from the pairs as they are now.
  void rebuild_profit_rows() REQUIRES(mutex);

  // Position of the first pair whose symbol is `symbol`, or -1.
  int find_pair(const std::string& symbol) const REQUIRES(mutex);
  // True when `pairs` still holds pair `symbol` at position i.
  bool pair_still_at(int i, const std::string& symbol) const REQUIRES(mutex);
  // Stored row i when it still names pair `symbol`, else nullptr: a row that now holds
  // another pair is not ours to write.
  PairConfig* own_row(int i, const std::string& symbol) REQUIRES(mutex);

  // Writes stored_pairs to the pair list file, atomically. The text is taken under
  // the lock; the lock is dropped while the file is written and synced, and taken
  // again before returning, so the caller must look its pair up again. Saves never
  // overlap, and an older list never replaces a newer one. A file edited by hand
  // since it was read is moved aside first (PairListFile), which the diagnostic and
  // status logs and the global error line say. A failure goes to the same three
  // places; stored_pairs stays as it is. Returns true when the list (or a newer one)
  // is on disk. Moves the revision.
  bool save_pair_list() REQUIRES(mutex);

  // config/exchange.cfg: the supervisor reads it at every pass. Not guarded by mutex
  // (a lock of its own); never used with it held.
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
  Log& log_;
  PairListFile pair_list_file_;
  const std::string run_mode_mark_;
  TradingEvents* events_ = nullptr;
  Recorder* recorder_ = nullptr;

  int64_t saves_taken_ GUARDED_BY(mutex) = 0;  // texts taken for saving, the tickets of PairListFile::write
};

// The time as dashboard lines show it: "5 Mar 2024 09:05:07".
std::string dashboard_time_now();

}  // namespace quolva
