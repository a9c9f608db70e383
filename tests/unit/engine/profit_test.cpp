// The profit figures against hand-worked sums: fees paid in the base asset, the
// quote asset and in BNB (valued while BNB/quote was streamed, else kept apart),
// with fills on both sides of midnight in a zone east and one west of UTC.
#include "engine/profit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../test_files.h"

namespace quolva {
namespace {


constexpr int64_t kNow_ms = 1797422400000;  // 2026-12-16 12:00Z

Decimal d(const char* text) { return Decimal::parse(text).value(); }

// A figure's value; a figure that left the range fails the test.
Decimal value_of(const DecimalSum& figure) {
  EXPECT_TRUE(figure.value().has_value());
  return figure.value().value_or(Decimal());
}

LedgerRow fill(int64_t time_ms, const char* pair, Side side, const char* qty, const char* price, const char* profit,
               const char* fee, const char* fee_asset, const char* fee_quote, const char* id) {
  LedgerRow r;
  r.time_ms = time_ms;
  r.pair = pair;
  r.side = side;
  r.quantity = d(qty);
  r.price = d(price);
  r.quote_amount = multiply(r.quantity, r.price, 8).value();
  r.profit = d(profit);
  r.fee = d(fee);
  r.fee_asset = fee_asset;
  if (fee_quote != nullptr) r.fee_in_quote = d(fee_quote);
  r.client_order_id = id;
  return r;
}

class ProfitFiguresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    const LedgerRow rows[] = {
        // Last year: counts in all time only. Net 5.
        fill(1766224800000, "BTC/USDT", Side::kSell, "0.01", "40500", "5.5", "0.5", "USDT", "0.5", "f6"),
        // 2026-11-20: within 30 days. Net 9.
        fill(1795168800000, "ETH/USDT", Side::kSell, "1", "1910", "10", "1", "USDT", "1", "f5"),
        // 2026-12-15 22:30Z (Berlin 23:30 the 15th, New York 17:30 the 15th): fee in
        // the base asset, 0.00001 BTC at 40000. Net -0.4.
        fill(1797373800000, "BTC/USDT", Side::kBuy, "0.01", "40000", "0", "0.00001", "BTC", "0.4", "f1"),
        // 23:30Z (Berlin the 16th, New York the 15th): fee in the quote. Net 9.59.
        fill(1797377400000, "BTC/USDT", Side::kSell, "0.01", "41000", "10", "0.41", "USDT", "0.41", "f2"),
        // 04:30Z the 16th (Berlin the 16th, New York 23:30 the 15th): fee in BNB at 400. Net 99.4.
        fill(1797395400000, "ETH/USDT", Side::kSell, "1", "2000", "100", "0.0015", "BNB", "0.6", "f3"),
        // 05:30Z (both the 16th): a buy's gain of 0.05 ETH is 95 USDT at 1900; its BNB
        // fee had no price, so it stays apart. Net 95.
        fill(1797399000000, "ETH/USDT", Side::kBuy, "1", "1900", "0.05", "0.0015", "BNB", nullptr, "f4"),
    };
    for (const LedgerRow& row : rows) ASSERT_TRUE(ledger_.append(row).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProfitReport report(const char* zone_name) const {
    auto zone = TimeZone::load(zone_name);
    EXPECT_TRUE(zone.ok());
    return profit_report(ledger_.entries(), ledger_.pairs(), ledger_.assets(), zone.value(), kNow_ms);
  }

  const std::filesystem::path dir_ = test_files::make_temp_dir("quolva-profit");
  Ledger ledger_{(dir_ / "ledger").string(), false};
};

struct Spans {
  const char *today, *week, *month, *year, *all;
};

// Exact: the sums are decimals, so 9.59 is 9.59 and not 9.590000000000002.
void expect_spans(const ProfitFigures& f, const Spans& want, const std::string& what) {
  EXPECT_EQ(value_of(f.today.profit), d(want.today)) << what;
  EXPECT_EQ(value_of(f.last_7_days.profit), d(want.week)) << what;
  EXPECT_EQ(value_of(f.last_30_days.profit), d(want.month)) << what;
  EXPECT_EQ(value_of(f.this_year.profit), d(want.year)) << what;
  EXPECT_EQ(value_of(f.all_time.profit), d(want.all)) << what;
}

TEST_F(ProfitFiguresTest, SpansFollowTheOperatorsDaysEastAndWestOfUtc) {
  struct Case {
    const char* zone;
    Spans btc, eth, total;
    const char *today_bar, *yesterday_bar;
  };
  const Case cases[] = {
      {"Europe/Berlin", {"9.59", "9.19", "9.19", "9.19", "14.19"}, {"194.4", "194.4", "203.4", "203.4", "203.4"},
       {"203.99", "203.59", "212.59", "212.59", "217.59"}, "203.99", "-0.4"},
      {"America/New_York", {"0", "9.19", "9.19", "9.19", "14.19"}, {"95", "194.4", "203.4", "203.4", "203.4"},
       {"95", "203.59", "212.59", "212.59", "217.59"}, "95", "108.59"},
      {"UTC", {"0", "9.19", "9.19", "9.19", "14.19"}, {"194.4", "194.4", "203.4", "203.4", "203.4"},
       {"194.4", "203.59", "212.59", "212.59", "217.59"}, "194.4", "9.19"},
  };
  for (const Case& c : cases) {
    const ProfitReport r = report(c.zone);
    ASSERT_EQ(r.pairs.size(), 2u);
    ASSERT_EQ(r.totals.size(), 1u);
    EXPECT_EQ(r.pairs[0].pair, "BTC/USDT");
    EXPECT_EQ(r.totals[0].quote, "USDT");
    expect_spans(r.pairs[0], c.btc, std::string(c.zone) + " BTC");
    expect_spans(r.pairs[1], c.eth, std::string(c.zone) + " ETH");
    expect_spans(r.totals[0], c.total, std::string(c.zone) + " total");
    ASSERT_EQ(r.totals[0].daily.size(), static_cast<size_t>(kDailyBars));
    EXPECT_EQ(value_of(r.totals[0].daily.back()), d(c.today_bar)) << c.zone;
    EXPECT_EQ(value_of(r.totals[0].daily[kDailyBars - 2]), d(c.yesterday_bar)) << c.zone;
  }
}

TEST_F(ProfitFiguresTest, FeesAreCountedInTheQuoteOrKeptApartInBnb) {
  const ProfitReport r = report("UTC");
  const ProfitFigures& eth = r.pairs[1];
  EXPECT_EQ(value_of(eth.all_time.fees), d("1.6"));
  ASSERT_EQ(eth.all_time.fees_apart.count("BNB"), 1u);
  EXPECT_EQ(value_of(eth.all_time.fees_apart.at("BNB")), d("0.0015"));
  EXPECT_EQ(eth.all_time.trades, 3);
  const ProfitFigures& btc = r.pairs[0];
  EXPECT_EQ(value_of(btc.all_time.fees), d("1.31"));
  EXPECT_TRUE(btc.all_time.fees_apart.empty());
  // The figures carry the places of their rows: 8 where a buy's gain was valued.
  EXPECT_EQ(value_of(btc.all_time.profit).text(), "14.19000000");
  EXPECT_EQ(figure_text(r.pairs[0].today.profit), "0");
}

TEST_F(ProfitFiguresTest, TheFiguresAreTheSameAfterTheLedgerIsReadBack) {
  Ledger again{(dir_ / "ledger").string(), false};
  EXPECT_TRUE(again.load().empty());
  auto zone = TimeZone::load("Europe/Berlin");
  const ProfitReport read = profit_report(again.entries(), again.pairs(), again.assets(), zone.value(), kNow_ms);
  expect_spans(read.totals[0], {"203.99", "203.59", "212.59", "212.59", "217.59"}, "read back");
}

// A sum past the range is unknown from then on, and says so as "—", where a double
// would have become an infinity on the page.
TEST(ProfitFigures, ASumPastTheRangeIsUnknownNotInfinite) {
  const std::filesystem::path dir = test_files::make_temp_dir("quolva-profit-range");
  Ledger ledger{(dir / "ledger").string(), false};
  for (const char* id : {"big-1", "big-2"})
    ASSERT_TRUE(
        ledger.append(fill(1797377400000, "BTC/USDT", Side::kSell, "1", "1", "50000000000", "0", "USDT", "0", id))
            .ok());
  auto zone = TimeZone::load("UTC");
  const ProfitReport r = profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), zone.value(), kNow_ms);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.pairs[0].all_time.profit.value().has_value());
  EXPECT_EQ(figure_text(r.pairs[0].all_time.profit), "—");
  EXPECT_EQ(value_of(r.pairs[0].all_time.fees), d("0"));
  EXPECT_EQ(r.pairs[0].all_time.trades, 2);
}

}  // namespace
}  // namespace quolva
