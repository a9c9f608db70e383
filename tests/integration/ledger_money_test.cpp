// Money from fill to page, against hand-worked figures: four fills (a fee in the base,
// one in the quote, two in BNB, with and without BNB's price; prices from 0.00000123
// to 98765.43; ten billion units of a cheap asset) are made into ledger rows as the
// trader makes them, then the daemon reads that ledger and serves it. The ledger's
// file, "getpnl" and the three forms of "getledger" must match the expected texts
// byte for byte: every amount exact, with its asset's places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "daemon_process.h"
#include "engine/ledger.h"
#include "sandbox_process.h"

namespace {

using quolva::Decimal;
using quolva::exchange::AmountPlaces;
using quolva::Side;
using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;

constexpr int64_t kMarch1_ms = 1740823200000;  // 2025-03-01T10:00Z
constexpr int64_t kDay_ms = 86400000;

struct Fill {
  const char* id;
  int64_t order_id;
  const char *base, *quote;
  AmountPlaces places;
  Side side;
  std::vector<quolva::exchange::TradeFill> trades;
  const char* bnb_price;  // BNB's price in the quote asset while streamed, else 0
  const char* reference;  // the pair's stored price, for a first fill
};

// BTC/USDT as the exchange states it (prices in cents), and a cheap asset traded in
// hundredths with prices in 1e-8.
constexpr AmountPlaces kBtc{8, 8, 2, 8, 8};
constexpr AmountPlaces kPepe{2, 8, 8, 2, 8};

const Fill kFills[] = {
    // Two trades, the fee in the bitcoin bought: 430.04 for 0.01, an average of 43004.
    {"qv-f1",
     1001,
     "BTC",
     "USDT",
     kBtc,
     Side::kBuy,
     {{"43000.00000000", "0.00600000", "0.00000600", "BTC", 1, 0},
      {"43010.00000000", "0.00400000", "0.00000400", "BTC", 2, 0}},
     "0",
     "43500"},
    // The fee in the quote; the profit against the buy above: 0.01 × (98765.43 − 43004).
    {"qv-f2",
     1002,
     "BTC",
     "USDT",
     kBtc,
     Side::kSell,
     {{"98765.43000000", "0.01000000", "0.98765430", "USDT", 3, 0}},
     "0",
     "0"},
    // Ten billion at 0.00000123, the fee in BNB at 600.5.
    {"qv-f3",
     1003,
     "PEPE",
     "USDT",
     kPepe,
     Side::kBuy,
     {{"0.00000123", "10000000000.00", "0.01500000", "BNB", 4, 0}},
     "600.5",
     "0.00000125"},
    // Sold at 0.0000013; BNB's price unknown: the fee stays apart.
    {"qv-f4",
     1004,
     "PEPE",
     "USDT",
     kPepe,
     Side::kSell,
     {{"0.00000130", "10000000000.00", "0.01600000", "BNB", 5, 0}},
     "0",
     "0"},
};

// The rows as the trader writes them: from the trades' texts, the profit against the
// ledger's last opposite row or else the pair's own price.
void write_fills(const std::string& folder) {
  quolva::Ledger ledger(folder, false);
  (void)ledger.load();
  for (size_t k = 0; k < std::size(kFills); ++k) {
    const Fill& f = kFills[k];
    auto row =
        quolva::row_of_trades(f.trades, f.side, f.base, f.quote, f.places,
                              kMarch1_ms + static_cast<int64_t>(k) * kDay_ms, Decimal::parse(f.bnb_price).value());
    ASSERT_TRUE(row.ok()) << row.error().text;
    quolva::LedgerRow r = std::move(row).value();
    r.order_id = f.order_id;
    r.client_order_id = f.id;
    const Decimal last = ledger.last_price(r.pair, f.side == Side::kBuy ? Side::kSell : Side::kBuy);
    ASSERT_TRUE(quolva::set_profit(r, last.sign() > 0 ? last : Decimal::parse(f.reference).value(), f.places).ok());
    ASSERT_TRUE(ledger.append(r).ok());
  }
}

const std::string kRows[] = {
    "2025-03-01T10:00:00.000Z,BTC/USDT,BUY,0.01000000,43004.00,430.04000000,0.00001000,BTC,1001,qv-f1,0.00011402,"
    "1.1534,live,0.43004000,auto\r\n",
    "2025-03-02T10:00:00.000Z,BTC/USDT,SELL,0.01000000,98765.43,987.65430000,0.98765430,USDT,1002,qv-f2,"
    "557.61430000,129.6657,live,0.98765430,auto\r\n",
    "2025-03-03T10:00:00.000Z,PEPE/USDT,BUY,10000000000.00,0.00000123,12300.00000000,0.01500000,BNB,1003,qv-f3,"
    "160000000.00,1.6260,live,9.00750000,auto\r\n",
    "2025-03-04T10:00:00.000Z,PEPE/USDT,SELL,10000000000.00,0.00000130,13000.00000000,0.01600000,BNB,1004,qv-f4,"
    "700.00000000,5.6911,live,,auto\r\n",
};

class LedgerMoneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fills(daemon_.dir() + "/ledger");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    auto settings = daemon_.sandbox_settings(sandbox_);
    settings["time_zone"] = "UTC";
    ASSERT_TRUE(daemon_.write_config(settings));
    ASSERT_TRUE(daemon_.write_exchange_cfg(
        R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,"sellvalue":0,)"
        R"("profit":1,"noise":0.5,"amountbuy":50,"amountsell":100}])"));
    ASSERT_TRUE(daemon_.start()) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready"))
        << daemon_.output(DaemonProcess::kStdout) << daemon_.output(DaemonProcess::kStderr);
    const HttpResult login = daemon_.log_in();
    ASSERT_EQ(login.status, 303) << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
  }

  HttpResult values(const std::string& query) const {
    return daemon_.request("GET", "/values?" + query, "", {{"Cookie", cookie_}});
  }

  ScenarioFile scenario_{R"({"tick_ms":3600000,"balances":{"BTC":"0.05","USDT":"1000","BNB":"1"}})"};
  SandboxProcess sandbox_{scenario_.path()};
  DaemonProcess daemon_;
  std::string cookie_;
};

