// The trade ledger's file: rows written once and read back whole, a torn last line
// set aside, a line that does not parse skipped with its place named, a folder that
// cannot be written, and the figures of one fill from its trades.
#include "engine/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/ledger_export.h"

#include "../test_files.h"

namespace quolva {
namespace {

using exchange::AmountPlaces;
using exchange::TradeFill;

// The parse result is unwrapped without a check, so pass only literals known to parse; texts that
// must be refused go to the code under test as plain strings.
Decimal d(const char* text) { return Decimal::parse(text).value(); }

// BTC/USDT as the exchange states it: 8 places for both assets and their fees, a
// price step of 0.01.
constexpr AmountPlaces kBtcUsdt{8, 8, 2, 8, 8};

// The figures agree with each other: 0.01 x 41000.50 is 410.005, and 10.005 is the gain over a
// reference of 40000. The default time is 2026-12-15T23:30:00.123Z, which puts the row in the 2026
// file. Tests that need two rows in one ledger must pass different ids, since a repeated id is
// taken as the same fill.
LedgerRow sample_row(const std::string& id = "qv-1", int64_t time_ms = 1797377400123) {
  LedgerRow r;
  r.time_ms = time_ms;
  r.pair = "BTC/USDT";
  r.side = Side::kSell;
  r.quantity = d("0.01000000");
  r.price = d("41000.50");
  r.quote_amount = d("410.00500000");
  r.fee = d("0.00041000");
  r.fee_asset = "BNB";
  r.order_id = 5'000'000'001;
  r.client_order_id = id;
  r.profit = d("10.00500000");
  r.profit_pct = d("2.5013");
  r.fee_in_quote = d("0.12300000");
  return r;
}

// The row's line; the row must be one the ledger writes.
std::string line_of(const LedgerRow& row) {
  // A fatal assertion cannot be used in a function that returns a value, so a refused row is
  // recorded as a failure and gives an empty string; callers must cope with that.
  const auto line = ledger_line(row);
  EXPECT_TRUE(line.ok()) << line.error().text;
  return line.ok() ? line.value() : std::string();
}

// Each row goes through writer, reader and writer again. Comparing the rows shows that no value
// was lost, comparing the two lines shows that decimals kept their trailing zeros.
TEST(LedgerLine, RowsReadBackAsWrittenWithEveryDecimalKept) {
  // A comma and quotes inside a field force the writer to quote it; unquoted, the comma would
  // shift each later column by one.
  LedgerRow quoted = sample_row("id,with \"quotes\"");
  LedgerRow no_fee_value = sample_row();
  // A fee whose worth is unknown must come back as absent, not as zero.
  no_fee_value.fee_in_quote.reset();
  no_fee_value.paper = true;
  LedgerRow buy = sample_row();
  buy.side = Side::kBuy;
  buy.profit = d("-0.00020000");
  buy.profit_pct = d("-1.5000");
  buy.time_ms = 0;
  buy.manual = true;  // a Buy NOW
  LedgerRow cheap = sample_row();
  cheap.pair = "PEPE/USDT";
  cheap.quantity = d("10000000000.00");
  cheap.price = d("0.00000123");
  LedgerRow last_moment = sample_row();
  last_moment.time_ms = 253402300799999;  // 9999-12-31T23:59:59.999Z
  for (const LedgerRow& row : {sample_row(), quoted, no_fee_value, buy, cheap, last_moment}) {
    const std::string line = line_of(row);
    // Fatal on purpose: the next step cuts two characters off, and on an empty line the unsigned
    // size minus two would wrap round.
    ASSERT_TRUE(line.ends_with("\r\n")) << line;
    const auto back = parse_ledger_line(line.substr(0, line.size() - 2));
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, row) << line;
    EXPECT_EQ(line_of(*back), line);
  }
  // The round trip alone would still pass if writer and reader changed column order together. This
  // literal line pins the order, the millisecond time, and "live" and "auto" as the words for a
  // row with neither flag set.
  EXPECT_EQ(line_of(sample_row()),
            "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01000000,41000.50,410.00500000,0.00041000,BNB,5000000001,qv-1,"
            "10.00500000,2.5013,live,0.12300000,auto\r\n");
  EXPECT_TRUE(line_of(buy).ends_with(",manual\r\n")) << line_of(buy);
}

// These lines have 14 fields, without the origin column, and must stay readable. For example
// 9.410009765625091 has more than eight decimals and becomes 9.41000977, while 2.50125 fits and
// keeps its text without added zeros.
TEST(LedgerLine, RowsOfOlderVersionsReadAsBefore) {
  // Doubles written in their shortest form: binary noise past the 8th decimal is
  // rounded away, whole numbers and short texts keep their value.
  const auto row = parse_ledger_line(
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000,362.45635999999996,0.41,USDT,5000000001,qv-1,"
      "9.410009765625091,2.50125,live,927.0780000000001");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->quantity.text(), "0.01");
  EXPECT_EQ(row->price.text(), "41000");
  EXPECT_EQ(row->quote_amount.text(), "362.45636000");
  EXPECT_EQ(row->profit.text(), "9.41000977");
  EXPECT_EQ(row->profit_pct.text(), "2.50125");
  EXPECT_EQ(row->fee_in_quote.value().text(), "927.07800000");
}

