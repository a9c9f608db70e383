// RequestBudget: the exchange's request weight as its replies report it, and the
// waits it asks for. Every reply carries X-MBX-USED-WEIGHT-1M, the weight this
// address used in the running minute; past the limit the exchange answers 429 with
// Retry-After, and a client that sends on during that wait is banned (418, minutes
// to days, also with Retry-After). Each request of the client asks the budget first:
// while a wait runs nothing is sent, orders included, since a request then would be
// refused and would start or lengthen a ban; past 80 % of the limit a request that
// is no order is sent a little later, so the orders keep the rest of the minute.
//
// Thread-safe: any thread asks and reports; the lock is held only to read or change
// the figures, never over a request. The readings also go to RestFigures, for the
// metrics, /health and the dashboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/client.h"
#include "exchange/rest_figures.h"

namespace quolva::exchange {

class RequestBudget {
 public:
  // The exchange's weight per minute until its information states one.
  static constexpr int64_t kDefaultWeightLimit = 6000;
  // The share of the limit past which a request that is no order waits first.
  static constexpr int64_t kSlowDownShare_pct = 80;
  // How long such a request waits.
  static constexpr int64_t kSlowDownPause_ms = 1000;
  // A reading of the used weight is the minute's: an older one says nothing.
  static constexpr int64_t kWeightWindow_ms = 60000;
  // The waits when a 429 or a 418 comes without a Retry-After: the rest of a minute,
  // and the shortest ban the exchange gives.
  static constexpr int64_t kRateLimitedWait_s = 60;
  static constexpr int64_t kBanWait_s = 120;

  explicit RequestBudget(RestFigures& figures) : figures_(figures) {}

  // Before a request, at `now_ms` (steady clock): the error of a request not sent
  // while a wait runs, code kRequestHeldCode, such as "not sent: the exchange banned
  // this address until 2027-01-02 07:01:02 UTC (HTTP 418)"; none when it may go.
  std::optional<Error> held(int64_t now_ms) const EXCLUDES(mutex_);

  // Before a request that is no order: the milliseconds to wait before sending it
  // (kSlowDownPause_ms past kSlowDownShare_pct of the limit, else 0).
  int64_t pause_before_ms(int64_t now_ms) const EXCLUDES(mutex_);

  // After a reply at `now_ms` (steady) and `wall_ms` (ms since 1970): its HTTP status,
  // the value of X-MBX-USED-WEIGHT-1M (-1 when absent or unreadable), Retry-After in
  // seconds (-1 when absent). A 429 or 418 starts a wait of Retry-After (or the
  // defaults above); a wait that runs already is never shortened.
  void took_reply(int64_t now_ms, int64_t wall_ms, int status, int64_t used_weight, int retry_after_s)
      EXCLUDES(mutex_);

  // The limit from the exchange's information; 0 or less keeps the one in force.
  void set_limit(int64_t weight_per_minute) EXCLUDES(mutex_);

 private:
  RestFigures& figures_;
  mutable Mutex mutex_;
  int64_t limit_ GUARDED_BY(mutex_) = kDefaultWeightLimit;
  int64_t used_weight_ GUARDED_BY(mutex_) = 0;      // the latest reply's X-MBX-USED-WEIGHT-1M
  int64_t used_weight_at_ms_ GUARDED_BY(mutex_) = 0;  // when it came (steady); 0: never
  int64_t held_until_ms_ GUARDED_BY(mutex_) = 0;    // steady; 0: no wait
  int64_t held_until_wall_ms_ GUARDED_BY(mutex_) = 0;
  int held_status_ GUARDED_BY(mutex_) = 0;  // 429 or 418: what started the wait
};

// The value of an X-MBX-USED-WEIGHT-1M header: a whole number, else -1.
int64_t used_weight_of(std::string_view header);

}  // namespace quolva::exchange
