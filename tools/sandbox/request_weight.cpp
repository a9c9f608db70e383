/*
 * Charges each request to a fixed window and answers serve, too much or banned by comparing a few
 * time stamps with the caller's `now_ms`; no timer runs. admit() checks the broken wait, the ban,
 * the window's end and the limit in that order, because the earlier steps set what the later ones
 * read.
 */
#include "request_weight.h"

#include <algorithm>

namespace sandbox {

namespace {

constexpr int64_t kLongestBan_ms = int64_t{3} * 24 * 3600 * 1000;

int whole_seconds_until(int64_t end_ms, int64_t now_ms) {
  // Rounded up, so that a client waiting exactly this long does not return early and start a ban:
  // 1001 ms gives 2, 1 ms gives 1.
  return static_cast<int>(std::max<int64_t>(1, (end_ms - now_ms + 999) / 1000));
}

}  // namespace

WeightRules RequestWeight::rules() {
  quolva::MutexLock lock(mutex_);
  return rules_;
}

void RequestWeight::reset(const WeightRules& rules) {
  quolva::MutexLock lock(mutex_);
  rules_ = rules;
  window_end_ms_ = 0;
  used_ = 0;
  wait_until_ms_ = 0;
  banned_until_ms_ = 0;
  next_ban_ms_ = rules.first_ban_ms;
}

WeightVerdict RequestWeight::admit(int weight, int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  if (now_ms < wait_until_ms_ && now_ms >= banned_until_ms_) {
    // It did not back off after a 429: the ban starts now, and a new window after it.
    banned_until_ms_ = now_ms + next_ban_ms_;
    next_ban_ms_ = std::min(next_ban_ms_ * 2, kLongestBan_ms);
    wait_until_ms_ = 0;
    window_end_ms_ = banned_until_ms_;
  }
  if (now_ms < banned_until_ms_)
    return {WeightVerdict::Kind::kBanned, used_, whole_seconds_until(banned_until_ms_, now_ms),
            banned_until_ms_};
  if (now_ms >= window_end_ms_) {
    window_end_ms_ = now_ms + rules_.window_ms;
    used_ = 0;
  }
  used_ += weight;
  if (rules_.limit > 0 && used_ > rules_.limit) {
    wait_until_ms_ = window_end_ms_;
    return {WeightVerdict::Kind::kTooMuch, used_, whole_seconds_until(window_end_ms_, now_ms), 0};
  }
  return {WeightVerdict::Kind::kServe, used_, 0, 0};
}

int RequestWeight::refund(int weight) {
  quolva::MutexLock lock(mutex_);
  // Stops at 0, since the window that was charged may have ended in the meantime.
  used_ = std::max(0, used_ - weight);
  return used_;
}

}  // namespace sandbox
