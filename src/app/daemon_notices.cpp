// The daemon's notifications that do not come from trading: the outcome of an update
// at start, the console's test button and login lockouts, and the daily summary.
#include "app/daemon.h"
#include "app/console_notices.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/version.h"

namespace quolva {

// The launcher's marker as it stands, read before consume_update_marker deletes it;
// empty when there is none.
std::string Daemon::read_update_outcome() const {
  auto marker = read_file(paths_.update_marker);
  return marker.ok() ? std::move(marker).value() : std::string();
}

// The update's outcome, and the daily summary's schedule. The version that ran last
// is kept in .lastversion, so an installed update can say what it replaced whether
// the launcher took it from the download or from the package.
void Daemon::send_start_notices(const std::string& update_outcome) {
  const bool paper = paper_account_ != nullptr;
  auto previous = read_file(paths_.last_version);
  std::string previous_version = previous.ok() ? std::move(previous).value() : std::string();
  while (!previous_version.empty() && (previous_version.back() == '\n' || previous_version.back() == '\r')) {
    previous_version.pop_back();
  }
  if (previous_version != kVersion) {
    if (auto saved = replace_file_atomically(paths_.last_version, std::string(kVersion) + "\n"); !saved.ok()) {
      log_.error(saved.error().text);
    }
  }
  if (!update_outcome.empty()) {
    if (auto message = update_outcome_message(update_outcome, kVersion, previous_version, paper)) {
      notifier_->enqueue(std::move(*message));
    }
  }
  if (!notifier_->target_labels().empty() && settings_.notify.events.contains(notify::EventKind::kDailySummary)) {
    daily_summary_.emplace(settings_.notify.daily_at_minute, time_zone_);
  }
  if (parity_) parity_schedule_.emplace(settings_.notify.daily_at_minute, time_zone_);
}

void Daemon::connect_console_notices(web::ServiceHooks& hooks) {
  const bool paper = paper_account_ != nullptr;
  hooks.send_test_notification = [this, paper](std::function<void(std::vector<web::NotificationOutcome>)> done) {
    if (notifier_->target_labels().empty()) return done({});
    notifier_->send_test(test_message(paper), [done = std::move(done)](std::vector<notify::Sender::TargetOutcome> outcomes) {
      std::vector<web::NotificationOutcome> rows;
      for (notify::Sender::TargetOutcome& o : outcomes) rows.push_back({o.label, o.delivered, std::move(o.reason)});
      done(std::move(rows));
    });
  };
  hooks.login_locked_out = [this, paper](const std::string& source, int others) {
    notifier_->enqueue(login_lockout_message(source, others, paper));
  };
}

// On the main thread, from the supervisor's heartbeat. At "notify_daily_at" the
// parity run starts and the summary waits for its figure, at most
// kSummaryWaitsForParity_ms. The balances come from the account (the simulated one
// when paper trading): one request a day, bounded by the client's own time limits.
void Daemon::check_daily_summary() {
  constexpr int64_t kSummaryWaitsForParity_ms = 10 * 60 * 1000;
  const int64_t now = wall_clock_ms();
  if (parity_schedule_ && parity_schedule_->due(now)) parity_->start(now);
  if (daily_summary_ && daily_summary_->due(now)) summary_due_since_ = now;
  if (!summary_due_since_) return;
  if (parity_ && parity_->running() && now - *summary_due_since_ < kSummaryWaitsForParity_ms) return;
  summary_due_since_.reset();
  SummaryInputs inputs;
  if (parity_) inputs.parity = parity_->summary();
  {
    MutexLock lock(state_->mutex());
    for (const PairState& pair : state_->pairs()) inputs.pairs.push_back(pair.base_asset + "/" + pair.quote_asset);
  }
  inputs.profit = profit_report(ledger_->entries(), ledger_->pairs(), ledger_->assets(), time_zone_, now);
  if (auto account = trading_client().account(); account.ok()) {
    inputs.balances = std::move(account).value().balances;
  } else {
    inputs.balances_error = account.error().text;
  }
  notifier_->enqueue(daily_summary_message(inputs, paper_account_ != nullptr, now));
}

}  // namespace quolva
