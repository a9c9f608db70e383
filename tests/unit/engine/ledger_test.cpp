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
#include <string>

#include "../test_files.h"

namespace quolva {
namespace {

using exchange::Side;
using exchange::TradeFill;

LedgerRow sample_row(const std::string& id = "qv-1", int64_t time_ms = 1797377400123) {
  LedgerRow r;
  r.time_ms = time_ms;
  r.pair = "BTC/USDT";
  r.side = Side::kSell;
  r.quantity = 0.01;
  r.price = 41000.5;
  r.quote_amount = 410.005;
  r.fee = 0.00041;
  r.fee_asset = "BNB";
  r.order_id = 5'000'000'001;
  r.client_order_id = id;
  r.profit = 10.005;
  r.profit_pct = 2.50125;
  r.fee_in_quote = 0.123;
  return r;
}

TEST(LedgerLine, RowsReadBackAsWritten) {
  LedgerRow quoted = sample_row("id,with \"quotes\"");
  LedgerRow no_fee_value = sample_row();
  no_fee_value.fee_in_quote.reset();
  no_fee_value.paper = true;
  LedgerRow buy = sample_row();
  buy.side = Side::kBuy;
  buy.profit = -0.0002;
  buy.profit_pct = -1.5;
  buy.time_ms = 0;
  buy.manual = true;  // a Buy NOW
  for (const LedgerRow& row : {sample_row(), quoted, no_fee_value, buy}) {
    const std::string line = ledger_line(row);
    ASSERT_TRUE(line.ends_with("\r\n")) << line;
    const auto back = parse_ledger_line(line.substr(0, line.size() - 2));
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, row) << line;
  }
  EXPECT_EQ(ledger_line(sample_row()),
            "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,"
            "live,0.123,auto\r\n");
  EXPECT_TRUE(ledger_line(buy).ends_with(",manual\r\n")) << ledger_line(buy);
}

TEST(LedgerLine, LinesThatAreNoWholeRowAreRefused) {
  // A row written before the "origin" column: an order of the side decision.
  const std::string good = "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,"
                           "10.005,2.50125,live,0.123";
  ASSERT_TRUE(parse_ledger_line(good).has_value());
  EXPECT_FALSE(parse_ledger_line(good)->manual);
  ASSERT_TRUE(parse_ledger_line(good + ",manual").has_value());
  EXPECT_TRUE(parse_ledger_line(good + ",manual")->manual);
  EXPECT_FALSE(parse_ledger_line(good + ",robot").has_value());
  EXPECT_FALSE(parse_ledger_line(good + ",auto,").has_value());
  const char* bad[] = {
      "",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live",
      "2026-12-15 23:30:00.123,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTCUSDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,HOLD,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.0x,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,,10.005,2.50125,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,\"qv-1,10.005,2.5,live,",
      "2026-12-15T23:30:00.123Z,BTC/USDT,SELL,0.01,41000.5,410.005,0.00041,BNB,5000000001,qv-1,10.005,2.50125,test,",
      "2026-12-15T23:30:00.1",  // torn
  };
  for (const char* line : bad) EXPECT_FALSE(parse_ledger_line(line).has_value()) << line;
}

TEST(LedgerFill, TradesMakeOneRowWithTheirFeeValuedInTheQuote) {
  struct Case {
    const char* what;
    Side side;
    std::vector<TradeFill> trades;
    double bnb_price;
    double quantity, price, fee;
    const char* fee_asset;
    std::optional<double> fee_quote;
  };
  const Case cases[] = {
      {"a buy's fee in the base", Side::kBuy,
       {{"40000", "0.006", "0.000006", "BTC", 1, 0}, {"40100", "0.004", "0.000004", "BTC", 2, 0}}, 0, 0.01, 40040,
       0.00001, "BTC", 0.4004},
      {"a sell's fee in the quote", Side::kSell, {{"41000", "0.01", "0.41", "USDT", 3, 0}}, 0, 0.01, 41000, 0.41,
       "USDT", 0.41},
      {"a fee in BNB while BNB/USDT streams", Side::kSell, {{"41000", "0.01", "0.001", "BNB", 4, 0}}, 300, 0.01, 41000,
       0.001, "BNB", 0.3},
      {"a fee in BNB without its price", Side::kSell, {{"41000", "0.01", "0.001", "BNB", 5, 0}}, 0, 0.01, 41000,
       0.001, "BNB", std::nullopt},
  };
  for (const Case& c : cases) {
    const LedgerRow row = row_of_trades(c.trades, c.side, "BTC", "USDT", 1797377400000);
    EXPECT_EQ(row.pair, "BTC/USDT") << c.what;
    EXPECT_NEAR(row.quantity, c.quantity, 1e-12) << c.what;
    EXPECT_NEAR(row.price, c.price, 1e-9) << c.what;
    EXPECT_NEAR(row.quote_amount, c.quantity * c.price, 1e-9) << c.what;
    EXPECT_NEAR(row.fee, c.fee, 1e-12) << c.what;
    EXPECT_EQ(row.fee_asset, c.fee_asset) << c.what;
    const auto valued = fee_in_quote(row, c.bnb_price);
    ASSERT_EQ(valued.has_value(), c.fee_quote.has_value()) << c.what;
    if (valued) {
      EXPECT_NEAR(*valued, *c.fee_quote, 1e-9) << c.what;
    }
  }
}

TEST(LedgerFill, ProfitIsMeasuredAgainstTheLastOppositePrice) {
  struct Case {
    Side side;
    double quantity, price, reference, profit, profit_pct;
  };
  const Case cases[] = {
      {Side::kSell, 0.01, 41000, 40000, 10, 2.5},       // quote gained
      {Side::kSell, 0.01, 39000, 40000, -10, -2.5},     // a loss
      {Side::kBuy, 1, 1900, 2000, 0.05, 5.2631578947},  // base gained: 1 - 1900/2000
      {Side::kBuy, 1, 1900, 0, 0, 0},                   // no earlier sell
  };
  for (const Case& c : cases) {
    LedgerRow row;
    row.side = c.side;
    row.quantity = c.quantity;
    row.price = c.price;
    set_profit(row, c.reference);
    EXPECT_NEAR(row.profit, c.profit, 1e-9) << c.price << " against " << c.reference;
    EXPECT_NEAR(row.profit_pct, c.profit_pct, 1e-9) << c.price << " against " << c.reference;
  }
}

class LedgerFileTest : public ::testing::Test {
 protected:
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
  ASSERT_TRUE(ledger.append(sample_row("a")).ok());  // the same fill again: no second row
  LedgerRow buy = sample_row("b");
  buy.side = Side::kBuy;
  buy.price = 40000;
  ASSERT_TRUE(ledger.append(buy).ok());
  LedgerRow next_year = sample_row("c", 1798761600000);  // 2027-01-01T00:00Z
  ASSERT_TRUE(ledger.append(next_year).ok());
  EXPECT_EQ(ledger.rows_written(), 3);