TEST(LedgerLine, LinesThatAreNoWholeRowAreRefused) {
  // A row written before the "origin" column: an order of the side decision.
  const std::string good = "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,"
                           "10.005,2.50125,live,0.123";
  // The base line has to parse first; otherwise the refusals below could come from something other
  // than the flaw each is meant to show.
  ASSERT_TRUE(parse_ledger_line(good).has_value());
  EXPECT_FALSE(parse_ledger_line(good)->manual);
  ASSERT_TRUE(parse_ledger_line(good + ",manual").has_value());
  EXPECT_TRUE(parse_ledger_line(good + ",manual")->manual);
  // Origin takes a known word only, and a field after it is refused as well, even an empty one.
  EXPECT_FALSE(parse_ledger_line(good + ",robot").has_value());
  EXPECT_FALSE(parse_ledger_line(good + ",auto,").has_value());
  // The empty last field many of these lines end on is not their flaw, since a row without a fee
  // value has it too. The second line lacks that field altogether and is refused for having 13
  // fields.
  const char* bad[] = {
      "", "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live",
      "2026-12-15 23:30:00.123,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTCUSDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,HOLD,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.0x,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,\"qv-1,10.005,2.5,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,test,",
      // What the writer of older versions made of an overflow and of nothing.
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,+Inf,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,NaN,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,1e+300,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10,2.5,live,",
      "2026-12-15T23:30:00.1",  // torn
  };
  for (const char* line : bad) EXPECT_FALSE(parse_ledger_line(line).has_value()) << line;
}

// What the writer refuses would not read back as the same row; the fuzz pass found
// the first two.
TEST(LedgerLine, RowsThatWouldNotReadBackAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    LedgerRow row;
    const char* reason;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh sample row that the writer accepts, so the single change made by
  // the lambda is the only cause for refusal.
  auto with = [&](const char* what, const char* reason, auto change) {
    LedgerRow row = sample_row();
    change(row);
    cases.push_back({what, row, reason});
  };
  // One millisecond after the last moment that the round trip test still writes, so the two tests
  // hold the upper limit from both sides.
  with("a year past 9999", "outside the years 0000 to 9999", [](LedgerRow& r) { r.time_ms = 253402300800000; });
  // One millisecond before 0000-01-01T00:00Z, the lower end of four-digit years.
  with("a year before 0000", "outside the years 0000 to 9999", [](LedgerRow& r) { r.time_ms = -62167219200001; });
  // The extreme of the type checks that the refusal comes before date arithmetic that could
  // overflow on it.
  with("the lowest time", "outside the years", [](LedgerRow& r) { r.time_ms = std::numeric_limits<int64_t>::min(); });
  with("a pair without its slash", "has no '/'", [](LedgerRow& r) { r.pair = "BTCUSDT"; });
  with("no client order id", "no client order id", [](LedgerRow& r) { r.client_order_id.clear(); });
  // A line end inside a field would break the row over two lines of the file, and the reader works
  // line by line.
  with("a line end in an id", "line end", [](LedgerRow& r) { r.client_order_id = "qv\n1"; });
  with("a carriage return in the fee asset", "line end", [](LedgerRow& r) { r.fee_asset = "BNB\r"; });
  // A buy's profit is counted in the base asset, so its worth in quote is a product: 90000000000 x
  // 98765.43 is about 8.9e15, too large although each factor parses on its own.
  with("a buy's gain that is worth more than the range", "cannot be valued", [](LedgerRow& r) {
    r.side = Side::kBuy;
    r.profit = d("90000000000");
    r.price = d("98765.43");
  });
  for (const Case& c : cases) {
    const auto line = ledger_line(c.row);
    ASSERT_FALSE(line.ok()) << c.what;
    // Only a part of the message is compared, so its wording around the reason may change.
    EXPECT_NE(line.error().text.find(c.reason), std::string::npos) << c.what << ": " << line.error().text;
  }
}

