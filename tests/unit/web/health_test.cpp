/*
 * Checks how HealthService turns its sources into a status, JSON and metrics text. HealthSources
 * holds pointers to trading vitals and REST figures, a pair list path, a start time and a
 * notifications callback; the tests fill what they need and ask for a report at a moment they pass
 * in, so ages are tested without waiting. Recorded times and the moment asked about have to share
 * one clock: invented milliseconds in the status table, steady_clock_ms() in the REST tests.
 */
#include "web/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../test_files.h"

namespace quolva::web {
namespace {

// One pair in a readable list, so a stream is expected and its silence counts as a fault; with
// "[]" the same silence is ok.
constexpr const char* kOnePair = R"([{"cur0":"BTC","cur1":"USDT","progress":"buy"}])";

// The fault the health check names, from the pair list on disk and the times of the
// last depth event and loop run (seconds before "now"; nullopt: never since the start).
TEST(HealthReport, NamesTheFaultFromTheEventAndLoopAgesAndThePairList) {
  struct Case {
    const char* name;
    std::optional<const char*> pair_list;  // nullopt: no file
    int64_t started_s_ago;
    std::optional<int64_t> event_s_ago;
    std::optional<int64_t> loop_s_ago;
    const char* status;
    // Left empty, the text is not compared; the loop still checks that a reason exists exactly
    // when the status is not "ok".
    const char* reason = "";
    int64_t streamed_pairs = -1;  // -1: no pass yet
  };
  // Both limits take in the 60th second: an event 59 s old is ok and one 60 s old is
  // stream_silent. What never happened is aged from the start, so no event is ok after 10 s but
  // not after 61 s. Where faults coincide the stalled loop wins: one row has no list, an event 90
  // s old and a loop 61 s old.
  const Case cases[] = {
      {"events flow", kOnePair, 600, 2, 0, "ok"},
      {"events just under the limit", kOnePair, 600, 59, 0, "ok"},
      {"no event for a minute", kOnePair, 600, 60, 0, "stream_silent"},
      {"no event since a start a minute ago", kOnePair, 61, std::nullopt, 0, "stream_silent"},
      {"no event yet, just started", kOnePair, 10, std::nullopt, std::nullopt, "ok"},
      {"no event for a minute", kOnePair, 600, 60, 0, "stream_silent", "no market data for 60 s", 1},
      {"no pair listed: no stream to hear from", "[]", 600, std::nullopt, 0, "ok"},
      {"every pair left out of market data: no stream either", kOnePair, 600, std::nullopt, 0, "ok", "", 0},
      {"pair list gone", std::nullopt, 600, 2, 0, "pair_list_unreadable"},
      {"pair list not JSON", "[\n\t{\"cur0\":\"BTC\"\n\t\"cur1\":\"USDT\"}]", 600, 2, 0, "pair_list_unreadable",
       "line 3, column 2: expected ',' or '}'; trading goes on with the last good list"},
      {"a side in capitals", R"([{"cur0":"BTC","cur1":"USDT","progress":"Buy"}])", 600, 2, 0, "pair_list_unreadable",
       R"(row 1: "progress" must be "buy" or "sell" (lower case), not "Buy"; trading goes on with the last good list)"},
      {"loop stalled comes first", std::nullopt, 600, 90, 61, "loop_stalled", "the trading loop has not run for 61 s"},
      {"loop never ran since a start a minute ago", kOnePair, 60, std::nullopt, std::nullopt, "loop_stalled"},
  };
  const auto dir = test_files::make_temp_dir("quolva-health");
  // Large enough that the earliest start, 600 s back, is still positive: 10,000,000 - 600,000 =
  // 9,400,000.
  const int64_t now_ms = 10'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "exchange.cfg";
    // The cases share one path, so the last case's file has to go or a nullopt case would read it.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(path);
    if (c.pair_list) test_files::write_all(path, *c.pair_list);
    TradingVitals vitals;
    if (c.event_s_ago) vitals.depth_event("BTCUSDT", now_ms - *c.event_s_ago * 1000);
    if (c.loop_s_ago) vitals.loop_ran(now_ms - *c.loop_s_ago * 1000);
    // Zero is a real count and silences the stream fault, so only -1 leaves the setter uncalled.
    if (c.streamed_pairs >= 0) vitals.set_streamed_pairs(c.streamed_pairs);
    HealthSources sources;
    sources.vitals = &vitals;
    sources.pair_list_path = path.string();
    sources.started_ms = now_ms - c.started_s_ago * 1000;
    const HealthReport report = HealthService(std::move(sources)).report(now_ms);
    EXPECT_EQ(report.status, c.status);
    // The reason names the file as the health check was given it.
    std::string reason = report.reason;
    // The temporary directory's path can't stand in the table, so it is cut off with the space
    // after it. Reasons that don't start with the path, such as "no market data for 60 s", stay
    // whole.
    if (reason.starts_with(path.string() + " ")) reason.erase(0, path.string().size() + 1);
    if (*c.reason != '\0') {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(report.reason.empty(), report.status == "ok");
    EXPECT_EQ(report.uptime_s, c.started_s_ago);
  }
  std::filesystem::remove_all(dir);
}

TEST(HealthReport, JsonHasTheKeysInOrderAndNullLatencyBeforeTheFirstRequest) {
  HealthReport report;
  report.status = "stream_silent";
  report.uptime_s = 75;
  report.last_event_age_s = 61;
  report.last_pass_age_s = 0;
  // The whole string is compared, which pins the order of the keys as well as null for each REST
  // field not yet set.
  EXPECT_EQ(report.json("1.2.3", true),
            R"({"status":"stream_silent","reason":"","version":"1.2.3","uptime_s":75,"last_event_age_s":61,)"
            R"("last_pass_age_s":0,"stream":"down","paper":true,"rest_latency_ms":null,"rest_unanswered_s":null,)"
            R"("rest_banned_until":null})");
  report.stream_up = true;
  report.rest_latency_ms = 12;
  report.rest_unanswered_s = 40;
  report.rest_banned_until_ms = 1767225600000;
  // Only the tail is searched for, since the keys before it were pinned above. The end of the ban
  // is written as the same millisecond number it was set to.
  EXPECT_NE(report.json("1.2.3", false).find(R"("stream":"up","paper":false,"rest_latency_ms":12,"rest_unanswered_s":40,)"
                                             R"("rest_banned_until":1767225600000})"),
            std::string::npos);
}

// A health service over trading vitals and REST figures only, started now.
HealthService over_rest(const TradingVitals& vitals, const exchange::RestFigures& rest) {
  // The service gets the addresses of the caller's objects, so both must outlive it. The tests
  // change the figures after building it and expect the next report to show the change.
  HealthSources sources;
  sources.vitals = &vitals;
  sources.rest = &rest;
  sources.started_ms = steady_clock_ms();
  return HealthService(std::move(sources));
}

TEST(HealthReport, SaysHowLongRestCallsHaveGoneWithoutAnAnswer) {
  TradingVitals vitals;
  exchange::RestFigures rest;
  const HealthService health = over_rest(vitals, rest);
  rest.add_latency("/api/v3/account", std::chrono::milliseconds(12));
  EXPECT_EQ(health.report(steady_clock_ms()).rest_unanswered_s, std::nullopt);
  rest.add_error("connect");
  // Asking about a moment 40 s ahead replaces a real wait; the few milliseconds spent in between
  // vanish in whole seconds.
  const auto unanswered = health.report(steady_clock_ms() + 40'000);
  EXPECT_EQ(unanswered.rest_unanswered_s, 40);
  EXPECT_EQ(unanswered.rest_latency_ms, 12) << "the latency of the last answer stays";
  rest.add_latency("/api/v3/account", std::chrono::milliseconds(30));
  EXPECT_EQ(health.report(steady_clock_ms()).rest_unanswered_s, std::nullopt);
}

TEST(HealthReport, ShowsTheEndOfAWaitTheExchangeAskedForWhileItRuns) {
  TradingVitals vitals;
  exchange::RestFigures rest;
  const HealthService health = over_rest(vitals, rest);
  const int64_t now = steady_clock_ms();
  EXPECT_EQ(health.report(now).rest_banned_until_ms, std::nullopt);
  // The first value is handed back in the report, while the second is what the report's moment is
  // compared with. At exactly now + 120'000 the wait is already over.
  rest.set_held(1767225600000, now + 120'000, 418);
  EXPECT_EQ(health.report(now).rest_banned_until_ms, 1767225600000);
  EXPECT_EQ(health.report(now + 120'000).rest_banned_until_ms, std::nullopt) << "over once it has run";
}

TEST(HealthMetrics, NotificationCountsAppearPerTargetLabel) {
  TradingVitals vitals;
  HealthSources sources;
  sources.vitals = &vitals;
  // Queued and dropped come first, then delivered and failed for each label: Telegram has 9
  // delivered and 4 failed.
  sources.notifications = [] {
    return NotificationFigures{12, 2, {{"Telegram", 9, 4}, {"webhook 1", 10, 0}}};
  };
  const std::string text = HealthService(std::move(sources)).metrics_text(1000);
  // The closing newline is part of each match, so a count of 12 can't pass for 120. A target
  // without failures still gets its line, with 0.
  for (const char* line : {"quolva_notifications_queued_total 12\n", "quolva_notifications_dropped_total 2\n",
                           "quolva_notifications_delivered_total{target=\"Telegram\"} 9\n",
                           "quolva_notifications_failed_total{target=\"Telegram\"} 4\n",
                           "quolva_notifications_delivered_total{target=\"webhook 1\"} 10\n",
                           "quolva_notifications_failed_total{target=\"webhook 1\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
}  // namespace quolva::web