TEST_F(LedgerMoneyTest, TheLedgerFileHoldsEveryFillExactlyWithItsAssetsPlaces) {
  std::string expected(quolva::kLedgerHeader);
  for (const std::string& row : kRows) expected += row;
  EXPECT_EQ(daemon_.read_file("ledger/2025.csv").value_or(""), expected);
}

TEST_F(LedgerMoneyTest, GetpnlGivesTheHandWorkedFiguresAsExactTexts) {
  const HttpResult reply = values("c=getpnl");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Every span but all time is empty: the fills are of 2025.
  const std::string nothing = R"({"profit":"0","fees":"0","fees_apart":{},"trades":0})";
  const std::string quiet = R"("today":)" + nothing + R"(,"last_7_days":)" + nothing + R"(,"last_30_days":)" + nothing +
                            R"(,"this_year":)" + nothing;
  std::string daily = R"("daily":[)";
  for (int k = 0; k < 30; ++k) daily += std::string(k ? "," : "") + R"("0")";
  daily += "]";
  const auto figures = [&](const std::string& pair, const std::string& all_time) {
    return R"({"pair":")" + pair + R"(","quote":"USDT",)" + quiet + R"(,"all_time":)" + all_time + "," + daily + "}";
  };
  // BTC/USDT: the buy's gain of 0.00011402 BTC at 43004 is 4.90331608, less its fee
  // of 0.43004; the sell's 557.6143 less 0.9876543. PEPE/USDT: 160,000,000 PEPE
  // at 0.00000123 is 196.8, less 9.0075; the sell's 700, its BNB fee apart.
  const std::string btc = R"({"profit":"561.09992178","fees":"1.41769430","fees_apart":{},"trades":2})";
  const std::string pepe =
      R"({"profit":"887.79250000","fees":"9.00750000","fees_apart":{"BNB":"0.01600000"},"trades":2})";
  const std::string total =
      R"({"profit":"1448.89242178","fees":"10.42519430","fees_apart":{"BNB":"0.01600000"},"trades":4})";
  const std::string last =
      R"([{"time":1741082400000,"pair":"PEPE/USDT","side":"SELL","quantity":"10000000000.00","price":"0.00000130",)"
      R"("quote_amount":"13000.00000000","fee":"0.01600000","fee_asset":"BNB","profit":"700.00000000",)"
      R"("profit_pct":"5.6911","mode":"live"},)"
      R"({"time":1740996000000,"pair":"PEPE/USDT","side":"BUY","quantity":"10000000000.00","price":"0.00000123",)"
      R"("quote_amount":"12300.00000000","fee":"0.01500000","fee_asset":"BNB","profit":"160000000.00",)"
      R"("profit_pct":"1.6260","mode":"live"},)"
      R"({"time":1740909600000,"pair":"BTC/USDT","side":"SELL","quantity":"0.01000000","price":"98765.43",)"
      R"("quote_amount":"987.65430000","fee":"0.98765430","fee_asset":"USDT","profit":"557.61430000",)"
      R"("profit_pct":"129.6657","mode":"live"},)"
      R"({"time":1740823200000,"pair":"BTC/USDT","side":"BUY","quantity":"0.01000000","price":"43004.00",)"
      R"("quote_amount":"430.04000000","fee":"0.00001000","fee_asset":"BTC","profit":"0.00011402",)"
      R"("profit_pct":"1.1534","mode":"live"}])";
  const size_t today_at = reply.body.find(R"("today":")");
  ASSERT_NE(today_at, std::string::npos) << reply.body;
  const std::string today = reply.body.substr(today_at + 9, 10);  // the daemon's own date
  const std::string expected = R"({"time_zone":"UTC","today":")" + today + R"(","mode":"live","pairs":[)" +
                               figures("BTC/USDT", btc) + "," + figures("PEPE/USDT", pepe) + R"(],"totals":[)" +
                               R"({"pair":"","quote":"USDT",)" + quiet + R"(,"all_time":)" + total + "," + daily +
                               R"(}],"last":)" + last + "}";
  EXPECT_EQ(reply.body, expected);
}