TEST(LedgerFill, TradesMakeOneRowFromTheExchangesTextsWithTheAssetsPlaces) {
  // Expected values are texts rather than numbers, so a wrong count of decimal places fails as
  // much as a wrong value. An empty fee_in_quote means that the row must hold none.
  struct Case {
    const char* what;
    Side side;
    std::vector<TradeFill> trades;
    AmountPlaces places;
    const char* bnb_price;
    const char *quantity, *price, *quote_amount, *fee, *fee_asset, *fee_in_quote;
  };
  constexpr AmountPlaces kCheap{2, 8, 8, 2, 8};  // a cheap asset traded in whole hundredths
  // In the first case 0.006 x 40000 + 0.004 x 40100 gives 400.40, and divided by 0.01 an average
  // of 40040.00. On the tie the average is 100.005, which goes to 100.00 because the last digit
  // stays even. With mixed fees, 0.00001 BTC at its own trade's 30010 is 0.3001, so the total is
  // 0.3 + 0.3001 = 0.6001; the average price of 30005 would have given 0.60005.
  const Case cases[] = {
      {"a buy's fee in the base",
       Side::kBuy,
       {{"40000.00000000", "0.00600000", "0.00000600", "BTC", 1, 0}, {"40100", "0.004", "0.000004", "BTC", 2, 0}},
       kBtcUsdt,
       "0",
       "0.01000000",
       "40040.00",
       "400.40000000",
       "0.00001000",
       "BTC",
       "0.40040000"},
      {"a sell's fee in the quote",
       Side::kSell,
       {{"41000", "0.01", "0.41", "USDT", 3, 0}},
       kBtcUsdt,
       "0",
       "0.01000000",
       "41000.00",
       "410.00000000",
       "0.41000000",
       "USDT",
       "0.41000000"},
      {"a fee in BNB while BNB/USDT streams",
       Side::kSell,
       {{"41000", "0.01", "0.001", "BNB", 4, 0}},
       kBtcUsdt,
       "300",
       "0.01000000",
       "41000.00",
       "410.00000000",
       "0.00100000",
       "BNB",
       "0.30000000"},
      {"a fee in BNB without its price",
       Side::kSell,
       {{"41000", "0.01", "0.001", "BNB", 5, 0}},
       kBtcUsdt,
       "0",
       "0.01000000",
       "41000.00",
       "410.00000000",
       "0.00100000",
       "BNB",
       ""},
      {"ten billion of an asset priced in millionths",
       Side::kBuy,
       {{"0.00000123", "10000000000", "10000000", "PEPE", 6, 0}},
       kCheap,
       "0",
       "10000000000.00",
       "0.00000123",
       "12300.00000000",
       "10000000.00",
       "PEPE",
       "12.30000000"},
      {"an average price on a tie rounds to the even step",
       Side::kSell,
       {{"100.00", "1", "0", "USDT", 7, 0}, {"100.01", "1", "0", "USDT", 8, 0}},
       kBtcUsdt,
       "0",
       "2.00000000",
       "100.00",
       "200.01000000",
       "0.00000000",
       "USDT",
       "0.00000000"},
      {"BNB ran out: the base fee joins the quote fee at its trade's price",
       Side::kSell,
       {{"30000", "0.01", "0.3", "USDT", 9, 0}, {"30010", "0.01", "0.00001", "BTC", 10, 0}},
       kBtcUsdt,
       "0",
       "0.02000000",
       "30005.00",
       "600.10000000",
       "0.60010000",
       "USDT",
       "0.60010000"},
      {"a trade without a fee",
       Side::kBuy,
       {{"98765.43", "0.00012345", "", "", 11, 0}},
       kBtcUsdt,
       "0",
       "0.00012345",
       "98765.43",
       "12.19259233",
       "0.00000000",
       "",
       "0.00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The base asset is told from the fee of the first trade: the one case that pays in PEPE
    // trades PEPE, the others BTC. A new case with another base needs a change here. A BNB price
    // of 0 stands for no price known.
    const auto made = row_of_trades(c.trades, c.side, c.trades[0].commission_asset == "PEPE" ? "PEPE" : "BTC", "USDT",
                                    c.places, 1797377400000, d(c.bnb_price));
    ASSERT_TRUE(made.ok()) << made.error().text;
    const LedgerRow& row = made.value();
    EXPECT_EQ(row.quantity.text(), c.quantity);
    EXPECT_EQ(row.price.text(), c.price);
    EXPECT_EQ(row.quote_amount.text(), c.quote_amount);
    EXPECT_EQ(row.fee.text(), c.fee);
    EXPECT_EQ(row.fee_asset, c.fee_asset);
    // An absent value is compared as an empty text, which keeps it apart from the "0.00000000" of
    // a trade that cost no fee.
    EXPECT_EQ(row.fee_in_quote ? row.fee_in_quote->text() : "", c.fee_in_quote);
  }
}

// Fills are stricter than old ledger lines: there a decimal past the eighth is rounded away, here
// it refuses the row, because exchange texts must be kept exactly. An exponent such as 1e-3 is
// refused too, although it names a plain number.
TEST(LedgerFill, ATradeTextThatIsNoExactDecimalRefusesTheRow) {
  const std::vector<TradeFill> cases[] = {
      {{"41000", "0.0x", "0.41", "USDT", 1, 0}},
      {{"", "0.01", "0.41", "USDT", 1, 0}},
      {{"41000", "0.01", "1e-3", "USDT", 1, 0}},
      {{"41000", "0.000000001", "0", "USDT", 1, 0}},  // a ninth decimal cannot be kept
  };
  for (const auto& trades : cases) {
    // The fees are all in USDT, so the BNB price passed here has no part in the outcome.
    const auto made = row_of_trades(trades, Side::kSell, "BTC", "USDT", kBtcUsdt, 1797377400000, Decimal());
    ASSERT_FALSE(made.ok()) << trades[0].qty << " " << trades[0].price;
    EXPECT_NE(made.error().text.find("is no exact decimal"), std::string::npos) << made.error().text;
  }
}

// A sell gains quote: 0.01 x (41000 - 40000) is 10, and 1000 / 40000 is 2.5 percent. A buy gains
// base: 1 - 1900 / 2000 is 0.05, while its percentage is taken on the price paid, 100 / 1900 or
// 5.2632. A reference of 0 means there is none and gives zero profit without an error.
TEST(LedgerFill, ProfitIsMeasuredAgainstTheLastOppositePriceAndRoundedOnce) {
  struct Case {
    Side side;
    const char *quantity, *price, *reference;
    AmountPlaces places;
    const char *profit, *profit_pct;
  };
  constexpr AmountPlaces kCheap{2, 8, 8, 2, 8};
  const Case cases[] = {
      {Side::kSell, "0.01", "41000", "40000", kBtcUsdt, "10.00000000", "2.5000"},    // quote gained
      {Side::kSell, "0.01", "39000", "40000", kBtcUsdt, "-10.00000000", "-2.5000"},  // a loss
      {Side::kBuy, "1", "1900", "2000", kBtcUsdt, "0.05000000", "5.2632"},           // base gained: 1 - 1900/2000
      {Side::kBuy, "1", "1900", "0", kBtcUsdt, "0.00000000", "0.0000"},              // no earlier sell
      {Side::kBuy, "10000000000", "0.00000123", "0.00000125", kCheap, "160000000.00", "1.6260"},
      {Side::kSell, "0.00012345", "98765.43", "98000", kBtcUsdt, "0.09449233", "0.7811"},
      // A reference far off the price on a huge quantity: a loss past the range is no
      // figure at all.
      {Side::kBuy, "10000000000", "0.00009999", "0.00000001", kCheap, "0.00", "0.0000"},
  };
  for (const Case& c : cases) {
    // Side, quantity and price are the only parts of the row given; the remaining fields keep
    // their defaults, and the result must not depend on them.
    LedgerRow row;
    row.side = c.side;
    row.quantity = d(c.quantity);
    row.price = d(c.price);
    const Status set = set_profit(row, d(c.reference), c.places);
    // The text "0.00" marks the failing case: the cheap asset has two places, so its zero looks
    // different from the "0.00000000" of a buy without a reference, which succeeds. A new case
    // with a true zero profit at two places would break this test.
    EXPECT_EQ(set.ok(), std::string(c.profit) != "0.00") << c.price << " against " << c.reference;
    EXPECT_EQ(row.profit.text(), c.profit) << c.price << " against " << c.reference;
    EXPECT_EQ(row.profit_pct.text(), c.profit_pct) << c.price << " against " << c.reference;
  }
}

// Every test gets a temporary folder of its own, removed afterwards with all that is in it. The
// ledger's folder lies one level below and is not created here, so tests can let the ledger make
// it, fill it beforehand or block it.
class LedgerFileTest : public ::testing::Test {
 protected:
  // The temporary folder is made in a member initializer, where a fatal assertion cannot be used;
  // checking here stops the test body from running with an empty path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string folder() const { return (dir_ / "ledger").string(); }
  std::string year_file() const { return folder() + "/2026.csv"; }

  const std::filesystem::path dir_ = test_files::make_temp_dir("quolva-ledger");
};

TEST_F(LedgerFileTest, ARowIsWrittenOnceUnderOneHeaderAndKnownAfterARestart) {
  Ledger ledger(folder(), false);
  EXPECT_TRUE(ledger.load().empty());
  ASSERT_TRUE(ledger.append(sample_row("a")).ok());
  // A repeated id is a success that writes nothing, so a caller may hand in the same fill again
  // after doubt about the first attempt.
  ASSERT_TRUE(ledger.append(sample_row("a")).ok());  // the same fill again: no second row
  LedgerRow buy = sample_row("b");
  buy.side = Side::kBuy;
  buy.price = d("40000.00");
  ASSERT_TRUE(ledger.append(buy).ok());
  // The year of the row's time picks the file, so this row opens a second file with a header of
  // its own.
  LedgerRow next_year = sample_row("c", 1798761600000);  // 2027-01-01T00:00Z
  ASSERT_TRUE(ledger.append(next_year).ok());
  // Four appends succeeded but one was a repeat, so three rows count.
  EXPECT_EQ(ledger.rows_written(), 3);

  EXPECT_EQ(test_files::read_all(year_file()), std::string(kLedgerHeader) + line_of(sample_row("a")) + line_of(buy));
  EXPECT_EQ(test_files::read_all(folder() + "/2027.csv"), std::string(kLedgerHeader) + line_of(next_year));

  // A second ledger on the same folder stands for the restart: what it knows can only come from
  // the files.
  Ledger again(folder(), false);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(again.contains("a"));
  EXPECT_TRUE(again.contains("c"));
  EXPECT_FALSE(again.contains("d"));
  EXPECT_EQ(again.last_price("BTC/USDT", Side::kBuy).text(), "40000.00");
  EXPECT_EQ(again.last_price("BTC/USDT", Side::kSell).text(), "41000.50");
  EXPECT_EQ(again.rows_written(), 0);  // rows written by this process only
  // The pair is asked for without its slash, although the rows hold BTC/USDT. The limit of 20
  // exceeds the three rows, and the newest, from the 2027 file, comes first.
  const auto newest = again.last_rows(20, "BTCUSDT");
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest.front().client_order_id, "c");
}

