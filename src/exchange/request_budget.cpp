/*
 * Keeps the latest used weight and the end of any wait under one mutex: took_reply writes them
 * after a reply, while held and pause_before_ms read them before the next request. Waits are
 * measured on the steady clock, so a change of the wall clock cannot shorten them; the wall time
 * serves for display.
 */
#include "exchange/request_budget.h"

#include <string>

#include "base/clock.h"

namespace quolva::exchange {


int64_t used_weight_of(std::string_view header) {
  // Twelve digits at most keep the sum below far from overflowing an int64_t.
  if (header.empty() || header.size() > 12) return -1;
  int64_t value = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<Error> RequestBudget::held(int64_t now_ms) const {
  MutexLock lock(mutex_);
  if (held_until_ms_ == 0 || now_ms >= held_until_ms_) return std::nullopt;
  const std::string until = local_time_text(held_until_wall_ms_);
  Error error;
  error.code = kRequestHeldCode;
  // Rounds up, so 1 ms left gives 1 s and a caller does not retry too early.
  error.retry_after_s = static_cast<int>((held_until_ms_ - now_ms + 999) / 1000);
  error.text = held_status_ == 418
                   ? "not sent: the exchange banned this address until " + until + " (HTTP 418)"
                   : "not sent: the exchange asked to wait until " + until + " (HTTP 429, request weight)";
  return error;
}

int64_t RequestBudget::pause_before_ms(int64_t now_ms) const {
  MutexLock lock(mutex_);
  if (used_weight_at_ms_ == 0 || now_ms - used_weight_at_ms_ >= kWeightWindow_ms) return 0;
  // Multiplied out to avoid division: with a limit of 6000 the pause starts at 4800.
  return used_weight_ * 100 >= limit_ * kSlowDownShare_pct ? kSlowDownPause_ms : 0;
}

void RequestBudget::took_reply(int64_t now_ms, int64_t wall_ms, int status, int64_t used_weight,
                               int retry_after_s) {
  MutexLock lock(mutex_);
  if (used_weight >= 0) {
    used_weight_ = used_weight;
    used_weight_at_ms_ = now_ms;
    figures_.set_used_weight(used_weight);
  }
  if (status != 429 && status != 418) return;
  const int64_t wait_s = retry_after_s >= 0 ? retry_after_s : status == 418 ? kBanWait_s : kRateLimitedWait_s;
  const int64_t until_ms = now_ms + wait_s * 1000;
  // A wait ending no later than the running one changes nothing.
  if (until_ms <= held_until_ms_) return;
  // A ban outranks the wait of a 429 it follows: the text says the harder one.
  if (now_ms >= held_until_ms_ || status == 418) held_status_ = status;
  held_until_ms_ = until_ms;
  held_until_wall_ms_ = wall_ms + wait_s * 1000;
  figures_.set_held(held_until_wall_ms_, held_until_ms_, held_status_);
}

void RequestBudget::set_limit(int64_t weight_per_minute) {
  if (weight_per_minute <= 0) return;
  MutexLock lock(mutex_);
  limit_ = weight_per_minute;
}

}  // namespace quolva::exchange
