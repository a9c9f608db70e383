// The console's notification commands: "notifytest" starts a test message to every
// target and "getnotifytest" tells how it went. Neither waits for a target: the
// outcome comes later, from the sender's thread, and the page asks for it again.
#include "base/clock.h"
#include "web/service.h"

namespace quolva::web {

// Starts a check unless one is running (a second click then follows the first), and
// answers as "getnotifytest" does.
void WebService::send_test_notification(Call& call, int) {
  if (hooks_.send_test_notification) {
    if (const auto number = notification_check_->begin(steady_clock_ms())) {
      log_.info("Web: test notification sent from " + call.peer);
      std::weak_ptr<NotificationCheck> check = notification_check_;
      hooks_.send_test_notification([check, n = *number](std::vector<NotificationOutcome> outcomes) {
        if (auto alive = check.lock()) alive->finish(n, std::move(outcomes));
      });
    }
  } else if (const auto number = notification_check_->begin(steady_clock_ms())) {
    notification_check_->finish(*number, {});
  }
  get_test_notification(call, 0);
}

void WebService::get_test_notification(Call& call, int) { call.response.body() = notification_check_->reply_json(steady_clock_ms()); }

}  // namespace quolva::web
