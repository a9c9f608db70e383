/*
 * Paces password checks from a table of sources, a queue of the latest failure times and a budget
 * for sources without current failures. before_attempt() turns these into a verdict, but failures
 * count only once failed() is called, and succeeded() forgets the source. The public methods take
 * the mutex; the private helpers need it held.
 */
#include "web/login_throttle.h"

#include <algorithm>

#include "web/client_source.h"

namespace quolva::web {

bool LoginThrottle::slowed(Clock::time_point now) const {
  // The queue holds at most 31 times, so with more than 30 its front is the 31st latest failure:
  // 59 s old means slowed, 60 s not. The size test also keeps front() off an empty queue.
  return recent_failures_.size() > kGlobalFailuresAllowed && now - recent_failures_.front() < kGlobalWindow;
}

bool LoginThrottle::take_fresh_check(Clock::time_point now) {
  if (fresh_refilled_ && now > *fresh_refilled_) {
    const std::chrono::duration<double> elapsed = now - *fresh_refilled_;
    fresh_checks_ = std::min<double>(kFreshBurst, fresh_checks_ + elapsed.count() * kFreshChecksPerSecond);
  }
  // The mark never moves back, so an earlier `now` cannot credit the same time twice.
  if (!fresh_refilled_ || now > *fresh_refilled_) fresh_refilled_ = now;
  if (fresh_checks_ < 1) return false;
  fresh_checks_ -= 1;
  return true;
}

LoginThrottle::Verdict LoginThrottle::before_attempt(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  if (!slowed(now)) slowdown_logged_ = false;
  auto it = records_.find(client_source(address));
  if (it != records_.end() && now < it->second.locked_until) {
    if (it->second.refusal_logged) return Verdict::kRefuse;
    it->second.refusal_logged = true;
    return Verdict::kRefuseFirst;
  }
  // A record whose window has passed, but which is not yet swept, counts as fresh.
  const bool suspect = it != records_.end() && now - it->second.window_start <= kWindow;
  if (!suspect) return take_fresh_check(now) ? Verdict::kCheck : Verdict::kBusy;
  if (!slowed(now)) return Verdict::kCheck;
  // Refused attempts leave the mark alone, so hammering cannot put off the next paced check.
  if (!last_slowed_attempt_ || now - *last_slowed_attempt_ >= kGlobalPace) {
    last_slowed_attempt_ = now;
    return Verdict::kCheck;
  }
  if (slowdown_logged_) return Verdict::kSlowed;
  slowdown_logged_ = true;
  return Verdict::kSlowedFirst;
}

void LoginThrottle::drop_stale(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) {
    // Both tests are needed, as a lockout can outlast its window.
    return now - entry.second.window_start > kWindow && now >= entry.second.locked_until;
  });
}

LoginThrottle::Failure LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  Failure failure;
  recent_failures_.push_back(now);
  if (recent_failures_.size() > kGlobalFailuresAllowed + 1) recent_failures_.pop_front();

  const std::string key = client_source(address);
  auto it = records_.find(key);
  if (it == records_.end()) {
    drop_stale(now);
    if (records_.size() < kMaxAddresses) it = records_.emplace(key, Record{0, now, now, {}, false}).first;
  }
  if (it != records_.end()) {
    Record& r = it->second;
    if (now - r.window_start > kWindow) {
      r.failures = 0;
      r.window_start = now;
      r.delay = {};
    }
    // Failures 5, 6 and 7 lock for 1, 2 and 4 s; the 14th reaches the 300 s cap.
    if (++r.failures >= kFailuresAllowed) {
      // A zero delay marks the window's first lockout, so this must run before the delay is set
      // below.
      if (r.delay == Clock::duration{}) {
        if (!last_lockout_notice_ || now - *last_lockout_notice_ >= kLockoutNoticePace) {
          last_lockout_notice_ = now;
          failure.lockout = Lockout{key, lockouts_held_back_};
          lockouts_held_back_ = 0;
        } else {
          ++lockouts_held_back_;
        }
      }
      r.delay = r.delay == Clock::duration{} ? Clock::duration(kFirstDelay)
                                             : std::min<Clock::duration>(r.delay * 2, kLongestDelay);
      r.locked_until = now + r.delay;
      r.refusal_logged = false;
    }
  }

  if (last_log_ && now - *last_log_ < kLogPace) {
    ++held_back_;
    return failure;
  }
  last_log_ = now;
  failure.log_line = held_back_;
  held_back_ = 0;
  return failure;
}

int64_t LoginThrottle::seconds_to_wait(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  constexpr int64_t kOneStep_s = std::chrono::duration_cast<std::chrono::seconds>(kGlobalPace).count();
  const auto it = records_.find(client_source(address));
  if (it == records_.end() || now >= it->second.locked_until) return kOneStep_s;
  // Rounding down would invite a retry while the lockout still runs.
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
  return std::max<int64_t>(kOneStep_s, left.count());
}

void LoginThrottle::succeeded(const std::string& address) {
  MutexLock lock(mutex_);
  // The failures stay in recent_failures_, so a success does not end a slowdown.
  records_.erase(client_source(address));
}

}  // namespace quolva::web
