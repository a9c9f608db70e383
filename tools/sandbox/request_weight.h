// The exchange's limit on request weight per IP and what it does to a client that
// breaks it: every API request adds its endpoint's weight to the window's count
// (X-MBX-USED-WEIGHT-1M); the request that takes the count past the limit gets 429
// with Retry-After until the window ends; any request while that wait runs starts an
// IP ban, 418 with Retry-After until the ban ends, and every request during the ban
// gets 418 too (and counts for nothing); a new window starts after it. Each new ban lasts twice the last, from 2 minutes up to 3 days, as the
// exchange's bans scale for repeat offenders. Without a limit set nothing is refused.
// Thread-safe.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace sandbox {

// The exchange's REQUEST_WEIGHT limit per minute.
inline constexpr int kExchangeWeightLimit = 6000;

struct WeightRules {
  // REQUEST_WEIGHT per window; 0: counted, never refused. That is the default, as
  // the sandbox's markets may run many times the exchange's pace and the tests on
  // them would be banned; exchange information then shows the exchange's limit.
  int limit = 0;
  int window_ms = 60000;      // the exchange's minute; shorter in tests that cannot wait one
  int64_t first_ban_ms = 120000;
};

// The verdict on one request.
struct WeightVerdict {
  enum class Kind { kServe, kTooMuch, kBanned };  // 200-path, 429, 418
  Kind kind = Kind::kServe;
  int used = 0;                 // the window's weight after this request
  int retry_after_s = 0;        // for kTooMuch and kBanned: whole seconds, at least 1
  int64_t banned_until_ms = 0;  // for kBanned
};

class RequestWeight {
 public:
  WeightRules rules();
  // New rules, and a fresh start: no weight used, no wait, no ban, the next ban the
  // first again.
  void reset(const WeightRules& rules);

  // Counts one request of `weight` arriving at `now_ms` (server time) and decides
  // whether it is served. A window starts with the first request after the last one
  // ended.
  WeightVerdict admit(int weight, int64_t now_ms);
  // Takes `weight` back from the running window (a successful order weighs nothing);
  // returns the window's weight after it.
  int refund(int weight);

 private:
  quolva::Mutex mutex_;
  WeightRules rules_ GUARDED_BY(mutex_);
  int64_t window_end_ms_ GUARDED_BY(mutex_) = 0;  // 0: no window running
  int used_ GUARDED_BY(mutex_) = 0;
  int64_t wait_until_ms_ GUARDED_BY(mutex_) = 0;  // a 429's Retry-After runs until then
  int64_t banned_until_ms_ GUARDED_BY(mutex_) = 0;
  int64_t next_ban_ms_ GUARDED_BY(mutex_) = WeightRules{}.first_ban_ms;
};

}  // namespace sandbox