TEST_F(LedgerFileTest, ATornLastLineIsSetAsideAndTheFileEndsOnAWholeRow) {
  std::filesystem::create_directories(folder());
  const std::string whole = std::string(kLedgerHeader) + line_of(sample_row("a"));
  // Forty characters end just after the first digit of the quantity, as a write cut short would
  // leave it, with no line end.
  const std::string torn = line_of(sample_row("b")).substr(0, 40);
  test_files::write_all(year_file(), whole + torn);

  Ledger ledger(folder(), false);
  const auto problems = ledger.load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("2026.csv line 3 is torn"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("2026.csv.damaged"), std::string::npos) << problems[0];
  // The fragment is kept beside the ledger for a person to look at, with a line feed added so that
  // several would not run together.
  EXPECT_EQ(test_files::read_all(year_file() + ".damaged"), torn + "\n");
  // The file is cut back to its last whole row; with the fragment left in place, the next append
  // would continue on the same line and spoil its own row.
  EXPECT_EQ(test_files::read_all(year_file()), whole);
  // The torn row's id must stay unknown, or the append below would be taken for a repeat and the
  // fill would be lost.
  EXPECT_FALSE(ledger.contains("b"));

  // The row is written again whole, on a line of its own.
  ASSERT_TRUE(ledger.append(sample_row("b")).ok());
  Ledger again(folder(), false);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(again.contains("b"));
}

