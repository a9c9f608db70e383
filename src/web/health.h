// The machine-facing routes: "/health" for a supervisor or load balancer (no login,
// and nothing in it an outsider could use: no balances, pairs, keys or paths) and
// "/metrics" in the Prometheus text format (a logged-in session, or the bearer token
// of the "metrics_token" setting). Both read only atomics and small locks of their
// own, never the trading state's lock, so they answer while a trading step hangs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/trading_vitals.h"
#include "exchange/rest_figures.h"
#include "web/server.h"

namespace quolva::web {

// The notification sender's counts (the web layer does not see the sender itself).
struct NotificationFigures {
  struct Target {
    std::string label;  // "Telegram", "webhook 1", ...
    int64_t delivered = 0;
    int64_t failed = 0;
  };
  int64_t queued = 0;
  int64_t dropped = 0;
  std::vector<Target> targets;
};

struct HealthSources {
  const TradingVitals* vitals = nullptr;
  const exchange::RestFigures* rest = nullptr;  // null: no REST figures (a client without the exchange)
  std::function<int64_t()> journal_pending;      // order journal records not yet settled
  std::function<std::map<int, int64_t>()> replies_by_status;
  std::function<int64_t()> login_failures;
  std::function<bool(const Request&)> logged_in;
  std::function<int64_t()> ledger_rows;  // trade ledger rows written since the start
  std::function<NotificationFigures()> notifications;
  // The daily parity run's figure (app/daily_parity.h); none before the first. Unset:
  // the daemon does not record.
  std::function<std::optional<double>()> parity_ratio;
  std::string pair_list_path;
  std::string version;
  bool paper = false;
  std::string metrics_token;  // empty: only a logged-in session reads the metrics
  int64_t started_ms = 0;     // steady clock
};

// What "/health" answers, and the dashboard's status strip shows.
struct HealthReport {
  // "ok", or the fault: "loop_stalled", "pair_list_unreadable" or "stream_silent".
  std::string status;
  // Empty when "ok"; else the fault in words, such as "config/exchange.cfg line 4,
  // column 3: expected ',' or '}'; trading goes on with the last good list".
  std::string reason;
  int64_t uptime_s = 0;
  int64_t last_event_age_s = 0;  // since the last depth event, or the start when none came
  int64_t last_pass_age_s = 0;   // since the trading loop last ran
  bool stream_up = false;
  std::optional<int64_t> rest_latency_ms;  // the latest REST call's; none before the first
  // Since the first REST call that got no answer at all (no connection, TLS, a
  // timeout) with none answered since; none while the latest call was answered.
  std::optional<int64_t> rest_unanswered_s;
  // While the exchange's 429 or 418 holds every request ("rest_banned_until"): when
  // the wait ends, in milliseconds since 1970; none otherwise.
  std::optional<int64_t> rest_banned_until_ms;

  std::string json(const std::string& version, bool paper) const;
};

class MetricsText;

class HealthService {
 public:
  // No depth event for this long, or no run of the trading loop, is a fault.
  static constexpr int64_t kStale_s = 60;

  explicit HealthService(HealthSources sources) : sources_(std::move(sources)) {}

  // "/health" (GET and HEAD: 200 or 503, other methods 405) and "/metrics".
  void add_routes(Routes& routes);

  HealthReport report(int64_t now_ms) const;
  // The whole exposition, at `now_ms` of the steady clock.
  std::string metrics_text(int64_t now_ms) const;

 private:
  void serve_health(Call& call) const;
  void serve_metrics(Call& call) const;
  bool may_read_metrics(const Request& request) const;
  // The metrics' families, one group each.
  void add_trading_metrics(MetricsText& out, int64_t now_ms) const;
  void add_order_metrics(MetricsText& out) const;
  void add_notification_metrics(MetricsText& out) const;
  void add_rest_metrics(MetricsText& out) const;
  void add_console_metrics(MetricsText& out) const;
  void add_process_metrics(MetricsText& out) const;

  const HealthSources sources_;
};

}  // namespace quolva::web
