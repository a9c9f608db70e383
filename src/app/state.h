// The process's shared trading and dashboard state, and the one lock that guards it.
//
// state_mutex guards everything in the first block. A web command and the handling of
// one depth event each run as one step under it. It is never held while waiting on
// the exchange, on a stop request or on a file other than the pair list: drop it
// around the call, take it again, and look the pair up again by position and symbol.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/exchange_cfg.h"
#include "engine/pair_state.h"
#include "exchange/client.h"

namespace quolva {

inline constexpr const char* kVersion = "1.1.5 260923T1608";

extern std::mutex state_mutex;

// ProfitRow: a pair's row in the dashboard's profit table.
struct ProfitRow {
  std::string symbol;          // "cr"
  float profit = 0;            // "pr": the pair's current profit as a fraction
  bool orders_paused = false;  // "order_paused"
};

// --- guarded by state_mutex
extern std::vector<PairConfig> stored_pairs;       // pair list as last read or edited
extern std::vector<PairConfig> pairs_in_force;  // copy taken at the start of the pass in force
extern std::vector<PairState> pairs;         // one live state per row of stored_pairs, same order
extern std::string global_info_line;                // dashboard's global info line
extern std::string global_error_line;                 // dashboard's global error line
extern std::string bnb_free;               // free BNB balance as last reported
extern std::string btcusdt;                   // shown on the dashboard; never set
extern int32_t failed_balance_requests;               // consecutive failed balance requests, 0..2
extern int32_t failed_stream_opens;                    // consecutive failed stream opens, 0..2
extern int32_t stream_error_reports;               // consecutive stream error reports, 0..2
extern int64_t change_count;                    // change counter the dashboard watches
extern std::shared_ptr<const exchange::ExchangeInfo> exchange_info_in_use;  // exchange information
extern std::vector<ProfitRow> profit_rows;     // one profit row per pair, same order as pairs

// --- set once during start-up, read-only afterwards
extern std::string run_mode_mark;      // run-mode mark: "", "*TEST*", plus "*TC*" in a test compile
extern bool test_compile;
extern bool verbose;
extern std::string update_note;    // update note shown in every pass's start line
extern exchange::Client* client; // the one exchange client

// set_dashboard_line: sets a dashboard log line. index is a pair position in pairs or -1 for the
// global lines; is_err 0 info, 1 order progress, 2 error (also to the diagnostic
// log); any other level does nothing. The caller holds state_mutex.
void set_dashboard_line(const std::string& d, int index, int is_err);

// The time as set_dashboard_line shows it: "5 Mar 2024 09:05:07".
std::string dashboard_time_now();

// save_pair_list: writes stored_pairs to config/exchange.cfg atomically. Failures go
// to the diagnostic and status logs and the dashboard's global error line; stored_pairs
// stays as it is. The caller holds state_mutex (which also keeps two writes apart).
void save_pair_list();

}  // namespace quolva
