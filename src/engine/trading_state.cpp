/*
 * Changes and reads the process's trading state: operator actions are recorded, then applied to
 * the live pairs, the stored rows or both, and saved where the change must last. Rows and live
 * pairs are matched by position, and by symbol where the lists may have shifted. The callers hold
 * the state's lock throughout, except that saving drops it around the file write, so anything that
 * saves does its indexed work first. Errors end up in dashboard lines, which also decide whether
 * an error is new enough to announce.
 */
#include "engine/trading_state.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "engine/symbol_status.h"

namespace quolva {

std::string dashboard_time_now() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // `tm` counts months from 0 and years from 1900: tm_mon 2 gives "Mar" and tm_year 124 gives
  // 2024.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%d %s %04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

TradingState::TradingState(Log& log, std::string pair_list_path, std::string run_mode_mark)
    : log_(log), run_mode_mark_(std::move(run_mode_mark)), pair_list_file_(std::move(pair_list_path)) {}

namespace {

// Takes a signed position so that the -1 of find_pair counts as outside, like any position past
// the end.
bool within(int i, size_t size) { return i >= 0 && static_cast<size_t>(i) < size; }

// Gives the address of the line that `level` replaces. A caller without one of the lines passes
// nullptr for it and must check the result; set_pair_line passes all three and need not.
std::string* line_slot(std::string* info, std::string* order_progress, std::string* error, LineLevel level) {
  switch (level) {
    case LineLevel::kInfo: return info;
    case LineLevel::kOrderProgress: return order_progress;
    case LineLevel::kError: return error;
  }
  return nullptr;
}

}  // namespace

// Copies the pair and the shared figures in one go, so the reading stays consistent after the lock
// is released.
std::optional<PairReading> TradingState::read_pair(int i) const {
  if (!within(i, pairs_.size())) return std::nullopt;
  return PairReading{pairs_[static_cast<size_t>(i)], bnb_free_, global_info_line_, global_error_line_, change_count_};
}

bool TradingState::lists_symbol(const std::string& symbol) const {
  return exchange_info_ && std::any_of(exchange_info_->symbols.begin(), exchange_info_->symbols.end(),
                                       [&](const exchange::SymbolInfo& s) { return s.symbol == symbol; });
}

int TradingState::find_pair(const std::string& symbol) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const PairState& p = pairs_[i];
    // The length test makes the prefix and suffix cover the symbol exactly once: BTC and USDT give
    // 3 + 4 = 7 letters, the size of BTCUSDT. It compares without building a joined string for
    // each pair.
    if (p.base_asset.size() + p.quote_asset.size() == symbol.size() && symbol.starts_with(p.base_asset) &&
        symbol.ends_with(p.quote_asset)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// For use after the lock was dropped: the position alone may by then hold another pair, or none.
bool TradingState::pair_still_at(int i, const std::string& symbol) const {
  return within(i, pairs_.size()) && pairs_[static_cast<size_t>(i)].symbol() == symbol;
}

PairConfig* TradingState::own_row(int i, const std::string& symbol) {
  if (!within(i, stored_pairs_.size())) return nullptr;
  PairConfig& row = stored_pairs_[static_cast<size_t>(i)];
  // The pointer goes into stored_pairs_, so it must not be kept across a save or a replacement of
  // the list.
  return row.symbol() == symbol ? &row : nullptr;
}

PairAction TradingState::action_on(int i) const {
  PairAction action;
  action.pair = i;
  action.symbol = pairs_[static_cast<size_t>(i)].symbol();
  return action;
}

void TradingState::request_manual_order(int i, Side side) {
  // Recorded before the halt is looked at, so a refused request is in the recording too.
  if (recorder_ != nullptr) {
    PairAction action = action_on(i);
    action.side = side;
    recorder_->other(RecordKind::kManual, manual_json(action), wall_clock_ms());
  }
  PairState& pair = pairs_[static_cast<size_t>(i)];
  // Raised now, the flag would outlive the halt and order whenever trading resumes.
  if (pair.halted()) return refuse_halted_manual_order(i);
  (side == Side::kBuy ? pair.buy_now : pair.sell_now) = true;
}

void TradingState::refuse_halted_manual_order(int i) {
  const PairState& pair = pairs_[static_cast<size_t>(i)];
  const std::string why = halted_text(pair.symbol(), pair.exchange_status);
  log_.error(why + kManualMark);
  // The pair line gets the sentence without the manual mark, which only the status log carries.
  set_pair_line(i, LineLevel::kError, why);
}

bool TradingState::pause_orders(int i, bool paused) {
  if (recorder_ != nullptr) {
    PairAction action = action_on(i);
    action.paused = paused;
    recorder_->other(RecordKind::kPause, pause_json(action), wall_clock_ms());
  }
  // Both copies change before the save, which drops the lock: afterwards position i may name
  // another pair.
  pairs_[static_cast<size_t>(i)].orders_paused = paused;
  stored_pairs_[static_cast<size_t>(i)].paused = paused;
  return save_pair_list();
}

void TradingState::clear_error_lines(int i) {
  PairState& pair = pairs_[static_cast<size_t>(i)];
  // error_text is left as it was; the empty error_line is what makes set_pair_line treat the same
  // text as news.
  pair.error_line.clear();
  pair.order_line.clear();
  global_error_line_.clear();
  failed_balance_requests_.reset();
  failed_stream_opens_.reset();
  stream_error_reports_.reset();
}

void TradingState::edit_stored_row(int i, PairConfig row) {
  if (recorder_ != nullptr) {
    // The record needs its own copy of `row`, and the symbol the row had before, so it is made
    // ahead of the move below.
    recorder_->other(RecordKind::kEdit, row_record_json({i, stored_pairs_[static_cast<size_t>(i)].symbol(), row}),
                     wall_clock_ms());
  }
  stored_pairs_[static_cast<size_t>(i)] = std::move(row);
  revisions_.moved();
}

void TradingState::put_row_in_force(int i) {
  if (recorder_ != nullptr) {
    const auto at = static_cast<size_t>(i);
    // Pairs the live pair's symbol with the settings about to replace its own.
    recorder_->other(RecordKind::kApply, row_record_json({i, pairs_[at].symbol(), stored_pairs_[at]}),
                     wall_clock_ms());
  }
  PairState& pair = pairs_[static_cast<size_t>(i)];
  // The settings come first, as the order sizes below are worked out from them.
  pair.take_settings(stored_pairs_[static_cast<size_t>(i)]);
  // New settings end a wait after repeated refusals: the operator may have fixed their cause.
  pair.refusals = RefusalRun{};
  // The order sizes follow the new shares at once, from the balances last fetched:
  // a Sell NOW right after saving 1 % must not still sell the old share.
  pair.update_order_sizes();
  // The lock is dropped in here, so `pair` may dangle afterwards; only the counter is touched
  // after it.
  save_pair_list();
  ++change_count_;
}

void TradingState::replace_stored_pairs(std::vector<PairConfig> rows) {
  if (recorder_ != nullptr) recorder_->other(RecordKind::kPairs, pairs_json(rows), wall_clock_ms());
  // pairs_ keeps the old list for now, so the same position can name different pairs in the two
  // lists; own_row compares symbols for that reason.
  stored_pairs_ = std::move(rows);
  save_pair_list();
  ++change_count_;
}

void TradingState::say_restarting() {
  if (recorder_ != nullptr) recorder_->other(RecordKind::kRestart, "{}", wall_clock_ms());
  global_info_line_ = "Restarting ...";
}

void TradingState::drop_pairs() { pairs_.clear(); }

void TradingState::set_stored_pairs(std::vector<PairConfig> rows) { stored_pairs_ = std::move(rows); }

void TradingState::set_exchange_info(std::shared_ptr<const exchange::ExchangeInfo> info) {
  exchange_info_ = std::move(info);
}

void TradingState::count_change() { ++change_count_; }

void TradingState::stream_event_came() {
  failed_stream_opens_.reset();
  stream_error_reports_.reset();
  if (!stream_error_line_.empty()) {
    // Only the outage's own line is taken away: if another error has replaced it since, the two
    // differ and the newer one stays.
    if (global_error_line_ == stream_error_line_) global_error_line_.clear();
    stream_error_line_.clear();
  }
}

void TradingState::show_stream_error(std::string_view text) {
  set_global_line(LineLevel::kError, text);
  // Keeps the finished line, mark and time included, since stream_event_came compares whole lines.
  stream_error_line_ = global_error_line_;
}

void TradingState::stream_broke(const std::string& why) {
  // failed() counts every break, but the line is set only once it returns true; an event in
  // between starts the count again.
  if (stream_error_reports_.failed()) show_stream_error("FuncErr>" + why);
}

void TradingState::stream_did_not_open(const std::string& why) {
  if (failed_stream_opens_.failed()) show_stream_error("WS>" + why);
}

void TradingState::set_pair_line(int pair, LineLevel level, std::string_view text, bool announce) {
  if (!within(pair, pairs_.size())) return;
  PairState& p = pairs_[static_cast<size_t>(pair)];
  std::string line = run_mode_mark_ + dashboard_time_now() + " > " + std::string(text);
  if (level == LineLevel::kError) {
    // Logged on each call, even when the error is not news and nobody is told.
    log_.diag("logD->", line);
    // The dashboard's reset empties the line: the same error after it is news again.
    const bool news = p.error_line.empty() || p.error_text != text;
    p.error_text = std::string(text);
    // The news test reads error_text before it is overwritten and error_line before it is
    // replaced. It compares the bare text, because the line holds the time and would differ every
    // second.
    if (news && announce && events_ != nullptr && !text.empty()) events_->pair_error(p.pair_name(), p.error_text);
  }
  *line_slot(&p.info_line, &p.order_line, &p.error_line, level) = std::move(line);
}

void TradingState::set_global_line(LineLevel level, std::string_view text) {
  std::string line = run_mode_mark_ + dashboard_time_now() + " > " + std::string(text);
  if (level == LineLevel::kError) log_.diag("logD->", line);
  // Order progress has no global line, so such a text is dropped here.
  if (std::string* slot = line_slot(&global_info_line_, nullptr, &global_error_line_, level)) *slot = std::move(line);
}

bool TradingState::save_pair_list() {
  // A list that can't be turned into text ends the save before the revision moves, a ticket is
  // taken or the lock is dropped.
  auto text = pair_list_text(stored_pairs_);
  if (!text.ok()) {
    const std::string error = "writeconfigexfile: " + text.error().text;
    log_.diag(error);
    log_.error(error);
    set_global_line(LineLevel::kError, "writeconfigexfile json err!");
    return false;
  }
  revisions_.moved();
  // Taken under the same hold of the lock as the text, so a higher ticket means a newer list even
  // if the writes start in another order.
  const int64_t ticket = ++saves_taken_;
  std::string set_aside;
  // Without the lock, the write may use only locals and the pair list file, which has a lock of
  // its own.
  const Status saved = mutex_.run_unlocked([&] { return pair_list_file_.write(text.value(), ticket, &set_aside); });
  // Reported apart from the result, as a file can be set aside whether or not the write then
  // succeeds; a failure's text below then replaces this one on the global line.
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
