#include "app/state.h"

#include <cstdio>
#include <ctime>

#include "app/logs.h"

namespace quolva {

std::mutex state_mutex;

// --- guarded by state_mutex
std::vector<Exchange_> configex;
std::vector<Exchange_> configex_curr;
std::vector<Vars_ex_> vars_ex;
std::string log_info_g;
std::string log_err_g;
std::string balance_bnb;
std::string btcusdt;
int32_t errCountBalance = 0;
int32_t errCountWS = 0;
int32_t errCountFuncErr = 0;
int64_t restartcnt = 0;
std::shared_ptr<const exchange::ExchangeInfo> resne = nullptr;
std::vector<Profit_> ProfitStruct;

// --- set once during start-up
std::string teststr = "";
bool is_testcompile = false;
bool is_verbose = false;
std::string strUpdate;
exchange::Client* client = nullptr;

std::string dashboard_time_now() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%d %s %04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void logD(const std::string& d, int index, int is_err) {
  const bool global = index == -1;
  // An index outside the list is a caller's fault; it must not touch other memory.
  if (!global && (index < 0 || static_cast<size_t>(index) >= vars_ex.size())) return;
  std::string* slot = nullptr;
  switch (is_err) {
    case 0: slot = global ? &log_info_g : &vars_ex[static_cast<size_t>(index)].Log_info; break;
    case 1: slot = global ? nullptr : &vars_ex[static_cast<size_t>(index)].Log_opt; break;
    case 2: slot = global ? &log_err_g : &vars_ex[static_cast<size_t>(index)].Log_err; break;
    default: return;
  }
  std::string line = teststr + dashboard_time_now() + " > " + d;
  if (is_err == 2) LOG_DIAG("logD->", line);
  if (slot) *slot = std::move(line);
}

void writeconfigexfile() {
  std::string text;
  if (!serialize_exchange_cfg(configex, text)) {
    const char* error = "writeconfigexfile: a price or percent of the pair list is not a finite number";
    LOG_DIAG(error);
    LOG_ERROR(error);
    logD("writeconfigexfile json err!", -1, 2);
    return;
  }
  std::string error;
  if (!replace_file_atomically(kExchangeCfgPath, text, error)) {
    LOG_DIAG("writeconfigexfile", error);
    LOG_ERROR("writeconfigexfile", error);
    logD(error, -1, 2);
  }
}

}  // namespace quolva
