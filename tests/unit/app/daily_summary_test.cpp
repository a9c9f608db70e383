/*
 * Checks when the daily summary falls due and what its message says. The schedule tests feed one
 * DailySchedule a series of times in order, because each answer depends on the days already
 * reported. The message tests build SummaryInputs by hand through sum_of and figures, then compare
 * the whole list of fields, so wording, order and left-out entries are all checked at once.
 */
#include "app/daily_summary.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quolva {
namespace {

constexpr int64_t kMinute_ms = 60000;
constexpr int64_t kDay_ms = 24 * 60 * kMinute_ms;
// 2026-12-16 00:00 UTC; Berlin is an hour ahead in December.
constexpr int64_t kDec16_ms = 1797379200000;

// The rows share one schedule and must stay in this order. A check 4 minutes 59 seconds late still
// counts, while one exactly 5 minutes late misses that day. After the jump to day 12 has been
// reported, setting the clock back by a minute does not make that day due again.
TEST(DailySchedule, DueOncePerDayAtTheLocalMinuteEvenWhenChecksComeLateOrTheClockJumps) {
  auto zone = TimeZone::load("Europe/Berlin");
  ASSERT_TRUE(zone.ok()) << zone.error().text;
  DailySchedule schedule(8 * 60 + 30, zone.value());  // 08:30 Berlin = 07:30 UTC
  const int64_t at_0730 = kDec16_ms + (7 * 60 + 30) * kMinute_ms;
  struct Check {
    const char* what;
    int64_t now_ms;
    bool due;
  };
  const std::vector<Check> checks = {
      {"a second before the minute", at_0730 - 1000, false},
      {"at the minute", at_0730, true},
      {"again within the minute", at_0730 + 30000, false},
      {"later that day", at_0730 + 3 * kMinute_ms, false},
      {"the next day, checks held up four minutes", at_0730 + kDay_ms + 4 * kMinute_ms + 59000, true},
      {"the day after, five minutes late", at_0730 + 2 * kDay_ms + 5 * kMinute_ms, false},
      {"ten days on by a clock jump", at_0730 + 12 * kDay_ms + kMinute_ms, true},
      {"right after the jump", at_0730 + 12 * kDay_ms + kMinute_ms + 1000, false},
      {"the clock set back within that day", at_0730 + 12 * kDay_ms, false},
      {"08:30 UTC is 09:30 in Berlin", kDec16_ms + 13 * kDay_ms + (8 * 60 + 30) * kMinute_ms, false},
  };
  for (const Check& c : checks) EXPECT_EQ(schedule.due(c.now_ms), c.due) << c.what;
}

// Minute 0 is the edge where the day itself changes: the last millisecond of the day before is not
// due, the first of the new day is, and the following day is due again.
TEST(DailySchedule, MidnightInUtc) {
  DailySchedule schedule(0, TimeZone());
  EXPECT_FALSE(schedule.due(kDec16_ms - 1));
  EXPECT_TRUE(schedule.due(kDec16_ms));
  EXPECT_FALSE(schedule.due(kDec16_ms + 1));
  EXPECT_TRUE(schedule.due(kDec16_ms + kDay_ms + 1));
}

// Takes well-formed decimals only, since the parse result is used unchecked.
DecimalSum sum_of(const char* text) {
  DecimalSum sum;
  sum.add(Decimal::parse(text).value());
  return sum;
}

// The last entry of `daily` is today and the one before it yesterday; the other days stay at zero.
// Today's profit is set both there and in `today`, so the two agree.
ProfitFigures figures(std::string pair, const char* today, int64_t trades, const char* yesterday) {
  ProfitFigures f;
  f.pair = std::move(pair);
  f.quote = "USDT";
  f.today.profit = sum_of(today);
  f.today.trades = trades;
  f.daily.assign(kDailyBars, DecimalSum());
  f.daily[kDailyBars - 2] = sum_of(yesterday);
  f.daily[kDailyBars - 1] = sum_of(today);
  return f;
}

// Plain pairs compare as one vector, which makes the order of the fields part of the check.
std::vector<std::pair<std::string, std::string>> fields_of(const notify::Message& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const notify::Field& f : m.fields) out.emplace_back(f.name, f.value);
  return out;
}

