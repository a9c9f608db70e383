// The notifications the console and start-up cause, seen from outside: the real daemon
// on the sandbox with a webhook receiver on loopback. The test button's commands (their
// login, method and origin rules, each target's outcome, the plain note without a
// target), a login lockout and the launcher's update outcome arriving as messages.
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "loopback_receiver.h"
#include "base/version.h"
#include "client_support.h"
#include "daemon_process.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using Headers = std::map<std::string, std::string>;

// A tick_ms of 3600000 is one hour, far beyond the longest wait in these tests (20 seconds).
const std::string kScenario =
    R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000","BNB":"1"}})";
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Text that does not parse, or parses to something other than an object, becomes an empty object.
// Polling code can therefore look for a key and simply try again, while a later at() on a missing
// key throws and fails the test.
boost::json::object parse_object(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object();
}

// The JSON webhook's messages of kind `event` received so far.
std::vector<boost::json::object> messages(const test_notify::LoopbackReceiver& receiver, const std::string& event) {
  std::vector<boost::json::object> found;
  for (const auto& r : receiver.received()) {
    auto body = parse_object(r.body);
    // contains() goes first because at() throws on a missing key, and a body that was not JSON
    // arrives here as an empty object.
    if (body.contains("event") && body.at("event") == event.c_str()) found.push_back(std::move(body));
  }
  return found;
}

class ConsoleNoticesTest : public ::testing::Test {
 protected:
  ConsoleNoticesTest()
      : scenario_(kScenario),
        sandbox_(scenario_.path()),
        webhook_([this](const auto&, std::size_t) {
          // The untouched default Answer counts as a delivery. With webhook_down_ set, the error
          // text in the body is what the failure test expects to find again in the reported
          // reason.
          test_notify::Answer answer;
          if (webhook_down_) {
            answer.status = 503;
            answer.body = R"({"error":"down for maintenance"})";
          }
          return answer;
        }) {}

  // Starts the daemon, with the webhook as its one target unless `with_target` is false,
  // and `more` settings, and logs in.
  void start(bool with_target = true, const boost::json::object& more = {}) {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    auto settings = daemon_.sandbox_settings(sandbox_);
    if (with_target) settings["notify_webhook_url"] = webhook_.url() + "/hook/secret-part";
    for (const auto& [key, value] : more) settings[key] = value;
    ASSERT_TRUE(daemon_.write_config(settings));
    ASSERT_TRUE(daemon_.write_exchange_cfg(testing_support::kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready")) << out();
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return sandbox_.get("/sandbox/streams").body.find("depth5") != std::string::npos; }));
    HttpResult login = daemon_.log_in();
    ASSERT_EQ(login.status, 303) << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
  }

  HttpResult values(const std::string& query, const std::string& method = "POST", Headers headers = {}) const {
    // emplace() leaves an existing entry alone, so a Cookie passed by the caller wins over the
    // session's.
    headers.emplace("Cookie", cookie_);
    return daemon_.request(method, "/values?" + query, "", headers);
  }

  // Presses the button and asks for the outcome until it has come.
  boost::json::object test_notification() const {
    HttpResult started = values("c=notifytest");
    EXPECT_EQ(started.status, 200) << started.body;
    auto reply = parse_object(started.body);
    // The result of the wait is not checked here. After 20 seconds the last reply is returned as
    // it is, and the caller's own checks on "targets" or "note" then fail.
    testing_support::wait_until(
        [&] {
          reply = parse_object(values("c=getnotifytest").body);
          return reply.contains("checked") && reply.at("checked") == true;
        },
        std::chrono::seconds(20));
    return reply;
  }

  std::string out() const { return daemon_.output(DaemonProcess::kStdout) + daemon_.output(DaemonProcess::kStderr); }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  std::atomic<bool> webhook_down_{false};
  test_notify::LoopbackReceiver webhook_;
  DaemonProcess daemon_;
  std::string cookie_;
};