TEST_F(LedgerMoneyTest, EachExportFormGivesTheExpectedTextsByteForByte) {
  struct Case {
    const char* query;
    const char* file_name;
    std::string body;
  };
  const Case cases[] = {
      {"", "quolva-trades-2025-03-01-2025-03-04.csv",
       std::string(quolva::kLedgerHeader) + kRows[0] + kRows[1] + kRows[2] + kRows[3]},
      {"&format=quolva&pair=PEPEUSDT", "quolva-trades-2025-03-01-2025-03-04.csv",
       std::string(quolva::kLedgerHeader) + kRows[2] + kRows[3]},
      {"&format=universal", "quolva-tax-universal-2025-03-01-2025-03-04.csv",
       "Date,Sent Amount,Sent Currency,Received Amount,Received Currency,Fee Amount,Fee Currency,Label,Description\r\n"
       "2025-03-01 10:00:00,430.04000000,USDT,0.01000000,BTC,0.00001000,BTC,,\"Binance order 1001, client order "
       "qv-f1\"\r\n"
       "2025-03-02 10:00:00,0.01000000,BTC,987.65430000,USDT,0.98765430,USDT,,\"Binance order 1002, client order "
       "qv-f2\"\r\n"
       "2025-03-03 10:00:00,12300.00000000,USDT,10000000000.00,PEPE,0.01500000,BNB,,\"Binance order 1003, client order "
       "qv-f3\"\r\n"
       "2025-03-04 10:00:00,10000000000.00,PEPE,13000.00000000,USDT,0.01600000,BNB,,\"Binance order 1004, client order "
       "qv-f4\"\r\n"},
      // What reached and left the account: the fee in the asset bought is taken off it.
      {"&format=trades", "quolva-tax-trades-2025-03-01-2025-03-04.csv",
       "Type,Buy Amount,Buy Currency,Sell Amount,Sell Currency,Fee,Fee Currency,Exchange,Trade-ID,Date\r\n"
       "Trade,0.00999000,BTC,430.04000000,USDT,0.00001000,BTC,Binance,qv-f1,2025-03-01 10:00:00\r\n"
       "Trade,986.66664570,USDT,0.01000000,BTC,0.98765430,USDT,Binance,qv-f2,2025-03-02 10:00:00\r\n"
       "Trade,10000000000.00,PEPE,12300.00000000,USDT,0.01500000,BNB,Binance,qv-f3,2025-03-03 10:00:00\r\n"
       "Trade,13000.00000000,USDT,10000000000.00,PEPE,0.01600000,BNB,Binance,qv-f4,2025-03-04 10:00:00\r\n"},
  };
  for (const Case& c : cases) {
    const HttpResult reply = values(std::string("c=getledger&from=2025-03-01&to=2025-03-04") + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << " " << reply.body;
    EXPECT_EQ(reply.headers.at("content-disposition"), std::string("attachment; filename=") + c.file_name) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  EXPECT_EQ(values("c=getledger&from=2025-03-01&to=2025-03-04&format=Koinly").status, 400);
}

}  // namespace
