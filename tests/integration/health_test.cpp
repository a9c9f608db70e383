// The daemon's side for the machine's own tools, against the sandbox: /health that
// follows the depth stream, /metrics behind the login or its token and read by the
// Prometheus reference parser, and the service manager's notify socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "client_support.h"
#include "daemon_process.h"
#include "fake_notify_socket.h"
#include "metrics_parser.h"
#include "sandbox_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::wait_until;

// The near misses in the metrics test are spelled out from this text, one character shorter and
// one longer, so a new token means changing those literals too.
constexpr const char* kToken = "metrics-token-for-the-tests";
// A pair that only watches: the sandbox's moving market sends its books, and no
// order is ever placed.
constexpr const char* kWatchedPair =
    R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10}])";

// A body that isn't a JSON object gives an empty one. Looking up a key with [] then yields null,
// so a comparison in a polling loop is merely false and nothing throws.
boost::json::object json_of(const HttpResult& reply) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(reply.body, ec);
  return !ec && value.is_object() ? value.as_object() : boost::json::object{};
}

// A daemon watching one pair on the sandbox's moving market.
class Watching : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, not the test that called it, so each test checks
  // HasFatalFailure() right after. Both config files are written before the daemon starts.
  void start(bool with_token = false) {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    auto settings = daemon_.sandbox_settings(sandbox_);
    if (with_token) settings["metrics_token"] = kToken;
    ASSERT_TRUE(daemon_.write_config(settings));
    ASSERT_TRUE(daemon_.write_exchange_cfg(kWatchedPair));
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready")) << out();
  }

  HttpResult health(const std::string& method = "GET") const { return daemon_.request(method, "/health"); }

  // Healthy, the stream up, and a depth event in (the run marker is written by the
  // first one).
  bool healthy_with_stream_up(std::chrono::milliseconds limit = 20s) const {
    // All three conditions must hold in the same poll: the 200, the stream's state and the marker
    // file.
    return wait_until(
        [&] {
          const HttpResult reply = health();
          return reply.status == 200 && json_of(reply)["stream"] == "up" && daemon_.file_exists(".prgrunok");
        },
        limit);
  }

  // Standard output comes first, then standard error, so the joined text is not in order of time.
  std::string out() const { return daemon_.output(DaemonProcess::kStdout) + daemon_.output(DaemonProcess::kStderr); }

  // Declared before the daemon and so destroyed after it: the daemon never outlives the sandbox
  // object it talks to.
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
};

TEST_F(Watching, HealthIsOkWhileEventsFlowGoes503WhenTheStreamFallsSilentAndComesBack) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(healthy_with_stream_up()) << health().body << out();

  // Being const, the object is read with at(), which throws on a missing key and so fails the
  // test.
  const boost::json::object body = json_of(health());
  std::set<std::string> keys;
  for (const auto& member : body) keys.emplace(member.key());
  // The whole set is compared, so a key added to the reply fails here just as a missing one does.
  // The order of the keys does not matter.
  EXPECT_EQ(keys, (std::set<std::string>{"status", "reason", "version", "uptime_s", "last_event_age_s",
                                         "last_pass_age_s", "stream", "paper", "rest_latency_ms", "rest_unanswered_s",
                                         "rest_banned_until"}));
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("paper"), false);
  EXPECT_LT(body.at("last_event_age_s").to_number<int64_t>(), 60);
  EXPECT_LT(body.at("last_pass_age_s").to_number<int64_t>(), 5);
  EXPECT_TRUE(body.at("rest_latency_ms").is_int64());
  const std::string text = health().body;
  // /health is asked without a cookie or token, so its text must not name the traded asset, the
  // working directory or the key.
  for (const std::string& secret : {std::string("BTC"), daemon_.dir(), std::string("sandbox-key")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  const HttpResult head = health("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(health("POST").status, 405);

  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"silent":true})").status, 200);
  // Taken once the sandbox has accepted the fault, so the time spent on that request is not
  // counted.
  const auto silent_at = std::chrono::steady_clock::now();
  HttpResult fault;
  // The wait is 10 s longer than the limit checked below. A 503 after 70 s still ends the wait and
  // then fails on its time, with the reply at hand, instead of as a bare timeout.
  ASSERT_TRUE(wait_until(
      [&] {
        fault = health();
        return fault.status == 503;
      },
      75s))
      << fault.body;
  EXPECT_LE(std::chrono::steady_clock::now() - silent_at, 65s);
  // This looks at the very reply that ended the wait, kept through the lambda's reference, and not
  // at a newer one.
  EXPECT_EQ(json_of(fault)["status"], "stream_silent") << fault.body;
  EXPECT_EQ(health("HEAD").status, 503);

  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"silent":false})").status, 200);
  // The marker file was already seen in the first wait, so here the recovery shows in the 200 and
  // in the stream's state.
  EXPECT_TRUE(healthy_with_stream_up(30s)) << health().body;
}