TEST_F(ConsoleNoticesTest, TheTestButtonNeedsALoggedInPostFromOurOriginAndReportsEachTarget) {
  start();
  struct Case {
    std::string method;
    Headers headers;
    bool logged_in;
    int status;
  };
  // Each row breaks one condition and keeps the other two: no session gives 403, GET gives 405,
  // and a foreign Origin gives 403 even with a valid cookie.
  const std::vector<Case> refused = {
      {"POST", {}, false, 403},
      {"GET", {}, true, 405},
      {"POST", {{"Origin", "http://evil.example"}}, true, 403},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + (c.logged_in ? " logged in" : " logged out"));
    // The logged-out case bypasses values(), which would add the session cookie.
    HttpResult r = c.logged_in ? values("c=notifytest", c.method, c.headers)
                               : daemon_.request(c.method, "/values?c=notifytest", "", c.headers);
    EXPECT_EQ(r.status, c.status);
  }
  // The absence of a message cannot be waited for, so a wrongly sent one gets 300 ms to arrive
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(messages(webhook_, "test").empty()) << "a refused command sends nothing";

  const auto reply = test_notification();
  EXPECT_EQ(boost::json::serialize(reply.at("targets")),
            R"([{"target":"webhook 1","delivered":true,"reason":""}])");
  // Exactly one message: the refused commands added none, and the accepted one was not sent twice.
  EXPECT_EQ(messages(webhook_, "test").size(), 1u);

  // A receiver that fails is reported with its status and text, never its address.
  webhook_down_ = true;
  const auto failed = test_notification();
  EXPECT_EQ(boost::json::serialize(failed.at("targets")),
            R"([{"target":"webhook 1","delivered":false,"reason":"HTTP 503: down for maintenance"}])");
  // By now one delivery has succeeded and one has failed, so both paths have had their chance to
  // log the address.
  EXPECT_EQ(out().find("secret-part"), std::string::npos);
  EXPECT_EQ(daemon_.read_file("logs/status.txt").value_or("").find("secret-part"), std::string::npos);
}

TEST_F(ConsoleNoticesTest, WithoutATargetTheButtonSaysWhatToSet) {
  start(false);
  const auto reply = test_notification();
  // The key is present with an empty array; a missing key would throw at at().
  EXPECT_EQ(reply.at("targets").as_array().size(), 0u);
  EXPECT_EQ(reply.at("note"),
            "No notification target is set: add notify_telegram_token and notify_telegram_chat, or "
            "notify_webhook_url, to config.cfg");
}

TEST_F(ConsoleNoticesTest, ALoginLockoutIsSentWithTheSourceAndNeverThePassword) {
  start();
  // A wrong password is answered with 303, just as a good one is, so the lockout shows in the
  // webhook message and not in these replies.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(daemon_.request("POST", "/", "psin=hunter2-guess", kForm).status, 303);
  }
  ASSERT_TRUE(testing_support::wait_until([&] { return !messages(webhook_, "login_lockout").empty(); },
                                          std::chrono::seconds(20)));
  const auto lockout = messages(webhook_, "login_lockout");
  ASSERT_EQ(lockout.size(), 1u);
  EXPECT_EQ(lockout[0].at("fields").at("source"), "127.0.0.1");
  // This goes through every message received, not only the lockout, and looks for the start of the
  // guess so that a shortened copy is found too.
  for (const auto& r : webhook_.received()) EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
}

TEST_F(ConsoleNoticesTest, TheLaunchersUpdateOutcomeIsSentAtStartWithBothVersions) {
  // Both files have to be in place before start(), because the outcome is reported during
  // start-up.
  ASSERT_TRUE(daemon_.write_file(".updateinfo", "1,New version installed\n"));
  ASSERT_TRUE(daemon_.write_file(".lastversion", "0.9.0\n"));
  start();
  ASSERT_TRUE(testing_support::wait_until([&] { return !messages(webhook_, "update_installed").empty(); },
                                          std::chrono::seconds(20)));
  const auto installed = messages(webhook_, "update_installed");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].at("fields").at("from"), "0.9.0");
  EXPECT_EQ(installed[0].at("fields").at("to"), quolva::kVersion);
  // Start-up also moves the stored version on, from 0.9.0 to the running one, newline included.
  EXPECT_EQ(daemon_.read_file(".lastversion").value_or(""), std::string(quolva::kVersion) + "\n");
}

// At "notify_daily_at" the daemon replays the last day of its own recording in a
// process of its own; the daily summary waits for the figure and carries it, and
// /metrics shows it from then on.
TEST_F(ConsoleNoticesTest, TheDailySummaryCarriesTheDaysReplayParityAndMetricsShowIt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char minute[8];
  std::strftime(minute, sizeof minute, "%H:%M", &utc);
  boost::json::object more;
  more["notify_daily_at"] = minute;  // the time zone is UTC
  more["metrics_token"] = "metrics-token-of-the-parity-test";
  start(true, more);
  std::vector<boost::json::object> summaries;
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        summaries = messages(webhook_, "daily_summary");
        return !summaries.empty();
      },
      std::chrono::seconds(30)))
      << out();
  const auto& fields = summaries.front().at("fields").as_object();
  ASSERT_TRUE(fields.contains("replay parity")) << boost::json::serialize(summaries.front());
  EXPECT_EQ(fields.at("replay parity"), "100 % (0 of 0 orders)");
  const HttpResult metrics =
      daemon_.request("GET", "/metrics", "", {{"Authorization", "Bearer metrics-token-of-the-parity-test"}});
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\nquolva_replay_parity_ratio 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(daemon_.read_file("logs/status.txt").value_or("").find("Replay parity of the last 24 hours: 100 %"),
            std::string::npos);
}

}  // namespace
