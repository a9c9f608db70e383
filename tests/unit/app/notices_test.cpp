// The daemon's own notifications: outages of the depth stream and of the REST API
// told once after the threshold and once when they end, the fill's figures as
// people read them, the stop's reason, and the marker that tells whether the last
// run stopped cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "app/notices.h"
#include "app/outage_watch.h"
#include "base/clock.h"
#include "../test_files.h"

namespace quolva {
namespace {

// Gives the first field of that name. A missing one comes back as "(none)", so the comparison
// fails with a readable text.
std::string field(const notify::Message& m, const std::string& name) {
  for (const notify::Field& f : m.fields) {
    if (f.name == name) return f.value;
  }
  return "(none)";
}

// One watch lives through a whole test and remembers what it has told, so the order of the looks
// matters. Its callback collects messages in sent_. Times are plain numbers handed in with the
// readings, so no test has to wait.
class OutageWatchTest : public ::testing::Test {
 protected:
  // Well above zero, because a last event or failure time of 0 stands for "none".
  static constexpr int64_t kStart = 1'000'000;
  static constexpr int64_t kThreshold = 120'000;

  // The kinds sent by one look at `readings`.
  std::vector<notify::EventKind> look(OutageReadings readings) {
    // Emptied before each look, so sent_[0] is the first message of the latest look and not of an
    // earlier one.
    sent_.clear();
    line_ = watch_.check(readings);
    std::vector<notify::EventKind> kinds;
    for (const notify::Message& m : sent_) kinds.push_back(m.kind);
    return kinds;
  }
  // Readings for a stream that is expected. By default no REST request is waiting for an answer;
  // the hold fields are left as they are and set by the test that needs them.
  static OutageReadings at(int64_t now, int64_t last_event, int64_t unanswered_since = 0) {
    OutageReadings r;
    r.now_ms = now;
    r.stream_expected = true;
    r.last_event_ms = last_event;
    r.unanswered_since_ms = unanswered_since;
    return r;
  }