TEST_F(Watching, MetricsNeedTheLoginOrTheTokenAndTheReferenceParserReadsThem) {
  start(true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(healthy_with_stream_up()) << out();
  // The token must match in full and the scheme in its exact case: a prefix, a longer text and a
  // lower-case "bearer" are all refused. Six of the cases expect 403, a number the request counter
  // is checked against below.
  const struct {
    const char* authorization;  // nullptr: none
    int status;
  } cases[] = {
      {nullptr, 403},
      {"Bearer wrong-token", 403},
      {"Bearer metrics-token-for-the-test", 403},
      {"Bearer metrics-token-for-the-tests2", 403},
      {"bearer metrics-token-for-the-tests", 403},
      {"Basic bWV0cmljczp0b2tlbg==", 403},
      {"Bearer metrics-token-for-the-tests", 200},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // A null leaves the header out altogether, which is not the same as sending it empty.
    if (c.authorization) headers["Authorization"] = c.authorization;
    const HttpResult reply = daemon_.request("GET", "/metrics", "", headers);
    EXPECT_EQ(reply.status, c.status) << (c.authorization ? c.authorization : "no Authorization");
    if (c.status == 403) {
      EXPECT_EQ(reply.body.find("quolva_"), std::string::npos);
    }
  }
  // One wrong password, then a login: the session reads the metrics as well.
  const std::map<std::string, std::string> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // A wrong password is answered with 303, as is the right one, so the status can't tell them
  // apart; the failure counter checked below does.
  EXPECT_EQ(daemon_.request("POST", "/", "psin=not-the-password", form).status, 303);
  const HttpResult login = daemon_.log_in();
  ASSERT_EQ(login.status, 303);
  const std::string cookie = DaemonProcess::session_cookie(login);
  // Only the cookie is sent, so the session alone must open the page. This one reply serves all
  // the checks below, so it has to come after the refusals and the wrong password it should have
  // counted.
  const HttpResult reply = daemon_.request("GET", "/metrics", "", {{"Cookie", cookie}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  std::string why;
  // On a failed parse the reason is in `why`. The result is dereferenced from here on, hence the
  // ASSERT.
  const auto families = testing_support::parse_metrics(reply.body, why);
  ASSERT_TRUE(families) << why << "\n" << reply.body;
  const struct {
    const char* family;
    const char* type;
  } types[] = {
      {"quolva_build_info", "gauge"},
      {"quolva_uptime_seconds", "gauge"},
      {"quolva_depth_events", "counter"},
      {"quolva_depth_event_age_seconds", "gauge"},
      {"quolva_trading_loop_age_seconds", "gauge"},
      {"quolva_stream_up", "gauge"},
      {"quolva_stream_reconnects", "counter"},
      {"quolva_orders_sent", "counter"},
      {"quolva_orders_filled", "counter"},
      {"quolva_orders_refused", "counter"},
      {"quolva_journal_pending_records", "gauge"},
      {"quolva_ledger_rows", "counter"},
      {"quolva_notifications_queued", "counter"},
      {"quolva_notifications_dropped", "counter"},
      {"quolva_notifications_delivered", "counter"},
      {"quolva_notifications_failed", "counter"},
      {"quolva_rest_request_duration_seconds", "histogram"},
      {"quolva_rest_errors", "counter"},
      {"quolva_login_failures", "counter"},
      {"quolva_web_requests", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_threads", "gauge"},
  };
  // Families that are not in the table pass unnoticed; a new metric needs its own row to be
  // checked.
  for (const auto& t : types) {
    ASSERT_TRUE(families->contains(t.family)) << t.family << "\n" << reply.body;
    EXPECT_EQ(families->at(t.family).at("type"), t.type) << t.family;
  }
  using testing_support::metric_value;
  // A counter's family goes by its bare name while its sample ends in _total. A missing sample
  // counts as 0 and so fails the comparison.
  EXPECT_GT(metric_value(*families, "quolva_depth_events", "quolva_depth_events_total", {{"pair", "BTCUSDT"}})
                .value_or(0),
            0);
  EXPECT_EQ(metric_value(*families, "quolva_stream_up", "quolva_stream_up"), 1);
  // Exactly 1: the wrong password counts, while the requests refused for a bad or absent token
  // must not.
  EXPECT_EQ(metric_value(*families, "quolva_login_failures", "quolva_login_failures_total"), 1);
  // The six refused cases above; "at least" leaves room for other refusals.
  EXPECT_GE(metric_value(*families, "quolva_web_requests", "quolva_web_requests_total", {{"code", "403"}}).value_or(0),
            6);
  // Start-up asked for the account: its latency is in the histogram, every bucket
  // of it up to +Inf.
  EXPECT_GE(metric_value(*families, "quolva_rest_request_duration_seconds", "quolva_rest_request_duration_seconds_count",
                         {{"endpoint", "/api/v3/account"}})
                .value_or(0),
            1);
  // Only the presence of the sample is checked, not its value.
  EXPECT_TRUE(metric_value(*families, "quolva_rest_request_duration_seconds",
                           "quolva_rest_request_duration_seconds_bucket",
                           {{"endpoint", "/api/v3/account"}, {"le", "+Inf"}}));
  EXPECT_TRUE(metric_value(*families, "quolva_build_info", "quolva_build_info", {{"mode", "live"}}));
  // The floor also catches a wrong unit: 20 MB given in kilobytes would read 20000 and fail.
  EXPECT_GT(metric_value(*families, "process_resident_memory_bytes", "process_resident_memory_bytes").value_or(0),
            1e6);
}

// READY=1 only once the first market data came (the run marker is written by the
// first depth event), then WATCHDOG=1 from the loop at a quarter of WATCHDOG_USEC,
// and STOPPING=1 on the way out.
TEST_F(Watching, TellsTheServiceManagerWhenReadyPingsItsWatchdogAndSaysWhenStopping) {
  // The leading @ means a socket in Linux's abstract namespace, which leaves no file behind. The
  // process id keeps test runs side by side apart. It is bound before the daemon starts, so no
  // early message is lost.
  testing_support::FakeNotifySocket systemd("@quolva-daemon-notify-" + std::to_string(::getpid()));
  ASSERT_TRUE(systemd.bound());
  ::setenv("NOTIFY_SOCKET", systemd.name().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  start();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  // Checked only after both variables are unset, so that a failed start does not leave them to
  // later tests in this process.
  if (HasFatalFailure()) return;

  const std::string ready = systemd.wait_for("READY=1", 20s);
  ASSERT_EQ(ready, "READY=1\nSTATUS=Trading: depth stream up") << out();
  EXPECT_TRUE(daemon_.file_exists(".prgrunok")) << "READY before the first depth event";
  // A quarter of 2000000 µs is 500 ms, so each wait allows three periods. The messages must follow
  // one another directly: anything else in between fails.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(systemd.next(1500ms), "WATCHDOG=1");
  ASSERT_EQ(daemon_.stop(), 0);
  // Pings may still be queued ahead of this message, hence wait_for and not next. The status in
  // the text matches the 0 that stop() returned.
  EXPECT_EQ(systemd.wait_for("STOPPING=1", 5s), "STOPPING=1\nSTATUS=Stopping with exit status 0");
}

}  // namespace
