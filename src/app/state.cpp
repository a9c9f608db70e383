/*
 * Defines the shared state and the two helpers that publish it: one stamps and stores dashboard
 * lines, the other writes the pair list to disk and reports its failures through the first.
 * Neither helper locks state_mutex, because the caller already holds it and a std::mutex cannot be
 * taken twice by one thread.
 */
#include "app/state.h"

#include <cstdio>
#include <ctime>

#include "app/logs.h"

namespace quolva {

std::mutex state_mutex;

// --- guarded by state_mutex
std::vector<PairConfig> stored_pairs;
std::vector<PairConfig> pairs_in_force;
std::vector<PairState> pairs;
std::string global_info_line;
std::string global_error_line;
std::string bnb_free;
std::string btcusdt;
int32_t failed_balance_requests = 0;
int32_t failed_stream_opens = 0;
int32_t stream_error_reports = 0;
int64_t change_count = 0;
std::shared_ptr<const exchange::ExchangeInfo> exchange_info_in_use = nullptr;
std::vector<ProfitRow> profit_rows;

// --- set once during start-up
std::string run_mode_mark = "";
bool test_compile = false;
bool verbose = false;
std::string update_note;
exchange::Client* client = nullptr;

std::string dashboard_time_now() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[80];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and Mar.
  std::snprintf(buf, sizeof buf, "%d %s %04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void set_dashboard_line(const std::string& d, int index, int is_err) {
  const bool global = index == -1;
  // An index outside the list is a caller's fault; it must not touch other memory.
  if (!global && (index < 0 || static_cast<size_t>(index) >= pairs.size())) return;
  std::string* slot = nullptr;
  switch (is_err) {
    case 0: slot = global ? &global_info_line : &pairs[static_cast<size_t>(index)].info_line; break;
    // Order progress belongs to a pair; with index -1 there is no slot and the line is dropped.
    case 1: slot = global ? nullptr : &pairs[static_cast<size_t>(index)].order_line; break;
    case 2: slot = global ? &global_error_line : &pairs[static_cast<size_t>(index)].error_line; break;
    default: return;
  }
  std::string line = run_mode_mark + dashboard_time_now() + " > " + d;
  // Has to come before the move below, which leaves line without its text.
  if (is_err == 2) LOG_DIAG("logD->", line);
  if (slot) *slot = std::move(line);
}

void save_pair_list() {
  std::string text;
  // The whole text is built before the file is touched, so a price that is not finite leaves the
  // saved list as it was.
  if (!pair_list_text(stored_pairs, text)) {
    const char* error = "writeconfigexfile: a price or percent of the pair list is not a finite number";
    LOG_DIAG(error);
    LOG_ERROR(error);
    set_dashboard_line("writeconfigexfile json err!", -1, 2);
    return;
  }
  std::string error;
  if (!replace_file_atomically(kPairListPath, text, error)) {
    LOG_DIAG("writeconfigexfile", error);
    LOG_ERROR("writeconfigexfile", error);
    set_dashboard_line(error, -1, 2);
  }
}

}  // namespace quolva