TEST_F(LedgerFileTest, ALineThatDoesNotParseIsSkippedWithItsFileAndLineNamed) {
  std::filesystem::create_directories(folder());
  test_files::write_all(year_file(), std::string(kLedgerHeader) + "garbage,1,2\r\n" + line_of(sample_row("a")));
  Ledger ledger(folder(), false);
  const auto problems = ledger.load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(year_file() + " line 2 does not parse"), std::string::npos) << problems[0];
  EXPECT_TRUE(ledger.contains("a"));
}

TEST_F(LedgerFileTest, AFolderThatCannotBeWrittenFailsTheRowAndCountsNothing) {
  // A plain file at the folder's path blocks the ledger even when the tests run as root, which
  // permission bits would not do.
  test_files::write_all(dir_ / "ledger", "a file where the folder should be");
  Ledger ledger(folder(), false);
  EXPECT_TRUE(ledger.load().empty());
  const Status written = ledger.append(sample_row("a"));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().text.find("ledger"), std::string::npos) << written.error().text;
  // An id may become known only after its row is on disk; otherwise a retry would be taken for a
  // repeat and never written.
  EXPECT_FALSE(ledger.contains("a"));
  EXPECT_EQ(ledger.rows_written(), 0);
}

TEST_F(LedgerFileTest, ARowThatWouldNotReadBackIsNotWrittenAndNotCounted) {
  Ledger ledger(folder(), false);
  LedgerRow far = sample_row("far", 253402300800000);  // the year 10000
  const Status written = ledger.append(far);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().text.find("cannot be written"), std::string::npos) << written.error().text;
  EXPECT_FALSE(ledger.contains("far"));
  EXPECT_EQ(ledger.rows_written(), 0);
  // The refusal comes before the file is opened, so not even an empty file for the year 10000 is
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/10000.csv"));
}

