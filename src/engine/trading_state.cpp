#include "engine/trading_state.h"

#include <cstdio>
#include <ctime>


namespace quolva {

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

TradingState::TradingState(Log& log, std::string pair_list_path, std::string run_mode_mark)
    : log_(log), pair_list_file_(std::move(pair_list_path)), run_mode_mark_(std::move(run_mode_mark)) {}

namespace {

std::string* line_slot(std::string* info, std::string* order_progress, std::string* error, LineLevel level) {
  switch (level) {
    case LineLevel::kInfo: return info;
    case LineLevel::kOrderProgress: return order_progress;
    case LineLevel::kError: return error;
  }
  return nullptr;
}

}  // namespace

void TradingState::set_pair_line(int pair, LineLevel level, std::string_view text, bool announce) {
  if (pair < 0 || static_cast<size_t>(pair) >= pairs.size()) return;
  PairState& p = pairs[static_cast<size_t>(pair)];
  std::string line = run_mode_mark_ + dashboard_time_now() + " > " + std::string(text);
  if (level == LineLevel::kError) {
    log_.diag("logD->", line);
    // The dashboard's reset empties the line: the same error after it is news again.
    const bool news = p.error_line.empty() || p.error_text != text;
    p.error_text = std::string(text);
    if (news && announce && events_ != nullptr && !text.empty()) events_->pair_error(p.pair_name(), p.error_text);
  }
  *line_slot(&p.info_line, &p.order_line, &p.error_line, level) = std::move(line);
}

void TradingState::set_global_line(LineLevel level, std::string_view text) {
  std::string line = run_mode_mark_ + dashboard_time_now() + " > " + std::string(text);
  if (level == LineLevel::kError) log_.diag("logD->", line);
  if (std::string* slot = line_slot(&global_info_line, nullptr, &global_error_line, level)) *slot = std::move(line);
}

void TradingState::rebuild_profit_rows() {
  profit_rows.clear();
  for (const PairState& p : pairs) profit_rows.push_back(ProfitRow{p.symbol(), p.profit, p.orders_paused});
}

int TradingState::find_pair(const std::string& symbol) const {
  for (size_t i = 0; i < pairs.size(); ++i) {
    const PairState& p = pairs[i];
    if (p.base_asset.size() + p.quote_asset.size() == symbol.size() && symbol.starts_with(p.base_asset) &&
        symbol.ends_with(p.quote_asset)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool TradingState::pair_still_at(int i, const std::string& symbol) const {
  return i >= 0 && static_cast<size_t>(i) < pairs.size() && pairs[static_cast<size_t>(i)].symbol() == symbol;
}

PairConfig* TradingState::own_row(int i, const std::string& symbol) {
  if (i < 0 || static_cast<size_t>(i) >= stored_pairs.size()) return nullptr;
  PairConfig& row = stored_pairs[static_cast<size_t>(i)];
  return row.symbol() == symbol ? &row : nullptr;
}

bool TradingState::save_pair_list() {
  auto text = pair_list_text(stored_pairs);
  if (!text.ok()) {
    const std::string error = "writeconfigexfile: " + text.error().text;
    log_.diag(error);
    log_.error(error);
    set_global_line(LineLevel::kError, "writeconfigexfile json err!");
    return false;
  }
  revisions.moved();
  const int64_t ticket = ++saves_taken_;
  std::string set_aside;
  const Status saved = mutex.run_unlocked([&] { return pair_list_file_.write(text.value(), ticket, &set_aside); });
  if (!set_aside.empty()) {
    log_.diag(set_aside);
    log_.error(set_aside);
    set_global_line(LineLevel::kError, set_aside);
  }
  if (!saved.ok()) {
    log_.diag("writeconfigexfile", saved.error().text);
    log_.error(join("writeconfigexfile", saved.error().text));
    set_global_line(LineLevel::kError, saved.error().text);
    return false;
  }
  return true;
}

}  // namespace quolva
