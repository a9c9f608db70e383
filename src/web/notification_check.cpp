/*
 * Tracks one test at a time by number, start time and a finished flag. begin hands out a number,
 * finish must bring the same one back, and reply_json derives the state shown from the flag and
 * the clock. Timing out changes no field; it is worked out on each call.
 */
#include "web/notification_check.h"

#include "base/json_writer.h"

namespace quolva::web {

namespace {

constexpr const char* kNoTarget =
    "No notification target is set: add notify_telegram_token and notify_telegram_chat, or notify_webhook_url, "
    "to config.cfg";

}  // namespace

bool NotificationCheck::running(int64_t now_ms) const { return !finished_ && now_ms - started_ms_ < kGiveUp_ms; }

std::optional<int64_t> NotificationCheck::begin(int64_t now_ms) {
  MutexLock lock(mutex_);
  if (running(now_ms)) return std::nullopt;
  finished_ = false;
  started_ms_ = now_ms;
  // The number goes up with each check, so an outcome arriving after a newer check began can be
  // told apart.
  return ++number_;
}

void NotificationCheck::finish(int64_t number, std::vector<NotificationOutcome> outcomes) {
  MutexLock lock(mutex_);
  // A late outcome is still accepted after the time limit, as long as no newer check has begun.
  if (number != number_) return;
  finished_ = true;
  outcomes_ = std::move(outcomes);
}

std::string NotificationCheck::reply_json(int64_t now_ms) const {
  MutexLock lock(mutex_);
  const bool is_running = running(now_ms);
  // While a check runs, the previous outcome is not shown as if it were the new one.
  const bool checked = !is_running && finished_ && outcomes_.has_value();
  std::string note;
  if (is_running) {
    note = "Sending the test notification ...";
  } else if (!finished_) {
    // Reached when the check is unfinished but past its limit; before the first check finished_ is
    // true, so the note stays empty.
    note = "The targets did not answer in time";
  } else if (checked && outcomes_->empty()) {
    note = kNoTarget;
  }
  json::Writer w;
  w.begin_object().key("running").value(is_running).key("checked").value(checked).key("note").value(note);
  w.key("targets").begin_array();
  if (checked) {
    for (const NotificationOutcome& o : *outcomes_) {
      w.begin_object().key("target").value(o.target).key("delivered").value(o.delivered);
      w.key("reason").value(o.reason).end_object();
    }
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva::web