TEST_F(LedgerFileTest, ExportTakesTheSpanAndPairAsked) {
  Ledger ledger(folder(), false);
  LedgerRow eth = sample_row("e", 1797377400000);
  // Same time as the row expected in the export, so only the pair can keep this one out, just as
  // only the time keeps out the early and late rows.
  eth.pair = "ETH/USDT";
  for (const LedgerRow& row : {sample_row("early", 1797300000000), sample_row("inside", 1797377400000), eth,
                               sample_row("late", 1797500000000)})
    ASSERT_TRUE(ledger.append(row).ok());
  auto csv = ledger.export_csv(1797370000000, 1797400000000, "BTCUSDT", LedgerFormat::kQuolva);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(csv.value(), std::string(kLedgerHeader) + line_of(sample_row("inside", 1797377400000)));
}

// An export in the ledger's own form hands on each line as it stands in the file, so
// a row of an older version keeps its texts; the tax tools' forms are made from the
// rows read.
TEST_F(LedgerFileTest, ExportsGiveTheFilesLinesOrATaxToolsForm) {
  std::filesystem::create_directories(folder());
  // Fourteen fields with short texts such as 0.01 and 410: if the export rebuilt this line from
  // the parsed row, changes of form would show up here.
  const std::string old_line =
      "2026-12-15T23:30:00.000Z,BTC/USDT,BUY,0.01,41000,410,0.00001,BTC,5000000001,qv-old,0,0,live,0.41";
  test_files::write_all(year_file(), std::string(kLedgerHeader) + old_line + "\n");  // a bare line feed
  Ledger ledger(folder(), false);
  EXPECT_TRUE(ledger.load().empty());
  ASSERT_TRUE(ledger.append(sample_row("qv-new", 1797377400123)).ok());

  struct Case {
    LedgerFormat format;
    std::string expected;
  };
  // The old row keeps its short texts in all three forms, while the new row shows padded ones. In
  // the trades form the buy receives 0.01 - 0.00001 = 0.00999 BTC. The tax tools' dates drop the
  // milliseconds.
  const Case cases[] = {
      // A row written before the "origin" column gets it: the side decision's.
      {LedgerFormat::kQuolva, std::string(kLedgerHeader) + old_line + ",auto\r\n" + line_of(sample_row("qv-new"))},
      {LedgerFormat::kUniversal,
       "Date,Sent Amount,Sent Currency,Received Amount,Received Currency,Fee Amount,Fee Currency,Label,Description\r\n"
       "2026-12-15 23:30:00,410,USDT,0.01,BTC,0.00001,BTC,,\"Binance order 5000000001, client order qv-old\"\r\n"
       "2026-12-15 23:30:00,0.01000000,BTC,410.00500000,USDT,0.00041000,BNB,,"
       "\"Binance order 5000000001, client order qv-new\"\r\n"},
      {LedgerFormat::kTrades,
       "Type,Buy Amount,Buy Currency,Sell Amount,Sell Currency,Fee,Fee Currency,Exchange,Trade-ID,Date\r\n"
       // The buy's fee came off the bitcoin bought; the BNB fee off neither.
       "Trade,0.00999,BTC,410,USDT,0.00001,BTC,Binance,qv-old,2026-12-15 23:30:00\r\n"
       "Trade,410.00500000,USDT,0.01000000,BTC,0.00041000,BNB,Binance,qv-new,2026-12-15 23:30:00\r\n"},
  };
  for (const Case& c : cases) {
    // An empty pair asks for all pairs, and the span covers both rows.
    auto csv = ledger.export_csv(1797300000000, 1797400000000, "", c.format);
    ASSERT_TRUE(csv.ok());
    EXPECT_EQ(csv.value(), c.expected) << ledger_format_name(c.format);
  }
}

