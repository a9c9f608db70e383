#include "web/login_throttle.h"

#include <algorithm>

namespace quolva::web {

LoginThrottle::Verdict LoginThrottle::before_attempt(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end() || now >= it->second.locked_until) return Verdict::kCheck;
  it->second.last_seen = now;
  if (it->second.refusal_logged) return Verdict::kRefuse;
  it->second.refusal_logged = true;
  return Verdict::kRefuseFirst;
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= kMaxAddresses) {
      // Forget the address heard from least recently; a locked-out guesser that keeps
      // trying stays recent.
      auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      records_.erase(oldest);
    }
    it = records_.emplace(address, Record{0, now, now, {}, false, now}).first;
  }
  Record& r = it->second;
  r.last_seen = now;
  if (now - r.window_start > kWindow) {
    r.failures = 0;
    r.window_start = now;
    r.delay = {};
  }
  if (++r.failures < kFailuresAllowed) return;
  r.delay = r.delay == Clock::duration{} ? Clock::duration(kFirstDelay)
                                         : std::min<Clock::duration>(r.delay * 2, kLongestDelay);
  r.locked_until = now + r.delay;
  r.refusal_logged = false;
}

void LoginThrottle::succeeded(const std::string& address) {
  MutexLock lock(mutex_);
  records_.erase(address);
}

}  // namespace quolva::web
