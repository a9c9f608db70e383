// The console's "Send test notification" button: one test at a time, answered later.
//
// A target may take its full post limit to answer (or a queued message's post may be
// on its way first), so no request waits for the outcome: the button's POST starts a
// check and returns, and the page asks for the outcome until it has come. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace quolva::web {

// One target's answer to the test message.
struct NotificationOutcome {
  std::string target;  // its label: "Telegram", "webhook 1", ...; never its token or URL
  bool delivered = false;
  std::string reason;  // why not, as the service or the transfer said it
};

class NotificationCheck {
 public:
  // A check whose outcome has not come this long after it began no longer stops a
  // new one: the sender answers within its post limits, so this only guards against
  // an outcome lost at shutdown.
  static constexpr int64_t kGiveUp_ms = 300000;

  // Begins a check at `now_ms` (a steady clock) unless one is still running. Returns
  // the new check's number, or none when one is running.
  std::optional<int64_t> begin(int64_t now_ms);
  // The outcome of check `number`, one row per target (none when no target is set).
  // The outcome of a check that a newer one replaced is dropped.
  void finish(int64_t number, std::vector<NotificationOutcome> outcomes);

  // The reply of both commands: {"running": ..., "checked": ..., "note": ...,
  // "targets": [{"target": ..., "delivered": ..., "reason": ...}]}. "checked" says
  // whether "targets" holds an outcome; "note" is a sentence for the operator or "".
  std::string reply_json(int64_t now_ms) const;

 private:
  bool running(int64_t now_ms) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  int64_t number_ GUARDED_BY(mutex_) = 0;         // of the latest check; 0 before the first
  int64_t started_ms_ GUARDED_BY(mutex_) = 0;
  bool finished_ GUARDED_BY(mutex_) = true;
  std::optional<std::vector<NotificationOutcome>> outcomes_ GUARDED_BY(mutex_);  // of the latest finished check
};

}  // namespace quolva::web