  std::vector<notify::Message> sent_;
  std::string line_;  // what the last look gave for the global error line
  OutageWatch watch_{[this](notify::Message m) { sent_.push_back(std::move(m)); }, true, kStart, kThreshold};
};

using Kinds = std::vector<notify::EventKind>;

// The last event is at 1,005,000, so a look at 1,125,000 is exactly the threshold and stays quiet.
// One second later the silence is 121 seconds, told as "2 minutes 1 second".
TEST_F(OutageWatchTest, AStreamSilentPastTheThresholdIsToldOnceAndItsReturnOnce) {
  const int64_t last = kStart + 5'000;
  EXPECT_EQ(look(at(last + kThreshold, last)), Kinds{}) << "exactly the threshold is not past it";
  EXPECT_EQ(look(at(last + kThreshold + 1'000, last)), Kinds{notify::EventKind::kStreamDown});
  EXPECT_EQ(field(sent_[0], "silent for"), "2 minutes 1 second");
  EXPECT_EQ(field(sent_[0], "connection"), "closed, reconnecting");
  EXPECT_TRUE(sent_[0].paper);
  EXPECT_EQ(look(at(last + 10 * kThreshold, last)), Kinds{}) << "one message per outage";
  const int64_t back = last + 180'000;
  // The outage is measured from the last event before it to the first one after it, 180,000 ms or
  // 3 minutes. The extra 500 ms until this look do not count.
  EXPECT_EQ(look(at(back + 500, back)), Kinds{notify::EventKind::kStreamBack});
  EXPECT_EQ(field(sent_[0], "down for"), "3 minutes");
  EXPECT_EQ(look(at(back + 1'000, back)), Kinds{});
  // A second outage is told again.
  EXPECT_EQ(look(at(back + kThreshold + 1'000, back)), Kinds{notify::EventKind::kStreamDown});
}

// With 0 as the last event, the silence counts from kStart: at 1,120,000 it is just the threshold,
// and one millisecond more is an outage.
TEST_F(OutageWatchTest, AStreamThatNeverDeliveredIsJudgedFromTheStart) {
  EXPECT_EQ(look(at(kStart + kThreshold, 0)), Kinds{});
  EXPECT_EQ(look(at(kStart + kThreshold + 1, 0)), Kinds{notify::EventKind::kStreamDown});
  EXPECT_EQ(field(sent_[0], "last depth event"), "none since the start");
}

// Ten thresholds without an event would be an outage if a stream were expected.
TEST_F(OutageWatchTest, NoPairListedMeansNoStreamToMiss) {
  OutageReadings r = at(kStart + 10 * kThreshold, 0);
  r.stream_expected = false;
  EXPECT_EQ(look(r), Kinds{});
}

// Unlike an outage, a wait is told at the first look that sees it, with no threshold to pass.
TEST_F(OutageWatchTest, EachWaitTheExchangeAsksForIsToldOnceWithItsEnd) {
  const int64_t now = kStart + 1'000;
  auto held = [&](int64_t at_ms, int64_t until_ms, int status) {
    // The look's own time is also the last event, so the stream never counts as silent here.
    OutageReadings r = at(at_ms, at_ms);
    r.held_until_ms = until_ms;
    // The end of the wait is given on two clocks. `now` corresponds to 1767225600000 on the wall
    // clock, so a wait ending 120,000 ms after `now` ends at 1767225720000 there, which is the
    // time the message must show.
    r.held_until_wall_ms = 1767225600000 + (until_ms - now);
    r.held_status = status;
    return r;
  };
  EXPECT_EQ(look(held(now, 0, 0)), Kinds{});
  EXPECT_EQ(line_, "");
  EXPECT_EQ(look(held(now, now + 120'000, 418)), Kinds{notify::EventKind::kRestBanned});
  EXPECT_EQ(field(sent_[0], "for"), "2 minutes");
  EXPECT_EQ(field(sent_[0], "reason"), "HTTP 418: this address is banned");
  EXPECT_EQ(field(sent_[0], "until"), local_time_text(1767225600000 + 120'000));
  // The error line comes with the look that tells the wait and is empty again at the next,
  // although the wait still runs.
  EXPECT_EQ(line_, "Exchange requests paused until " + local_time_text(1767225600000 + 120'000) +
                       " (HTTP 418: this address is banned)");
  EXPECT_EQ(look(held(now + 1'000, now + 120'000, 418)), Kinds{}) << "once per wait";
  EXPECT_EQ(line_, "");
  // The look is 80 seconds past the end of the wait, so the reading is stale and nothing is told.
  EXPECT_EQ(look(held(now + 200'000, now + 120'000, 418)), Kinds{}) << "a wait that is over";
  // A later end makes this a new wait, told again with the reason for its own status.
  EXPECT_EQ(look(held(now + 200'000, now + 230'000, 429)), Kinds{notify::EventKind::kRestBanned});
  EXPECT_EQ(field(sent_[0], "reason"), "HTTP 429: too much request weight");
}

// `since` is when the unanswered run began, and the outage is judged from there: 120,000 ms is
// still quiet, 120,001 ms is told.
TEST_F(OutageWatchTest, RestWithoutAnswersPastTheThresholdIsToldOnceAndItsReturnOnce) {
  const int64_t since = kStart + 60'000;
  // The stream keeps delivering throughout.
  auto rest = [](int64_t now, int64_t unanswered_since) { return at(now, now, unanswered_since); };
  EXPECT_EQ(look(rest(since + kThreshold, since)), Kinds{});
  EXPECT_EQ(look(rest(since + kThreshold + 1, since)), Kinds{notify::EventKind::kRestDown});
  EXPECT_EQ(look(rest(since + 2 * kThreshold, since)), Kinds{});
  // An answer clears the run; the watch sees it at its next look.
  EXPECT_EQ(look(rest(since + 3 * kThreshold, 0)), Kinds{notify::EventKind::kRestBack});
  EXPECT_EQ(field(sent_[0], "unreachable for"), "6 minutes");
  // A short run of failures is no outage.
  EXPECT_EQ(look(rest(since + 4 * kThreshold, since + 4 * kThreshold - 1000)), Kinds{});
}

// Quantity is in the base asset and price in the quote asset, each with the places it came with,
// so "0.30000000" keeps its zeros. Only the percentage is cut to two places: 10331.3333 reads as
// 10331.33 and 1.5000 as 1.50.
TEST(Notices, AFillReadsInThePairsOwnUnits) {
  std::vector<notify::Message> sent;
  TradingNotices notices([&](notify::Message m) { sent.push_back(std::move(m)); }, false);
  LedgerRow row;
  row.pair = "BTC/USDT";
  row.side = Side::kSell;
  row.quantity = Decimal::parse("0.30000000").value();  // the ledger's texts, with the assets' places
  row.price = Decimal::parse("30996.00").value();
  row.profit = Decimal::parse("309.50000000").value();
  row.profit_pct = Decimal::parse("10331.3333").value();
  row.fee = Decimal::parse("0.30996000").value();
  row.fee_asset = "USDT";
  // Larger than 32 bits can hold, so an order number narrowed on its way to the text would show up
  // here.
  row.order_id = 6'000'000'007;
  notices.filled(row);
  // The same trade as a buy: only the side and the profit figures differ, and the profit must now
  // be named in BTC instead of USDT.
  LedgerRow buy = row;
  buy.side = Side::kBuy;
  buy.profit = Decimal::parse("0.00010000").value();
  buy.profit_pct = Decimal::parse("1.5000").value();
  notices.filled(buy);

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, notify::EventKind::kFill);
  EXPECT_FALSE(sent[0].paper);
  EXPECT_EQ(field(sent[0], "pair"), "BTC/USDT");
  EXPECT_EQ(field(sent[0], "side"), "SELL");
  EXPECT_EQ(field(sent[0], "quantity"), "0.30000000 BTC");
  EXPECT_EQ(field(sent[0], "price"), "30996.00 USDT");
  EXPECT_EQ(field(sent[0], "profit"), "309.50000000 USDT (10331.33 %)");
  EXPECT_EQ(field(sent[0], "fee"), "0.30996000 USDT");
  EXPECT_EQ(field(sent[0], "order"), "6000000007");
  EXPECT_EQ(field(sent[1], "profit"), "0.00010000 BTC (1.50 %)") << "a buy gains the base asset";
}

// The first case carries a signal and is explained by it. The others have signal 0, so the exit
// status alone picks the reason: 9 and 99 are the two kinds of restart, 1 a failure.
TEST(Notices, TheStopSaysWhyAndWithWhatStatus) {
  struct Case {
    int status;
    int signal;
    const char* reason;
  };
  const Case cases[] = {
      {0, SIGTERM, "stop signal (SIGTERM)"},
      {9, 0, "restart asked for on the dashboard"},
      {99, 0, "restart to install an update"},
      {1, 0, "a failure: the web server, or the pair list at a new pass (see logs/status.txt)"},
  };
  for (const Case& c : cases) {
    const notify::Message m = stop_notice(c.status, c.signal, false);
    EXPECT_EQ(m.kind, notify::EventKind::kStop);
    EXPECT_EQ(field(m, "reason"), c.reason);
    EXPECT_EQ(field(m, "exit status"), std::to_string(c.status));
  }
}

// mark_running does two things: it reports how the last run ended and marks this one as running.
// The calls therefore build on each other, and each result depends on whether mark_stopped came in
// between.
TEST(Notices, TheRunningMarkerTellsWhetherTheLastRunStoppedCleanly) {
  const std::filesystem::path dir = test_files::make_temp_dir("quolva-notices");
  // A failed setup must end the test here, before the marker path and the final remove_all use an
  // empty directory.
  ASSERT_FALSE(dir.empty());
  const std::string marker = (dir / ".running").string();
  EXPECT_TRUE(mark_running(marker).last_stop_clean) << "a first start";
  mark_stopped(marker);
  EXPECT_TRUE(mark_running(marker).last_stop_clean) << "after a clean stop";
  // No clean stop: the process was killed while running.
  const RunMarker after_kill = mark_running(marker);
  // The call before this one also marked a run as started, and nothing marked it as stopped, which
  // is what a killed process leaves behind.
  EXPECT_FALSE(after_kill.last_stop_clean);
  EXPECT_TRUE(after_kill.written.ok());
  // rfind with position 0 tests for a prefix, so the text may go on after "not clean".
  EXPECT_EQ(field(start_notice("1.2.3", false, false), "last stop").rfind("not clean", 0), 0u);
  std::filesystem::remove_all(dir);
}

// Spans are cut down, not rounded: 999 ms is still "0 seconds". 90,000,000 ms is 25 hours, so "1
// day 1 hour". A second unit of zero is dropped, as in "2 minutes", and a count of one takes the
// singular.
TEST(Notices, SpansReadInTheirTwoLargestUnits) {
  const std::pair<int64_t, const char*> cases[] = {
      {999, "0 seconds"},         {1'000, "1 second"},           {61'000, "1 minute 1 second"},
      {120'000, "2 minutes"},     {3'660'000, "1 hour 1 minute"}, {90'000'000, "1 day 1 hour"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(span_text(ms), text) << ms;
}

}  // namespace
}  // namespace quolva
