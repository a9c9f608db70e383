// What the exchange refuses again and again, and what it expires. A refusal for a
// lasting reason (the balance, a filter, a closed market) comes back at every trigger:
// from the third in a row with one code the pair's automatic orders wait, so that the
// daemon does not hammer the exchange with an order it will refuse. A market order the
// exchange expires (its price range rule, its liquidity) is said with the exchange's
// reason wherever a refusal is said.
#include <algorithm>
#include <string>

#include "base/clock.h"
#include "engine/trader.h"

namespace quolva {

namespace {

constexpr int32_t kRefusalsBeforeWait = 3;
constexpr int64_t kLongestWait_minutes = 60;

// "1 minute", "4 minutes", "1 hour".
std::string wait_text(int64_t minutes) {
  if (minutes == 60) return "1 hour";
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// The exchange's own message of a refusal without its closing full stop ("Account has
// insufficient balance for requested action"); the error's whole text when it is no
// exchange error.
std::string refusal_message(const Error& error) {
  constexpr std::string_view kMsg = ", msg=";
  std::string message = error.text;
  if (const size_t at = message.find(kMsg); message.starts_with("<APIError>") && at != std::string::npos) {
    message = message.substr(at + kMsg.size());
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace

void Trader::count_refusal(int i, const Error& error) {
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  RefusalRun& run = p.refusals;
  if (run.count > 0 && run.code == error.code) {
    ++run.count;
  } else {
    run = RefusalRun{};
    run.code = error.code;
    run.count = 1;
  }
  if (run.count < kRefusalsBeforeWait) return;
  const int64_t minutes =
      run.pause_ms == 0 ? 1 : std::min(kLongestWait_minutes, 2 * run.pause_ms / refusal_minute_ms_);
  run.pause_ms = minutes * refusal_minute_ms_;
  run.paused_until_ms = steady_clock_ms() + run.pause_ms;
  const std::string line = "Orders paused for " + wait_text(minutes) + " after " + std::to_string(run.count) +
                           " refusals (" + std::to_string(error.code) + " " + refusal_message(error) + ")";
  log_.info(join(p.symbol() + ":", line));
  log_.order(join(p.symbol(), line));
  // The refusal that led here was notified already.
  state_.set_pair_line(i, LineLevel::kError, line, /*announce=*/false);
}

void Trader::count_success(int i) { state_.pairs_[static_cast<size_t>(i)].refusals = RefusalRun{}; }

bool Trader::waits_after_refusals(int i) {
  RefusalRun& run = state_.pairs_[static_cast<size_t>(i)].refusals;
  if (run.paused_until_ms == 0) return false;
  if (steady_clock_ms() < run.paused_until_ms) {
    log_.diag(state_.pairs_[static_cast<size_t>(i)].symbol(), "no order: paused after repeated refusals");
    return true;
  }
  // The run goes on: one more refusal with its code doubles the wait.
  run.paused_until_ms = 0;
  return false;
}

void Trader::end_refusal_wait(int i, const std::string& why) {
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  const bool waited = p.refusals.paused_until_ms != 0 && steady_clock_ms() < p.refusals.paused_until_ms;
  p.refusals = RefusalRun{};
  if (!waited) return;
  const std::string line = "Orders resume after " + why;
  log_.info(join(p.symbol() + ":", line));
  state_.set_pair_line(i, LineLevel::kInfo, line);
}

void Trader::report_expiry(int i, const std::string& symbol, const exchange::Order& order) {
  if (order.status != "EXPIRED" || order.expiry_reason.empty()) return;
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  Error expired;
  expired.text = "expired by the exchange: " + order.expiry_reason + ", " + order.executed_qty + " of " +
                 order.orig_qty + " " + p.base_asset + " filled";
  const std::string line = format("OrderID : %lld %s", static_cast<long long>(order.order_id), expired.text.c_str());
  log_.info(join(symbol, line));
  log_.order(join(symbol, line));
  state_.set_pair_line(i, LineLevel::kError, line, /*announce=*/false);
  if (state_.events() != nullptr) {
    state_.events()->order_refused(p.pair_name(), order.side == "SELL" ? Side::kSell : Side::kBuy, expired);
  }
}

}  // namespace quolva