  EXPECT_EQ(test_files::read_all(year_file()),
            std::string(kLedgerHeader) + ledger_line(sample_row("a")) + ledger_line(buy));
  EXPECT_EQ(test_files::read_all(folder() + "/2027.csv"), std::string(kLedgerHeader) + ledger_line(next_year));

  Ledger again(folder(), false);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(again.contains("a"));
  EXPECT_TRUE(again.contains("c"));
  EXPECT_FALSE(again.contains("d"));
  EXPECT_EQ(again.last_price("BTC/USDT", Side::kBuy), 40000);
  EXPECT_EQ(again.last_price("BTC/USDT", Side::kSell), 41000.5);
  EXPECT_EQ(again.rows_written(), 0);  // rows written by this process only
  const auto newest = again.last_rows(20, "BTCUSDT");
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest.front().client_order_id, "c");
}

TEST_F(LedgerFileTest, ATornLastLineIsSetAsideAndTheFileEndsOnAWholeRow) {
  std::filesystem::create_directories(folder());
  const std::string whole = std::string(kLedgerHeader) + ledger_line(sample_row("a"));
  const std::string torn = ledger_line(sample_row("b")).substr(0, 40);
  test_files::write_all(year_file(), whole + torn);

  Ledger ledger(folder(), false);
  const auto problems = ledger.load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("2026.csv line 3 is torn"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("2026.csv.damaged"), std::string::npos) << problems[0];
  EXPECT_EQ(test_files::read_all(year_file() + ".damaged"), torn + "\n");
  EXPECT_EQ(test_files::read_all(year_file()), whole);
  EXPECT_FALSE(ledger.contains("b"));

  // The row is written again whole, on a line of its own.
  ASSERT_TRUE(ledger.append(sample_row("b")).ok());
  Ledger again(folder(), false);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(again.contains("b"));
}

TEST_F(LedgerFileTest, ALineThatDoesNotParseIsSkippedWithItsFileAndLineNamed) {
  std::filesystem::create_directories(folder());
  test_files::write_all(year_file(), std::string(kLedgerHeader) + "garbage,1,2\r\n" + ledger_line(sample_row("a")));
  Ledger ledger(folder(), false);
  const auto problems = ledger.load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(year_file() + " line 2 does not parse"), std::string::npos) << problems[0];
  EXPECT_TRUE(ledger.contains("a"));
}

TEST_F(LedgerFileTest, AFolderThatCannotBeWrittenFailsTheRowAndCountsNothing) {
  test_files::write_all(dir_ / "ledger", "a file where the folder should be");
  Ledger ledger(folder(), false);
  EXPECT_TRUE(ledger.load().empty());
  const Status written = ledger.append(sample_row("a"));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().text.find("ledger"), std::string::npos) << written.error().text;
  EXPECT_FALSE(ledger.contains("a"));
  EXPECT_EQ(ledger.rows_written(), 0);
}

TEST_F(LedgerFileTest, ExportTakesTheSpanAndPairAsked) {
  Ledger ledger(folder(), false);
  LedgerRow eth = sample_row("e", 1797377400000);
  eth.pair = "ETH/USDT";
  for (const LedgerRow& row : {sample_row("early", 1797300000000), sample_row("inside", 1797377400000), eth,
                               sample_row("late", 1797500000000)})
    ASSERT_TRUE(ledger.append(row).ok());
  auto csv = ledger.export_csv(1797370000000, 1797400000000, "BTCUSDT");
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(csv.value(), std::string(kLedgerHeader) + ledger_line(sample_row("inside", 1797377400000)));
}

TEST_F(LedgerFileTest, PythonsCsvModuleReadsTheFileBack) {
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Ledger ledger(folder(), false);
  ASSERT_TRUE(ledger.append(sample_row("plain")).ok());
  ASSERT_TRUE(ledger.append(sample_row("with,comma \"and quote\"")).ok());
  const std::string out = (dir_ / "read.txt").string();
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
