/*
 * Answers health checks and metrics scrapes from the figures that sources_ points to or can call
 * for. A health request goes through report(), which turns raw times into ages and picks a single
 * status, and then through json(). A metrics request must first pass may_read_metrics();
 * metrics_text() then has each group helper append its families to one MetricsText. Times are
 * passed in as steady clock milliseconds, the clock started_ms uses, so a change of the wall clock
 * does not disturb the ages. The service keeps no state that changes: sources_ is const and the
 * figures are read afresh for each request.
 */
#include "web/health.h"

#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "base/json_writer.h"
#include "base/process_figures.h"
#include "engine/pair_list.h"
#include "web/metrics_text.h"

namespace quolva::web {

namespace http = boost::beast::http;

namespace {

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same length from both buffers, so the sizes must be equal before it
  // runs. An empty expected text matches nothing, not even an empty given one.
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Keeps the fraction, so 1500 ms gives 1.5, where report() cuts its ages down to whole seconds.
double seconds_since(int64_t then_ms, int64_t now_ms) { return static_cast<double>(now_ms - then_ms) / 1000.0; }

}  // namespace

std::string HealthReport::json(const std::string& version, bool paper) const {
  json::Writer out;
  out.begin_object();
  out.key("status").value(status);
  out.key("reason").value(reason);
  out.key("version").value(version);
  out.key("uptime_s").value(uptime_s);
  out.key("last_event_age_s").value(last_event_age_s);
  out.key("last_pass_age_s").value(last_pass_age_s);
  out.key("stream").value(stream_up ? "up" : "down");
  out.key("paper").value(paper);
  out.key("rest_latency_ms");
  // The key is already written, so one of the two branches must supply a value. A missing figure
  // becomes null and the object has the same keys in every answer.
  if (rest_latency_ms) {
    out.value(*rest_latency_ms);
  } else {
    out.null();
  }
  out.key("rest_unanswered_s");
  if (rest_unanswered_s) {
    out.value(*rest_unanswered_s);
  } else {
    out.null();
  }
  out.key("rest_banned_until");
  if (rest_banned_until_ms) {
    out.value(*rest_banned_until_ms);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// The handlers capture `this`, so the service must stay alive, at the same address, for as long as
// the routes can be called.
void HealthService::add_routes(Routes& routes) {
  // The pair list is read from disk for the health check; the metrics wait on the
  // journal's lock, which a disk sync may hold.
  routes.add("/health", [this](Call& call) { serve_health(call); }, [](const Request&) { return true; });
  routes.add("/metrics", [this](Call& call) { serve_metrics(call); }, [](const Request&) { return true; });
}

HealthReport HealthService::report(int64_t now_ms) const {
  const TradingVitals& vitals = *sources_.vitals;
  HealthReport report;
  // Integer division drops the fraction: 59,999 ms counts as 59 s, so a fault at kStale_s shows
  // only once the full 60,000 ms have passed.
  report.uptime_s = (now_ms - sources_.started_ms) / 1000;
  // Zero means that nothing has been recorded yet. Counting from the start then gives a fresh
  // process kStale_s to get going; the bare 0 would make the age the whole reading of the steady
  // clock and report a fault at once.
  const int64_t last_event = vitals.last_event_ms() != 0 ? vitals.last_event_ms() : sources_.started_ms;
  const int64_t last_pass = vitals.last_loop_ms() != 0 ? vitals.last_loop_ms() : sources_.started_ms;
  report.last_event_age_s = (now_ms - last_event) / 1000;
  report.last_pass_age_s = (now_ms - last_pass) / 1000;
  report.stream_up = vitals.stream_up();
  if (sources_.rest && sources_.rest->last_latency_us() >= 0) {
    // Adding 500 rounds microseconds to the nearest millisecond: 1,499 us gives 1 and 1,500 us
    // gives 2.
    report.rest_latency_ms = (sources_.rest->last_latency_us() + 500) / 1000;
  }
  if (sources_.rest && sources_.rest->unanswered_since_ms() != 0) {
    report.rest_unanswered_s = (now_ms - sources_.rest->unanswered_since_ms()) / 1000;
  }
  if (sources_.rest) {
    const exchange::RestFigures::Hold hold = sources_.rest->hold();
    // The hold carries its end on two clocks. The steady one is compared with now_ms to tell
    // whether the hold still runs, and the wall one is what the reader gets, since a steady time
    // means nothing outside this machine.
    if (hold.until_wall_ms != 0 && now_ms < hold.until_steady_ms) report.rest_banned_until_ms = hold.until_wall_ms;
  }
  // Read again for each report, so a broken or repaired file shows at the next check.
  const auto pairs = read_pair_list(sources_.pair_list_path);
  // No stream to hear from with no pair, or every pair left out of market data; before
  // the first pass the file says whether pairs are listed.
  const int64_t streamed = vitals.streamed_pairs();
  // With streamed at 0 no events are expected even if the file lists pairs. A negative value
  // leaves the answer to the file, and a file that cannot be read or is empty then expects none.
  const bool events_expected = streamed > 0 || (streamed < 0 && pairs.ok() && !pairs.value().empty());
  // The order sets which fault is named when several hold, as there is room for one status. A
  // stalled loop comes first: with the loop 70 s behind and the stream silent too, the answer is
  // "loop_stalled".
  if (report.last_pass_age_s >= kStale_s) {
    report.status = "loop_stalled";
    report.reason = "the trading loop has not run for " + std::to_string(report.last_pass_age_s) + " s";
  } else if (!pairs.ok()) {
    report.status = "pair_list_unreadable";
    report.reason = pairs.error().text + "; trading goes on with the last good list";
  } else if (events_expected && report.last_event_age_s >= kStale_s) {
    report.status = "stream_silent";
    report.reason = "no market data for " + std::to_string(report.last_event_age_s) + " s";
  } else {
    report.status = "ok";
  }
  return report;
}

void HealthService::serve_health(Call& call) const {
  const auto method = call.request.method();
  call.response.set(http::field::cache_control, "no-store");
  // Turned away before report() runs, so a wrong method does not cost a read of the pair list. The
  // no-store header is set earlier, so this reply carries it too.
  if (method != http::verb::get && method != http::verb::head) {
    call.response.result(http::status::method_not_allowed);
    call.response.set(http::field::allow, "GET, HEAD");
    return;
  }
  const HealthReport report = this->report(steady_clock_ms());
  // Every status other than "ok" becomes a 503, so a checker can go by the code alone and leave
  // the body to people. A new status text added in report() counts as a fault without a change
  // here.
  call.response.result(report.status == "ok" ? http::status::ok : http::status::service_unavailable);
  call.response.set(http::field::content_type, "application/json");
  call.response.body() = report.json(sources_.version, sources_.paper);
}

bool HealthService::may_read_metrics(const Request& request) const {
  // A session is enough without a token. The function is tested first because calling an empty
  // std::function throws; when it is unset, the token is the only way in.
  if (sources_.logged_in && sources_.logged_in(request)) return true;
  const auto authorization = request.find(http::field::authorization);
  if (authorization == request.end() || sources_.metrics_token.empty()) return false;
  const std::string_view value = authorization->value();
  constexpr std::string_view kBearer = "Bearer ";
  // A value that is no longer than the prefix has no token after it. The prefix is matched
  // exactly, with its capital B and single space, and what follows is compared whole, so a
  // trailing space in the token fails.
  if (value.size() <= kBearer.size() || value.substr(0, kBearer.size()) != kBearer) return false;
  return same_secret(value.substr(kBearer.size()), sources_.metrics_token);
}

void HealthService::serve_metrics(Call& call) const {
  call.response.set(http::field::cache_control, "no-store");
  if (!may_read_metrics(call.request)) {
    call.response.result(http::status::forbidden);
    call.response.set(http::field::content_type, "text/plain; charset=utf-8");
    call.response.body() = "Log in, or send the metrics_token setting as \"Authorization: Bearer TOKEN\".\n";
    return;
  }
  call.response.set(http::field::content_type, kMetricsContentType);
  call.response.body() = metrics_text(steady_clock_ms());
}

std::string HealthService::metrics_text(int64_t now_ms) const {
  MetricsText out;
  out.family("quolva_build_info", "gauge", "The running program's version; always 1.");
  // The facts are in the labels, and the 1 is there because a sample needs a number.
  out.sample("quolva_build_info", {{"version", sources_.version}, {"mode", sources_.paper ? "paper" : "live"}}, 1);
  out.family("quolva_uptime_seconds", "gauge", "Seconds since the program started.");
  out.sample("quolva_uptime_seconds", seconds_since(sources_.started_ms, now_ms));
  add_trading_metrics(out, now_ms);
  add_order_metrics(out);
  add_notification_metrics(out);
  add_rest_metrics(out);
  add_console_metrics(out);
  add_process_metrics(out);
  return out.text();
}

void HealthService::add_trading_metrics(MetricsText& out, int64_t now_ms) const {
  const TradingVitals& vitals = *sources_.vitals;
  // Fetched once for both loops below, so the two families cover the same pairs.
  const auto pairs = vitals.pairs();
  out.family("quolva_depth_events_total", "counter", "Depth events that reached the trading step, per pair.");
  for (const auto& [symbol, figures] : pairs) {
    out.sample("quolva_depth_events_total", {{"pair", symbol}}, static_cast<double>(figures.depth_events));
  }
  out.family("quolva_depth_event_age_seconds", "gauge", "Seconds since the pair's last depth event.");
  // A second loop, not a second sample in the first one, because the Prometheus text format wants
  // all samples of a family together under its heading.
  for (const auto& [symbol, figures] : pairs) {
    out.sample("quolva_depth_event_age_seconds", {{"pair", symbol}}, seconds_since(figures.last_event_ms, now_ms));
  }
  out.family("quolva_symbol_trading", "gauge",
             "1 while the exchange lists the pair's symbol with the status TRADING; 0 while it takes no orders.");
  for (const auto& [symbol, trading] : vitals.symbols_trading()) {
    out.sample("quolva_symbol_trading", {{"symbol", symbol}}, trading ? 1 : 0);
  }
  const int64_t last_loop = vitals.last_loop_ms() != 0 ? vitals.last_loop_ms() : sources_.started_ms;
  out.family("quolva_trading_loop_age_seconds", "gauge", "Seconds since the trading loop last ran.");
  out.sample("quolva_trading_loop_age_seconds", seconds_since(last_loop, now_ms));
  out.family("quolva_stream_up", "gauge", "1 while the depth stream is connected.");
  out.sample("quolva_stream_up", vitals.stream_up() ? 1 : 0);
  out.family("quolva_stream_reconnects_total", "counter", "Depth stream connections opened after the first.");
  out.sample("quolva_stream_reconnects_total", static_cast<double>(vitals.reconnects()));
}

void HealthService::add_order_metrics(MetricsText& out) const {
  const TradingVitals& vitals = *sources_.vitals;
  out.family("quolva_orders_sent_total", "counter", "Market orders sent to the exchange.");
  out.sample("quolva_orders_sent_total", static_cast<double>(vitals.orders_sent()));
  out.family("quolva_orders_filled_total", "counter", "Orders the exchange reported filled.");
  out.sample("quolva_orders_filled_total", static_cast<double>(vitals.orders_filled()));
  out.family("quolva_orders_refused_total", "counter", "Orders the exchange refused, by its error code.");
  for (const auto& [code, count] : vitals.refusals()) {
    out.sample("quolva_orders_refused_total", {{"code", std::to_string(code)}}, static_cast<double>(count));
  }
  // This source and the two after it are optional. An unset one leaves its family out altogether,
  // since a 0 would read as a real measurement and calling an empty function would throw.
  if (sources_.journal_pending) {
    out.family("quolva_journal_pending_records", "gauge", "Order journal records whose outcome is not settled yet.");
    out.sample("quolva_journal_pending_records", static_cast<double>(sources_.journal_pending()));
  }
  if (sources_.ledger_rows) {
    out.family("quolva_ledger_rows_total", "counter", "Trade ledger rows written by this process.");
    out.sample("quolva_ledger_rows_total", static_cast<double>(sources_.ledger_rows()));
  }
  if (sources_.parity_ratio) {
    out.family("quolva_replay_parity_ratio", "gauge",
               "Orders of the daily replay of the recording that the daemon's matched, over all; none before the "
               "first run.");
    // The heading is written even without a ratio, and only the sample is left out, so "no run
    // yet" cannot be mistaken for a ratio of 0.
    if (const auto ratio = sources_.parity_ratio()) out.sample("quolva_replay_parity_ratio", *ratio);
  }
}

void HealthService::add_notification_metrics(MetricsText& out) const {
  if (!sources_.notifications) return;
  // Called once, so the totals and the figures by target below come from the same set of counts.
  const NotificationFigures notifications = sources_.notifications();
  out.family("quolva_notifications_queued_total", "counter", "Notifications queued for sending.");
  out.sample("quolva_notifications_queued_total", static_cast<double>(notifications.queued));
  out.family("quolva_notifications_dropped_total", "counter",
             "Notifications a target will never get (a full queue, refused, retries given up), once per target.");
  out.sample("quolva_notifications_dropped_total", static_cast<double>(notifications.dropped));
  out.family("quolva_notifications_delivered_total", "counter", "Notifications delivered, by target.");
  for (const NotificationFigures::Target& target : notifications.targets) {
    out.sample("quolva_notifications_delivered_total", {{"target", target.label}},
               static_cast<double>(target.delivered));
  }
  out.family("quolva_notifications_failed_total", "counter",
             "Notification posts that failed (an error status or no answer), by target.");
  for (const NotificationFigures::Target& target : notifications.targets) {
    out.sample("quolva_notifications_failed_total", {{"target", target.label}}, static_cast<double>(target.failed));
  }
}

void HealthService::add_rest_metrics(MetricsText& out) const {
  out.family("quolva_rest_request_duration_seconds", "histogram",
             "Time from sending a REST request to the exchange to its answer, per endpoint.");
  // Without REST figures the heading still stands, with no histogram under it; the errors family
  // below does the same.
  if (sources_.rest) {
    for (const auto& [endpoint, counts] : sources_.rest->latencies()) {
      out.histogram("quolva_rest_request_duration_seconds", {{"endpoint", endpoint}}, counts);
    }
  }
  // A negative weight is no reading, so the family is left out until there is one. Zero is a
  // reading and is exported.
  if (sources_.rest && sources_.rest->used_weight() >= 0) {
    out.family("quolva_rest_used_weight", "gauge",
               "Request weight used in the running minute, as the exchange's latest reply reported it.");
    out.sample("quolva_rest_used_weight", static_cast<double>(sources_.rest->used_weight()));
  }
  out.family("quolva_rest_errors_total", "counter", "Failed REST requests to the exchange, by kind.");
  if (sources_.rest) {
    for (const auto& [kind, count] : sources_.rest->errors()) {
      out.sample("quolva_rest_errors_total", {{"kind", kind}}, static_cast<double>(count));
    }
  }
}

void HealthService::add_console_metrics(MetricsText& out) const {
  if (sources_.login_failures) {
    out.family("quolva_login_failures_total", "counter", "Wrong passwords given at the console's login.");
    out.sample("quolva_login_failures_total", static_cast<double>(sources_.login_failures()));
  }
  if (sources_.replies_by_status) {
    out.family("quolva_web_requests_total", "counter", "Console replies written, by HTTP status.");
    // One sample per status code, with the code as a label, so a sum over the label gives all
    // replies.
    for (const auto& [status, count] : sources_.replies_by_status()) {
      out.sample("quolva_web_requests_total", {{"code", std::to_string(status)}}, static_cast<double>(count));
    }
  }
}

void HealthService::add_process_metrics(MetricsText& out) const {
  // One reading serves the three families below. Their names lack the program's prefix because
  // they follow the common Prometheus names for process figures, which ready-made dashboards look
  // for.
  const ProcessFigures process = read_process_figures();
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", static_cast<double>(process.resident_bytes));
  out.family("process_open_fds", "gauge", "Open file descriptors.");
  out.sample("process_open_fds", static_cast<double>(process.open_files));
  out.family("process_threads", "gauge", "Threads of the process.");
  out.sample("process_threads", static_cast<double>(process.threads));
}

}  // namespace quolva::web
