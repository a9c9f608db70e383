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

inline constexpr const char* VERSION = "1.1.5 260923T1608";

extern std::mutex state_mutex;

// Profit_: a pair's row in the dashboard's profit table.
struct Profit_ {
  std::string cr;             // symbol, CURR0 followed by CURR1
  float pr = 0;               // current profit as a fraction (Fark_yuzde)
  bool order_paused = false;  // Order_paused
};

// --- guarded by state_mutex
extern std::vector<Exchange_> configex;       // pair list as last read or edited
extern std::vector<Exchange_> configex_curr;  // copy taken at the start of the pass in force
extern std::vector<Vars_ex_> vars_ex;         // one live state per row of configex, same order
extern std::string log_info_g;                // dashboard's global info line
extern std::string log_err_g;                 // dashboard's global error line
extern std::string balance_bnb;               // free BNB balance as last reported
extern std::string btcusdt;                   // shown on the dashboard; never set
extern int32_t errCountBalance;               // consecutive failed balance requests, 0..2
extern int32_t errCountWS;                    // consecutive failed stream opens, 0..2
extern int32_t errCountFuncErr;               // consecutive stream error reports, 0..2
extern int64_t restartcnt;                    // change counter the dashboard watches
extern std::shared_ptr<const exchange::ExchangeInfo> resne;  // exchange information
extern std::vector<Profit_> ProfitStruct;     // one profit row per pair, same order as vars_ex

// --- set once during start-up, read-only afterwards
extern std::string teststr;      // run-mode mark: "", "*TEST*", plus "*TC*" in a test compile
extern bool is_testcompile;
extern bool is_verbose;
extern std::string strUpdate;    // update note shown in every pass's start line
extern exchange::Client* client; // the one exchange client

// logD: sets a dashboard log line. index is a pair position in vars_ex or -1 for the
// global lines; is_err 0 info, 1 order progress, 2 error (also to the diagnostic
// log); any other level does nothing. The caller holds state_mutex.
void logD(const std::string& d, int index, int is_err);

// The time as logD shows it: "5 Mar 2024 09:05:07".
std::string dashboard_time_now();

// writeconfigexfile: writes configex to config/exchange.cfg atomically. Failures go
// to the diagnostic and status logs and the dashboard's global error line; configex
// stays as it is. The caller holds state_mutex (which also keeps two writes apart).
void writeconfigexfile();

}  // namespace quolva