// ETH/USDT has no figures and still gets a line of zeros. OLD/USDT is no longer listed but is kept
// for its -1.5 of yesterday, while GONE/USDT has nothing on either day and gets no line.
TEST(DailySummaryMessage, EachListedPairsDayThenTotalsThenTheBalancesOfTheirAssets) {
  SummaryInputs inputs;
  inputs.pairs = {"BTC/USDT", "ETH/USDT"};
  inputs.profit.pairs = {figures("BTC/USDT", "12.34567890", 2, "5.00000000"),  // the ledger's own places
                         figures("OLD/USDT", "0", 0, "-1.5"),                  // traded yesterday, since removed
                         figures("GONE/USDT", "0", 0, "0")};                   // quiet and removed: left out
  ProfitFigures total = figures("", "12.34567890", 2, "3.5");
  // One such amount parses, but 3.5 plus two of them no longer fits, so yesterday's total is shown
  // as a dash while today's is still given.
  for (int i = 0; i < 2; ++i) total.daily[kDailyBars - 2].add(Decimal::parse("90000000000").value());  // past the range
  inputs.profit.totals = {total};
  // XRP belongs to no listed pair and is left out; ETH does, but has no balance here, so it reads
  // "0 free". Trailing zeros are dropped, and the locked part is named only when it is not zero.
  inputs.balances = std::vector<exchange::Balance>{
      {"USDT", "1000.00000000", "0.00000000"}, {"XRP", "7.0", "0"}, {"BTC", "0.50000000", "0.10000000"}};

  const notify::Message m = daily_summary_message(inputs, true, kDec16_ms);
  EXPECT_EQ(m.kind, notify::EventKind::kDailySummary);
  EXPECT_TRUE(m.paper);
  EXPECT_EQ(m.time_ms, kDec16_ms);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"BTC/USDT", "+12.34567890 USDT today (2 trades), +5.00000000 USDT yesterday"},
      {"ETH/USDT", "0 USDT today (0 trades), 0 USDT yesterday"},
      {"OLD/USDT", "0 USDT today (0 trades), -1.5 USDT yesterday (no longer listed)"},
      {"total USDT", "+12.34567890 USDT today (2 trades), — yesterday"},
      {"balance BTC", "0.5 free, 0.1 locked"},
      {"balance USDT", "1000 free"},
      {"balance ETH", "0 free"},
  };
  EXPECT_EQ(fields_of(m), expected);
}

// `balances` is left unset, and a single field with the error takes the place of the lines per
// asset.
TEST(DailySummaryMessage, BalancesThatCouldNotBeFetchedAreSaidToBeMissing) {
  SummaryInputs inputs;
  inputs.pairs = {"BNB/BTC"};
  inputs.profit.pairs = {figures("BNB/BTC", "0", 1, "0")};
  // figures() fills in USDT, which would be wrong for a pair quoted in BTC.
  inputs.profit.pairs[0].quote = "BTC";
  inputs.balances_error = "GET /api/v3/account: timed out";
  const auto fields = fields_of(daily_summary_message(inputs, false, kDec16_ms));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"BNB/BTC", "0 BTC today (1 trade), 0 BTC yesterday"},
      {"balances", "not available: GET /api/v3/account: timed out"},
  };
  EXPECT_EQ(fields, expected);
  // The day's replay parity comes last, when one was made.
  inputs.parity = "100 % (12 of 12 orders)";
  const auto with_parity = fields_of(daily_summary_message(inputs, false, kDec16_ms));
  // The size is checked as well, so parity must add exactly one field and leave the balances error
  // in place.
  ASSERT_EQ(with_parity.size(), expected.size() + 1);
  EXPECT_EQ(with_parity.back(), (std::pair<std::string, std::string>{"replay parity", "100 % (12 of 12 orders)"}));
}

}  // namespace
}  // namespace quolva