TEST(LedgerExport, TradesFormTakesAFeeInTheSoldAssetOnTopAndNamesPaperTrading) {
  LedgerRow sell = sample_row("qv-s");
  sell.fee = d("0.41000000");
  sell.fee_asset = "USDT";  // taken off the quote received
  LedgerRow paid_apart = sample_row("qv-b");
  paid_apart.side = Side::kBuy;
  paid_apart.fee = d("0.41000000");
  paid_apart.fee_asset = "USDT";  // paid on top of the quote spent
  paid_apart.paper = true;
  LedgerRow no_fee = sample_row("qv-n");
  // The fee asset stays BNB, yet the export must leave both fee columns blank when the amount is
  // zero.
  no_fee.fee = d("0");
  EXPECT_EQ(tax_tool_line(sell, LedgerFormat::kTrades),
            "Trade,409.59500000,USDT,0.01000000,BTC,0.41000000,USDT,Binance,qv-s,2026-12-15 23:30:00\r\n");
  EXPECT_EQ(tax_tool_line(paid_apart, LedgerFormat::kTrades),
            "Trade,0.01000000,BTC,410.41500000,USDT,0.41000000,USDT,Binance (paper trading),qv-b,"
            "2026-12-15 23:30:00\r\n");
  EXPECT_EQ(
      tax_tool_line(no_fee, LedgerFormat::kUniversal),
      "2026-12-15 23:30:00,0.01000000,BTC,410.00500000,USDT,,,,\"Binance order 5000000001, client order qv-n\"\r\n");
  // The universal form keeps the amount as traded, 410.005, and states the fee only in its own
  // columns, so the fee is not counted twice.
  EXPECT_EQ(tax_tool_line(paid_apart, LedgerFormat::kUniversal),
            "2026-12-15 23:30:00,410.00500000,USDT,0.01000000,BTC,0.41000000,USDT,,"
            "\"Binance order 5000000001, client order qv-b, paper trading\"\r\n");
}

// An outside CSV reader checks the quoting and the header names, which the ledger's own reader
// could get wrong in the same way as the writer.
TEST_F(LedgerFileTest, PythonsCsvModuleReadsTheFileBack) {
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Ledger ledger(folder(), false);
  ASSERT_TRUE(ledger.append(sample_row("plain")).ok());
  ASSERT_TRUE(ledger.append(sample_row("with,comma \"and quote\"")).ok());
  const std::string out = (dir_ / "read.txt").string();
  // DictReader takes its keys from the file's header, so renaming one of these three columns fails
  // the script. Opening with newline='' leaves the line ends to the csv module.
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.DictReader(open(sys.argv[1],newline='')))\n"
      "open(sys.argv[2],'w').write('|'.join(r['client_order_id']+'/'+r['fee_asset']+'/'+r['mode'] for r in rows))\n";
  test_files::write_all(dir_ / "read.py", script);
  ASSERT_EQ(std::system(("python3 " + (dir_ / "read.py").string() + " " + year_file() + " " + out).c_str()), 0);
  EXPECT_EQ(test_files::read_all(out), "plain/BNB/live|with,comma \"and quote\"/BNB/live");
}

}  // namespace
}  // namespace quolva
