// Parity over recordings made here line by line: the causes a difference is given,
// the span compared, the ledger's fills the recording lacks, and a recording with no
// trading in it.
#include "app/parity.h"

#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "engine/record_lines.h"
#include "engine/record_payloads.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// Midnight UTC of 2024-12-15 in milliseconds. The recording's file name and every record's time
// come from it, so the ledger row stamped 2024-12-15T00:00:02 falls two seconds into the
// recording.
constexpr int64_t kStart_ms = 1734220800000;

// The bids in these recordings, 100.1 and 100.2, are at most 0.2 % above last_buy_price, short of
// the 1 % in min_profit_pct. A sell the daemon is said to have sent there has no counterpart in
// the replay, which is what the difference tests build on.
PairConfig btc_row() {
  PairConfig r;
  r.base_asset = "BTC";
  r.quote_asset = "USDT";
  r.side = "sell";
  r.last_buy_price = 100;
  r.min_profit_pct = 1;
  r.noise_pct = 0.5f;
  r.buy_share_pct = 50;
  r.sell_share_pct = 100;
  return r;
}

// An order of 0.5 at about 100 is worth 50, above minNotional, and is a whole number of steps, so
// these filters are no obstacle to it.
exchange::SymbolInfo btc_info() {
  return {"BTCUSDT", "TRADING", "BTC", "USDT",
          {{"LOT_SIZE", {{"minQty", "0.00001000"}, {"maxQty", "9000"}, {"stepSize", "0.00001000"}}},
           {"NOTIONAL", {{"minNotional", "5"}}}}};
}

// A recording written line by line: each record gets the next sequence number unless
// told to skip some.
class Lines {
 public:
  Lines& start() { return other(RecordKind::kStart, start_json({"test", false, "ledger"})); }
  // Writes two records: the pass with the pair and the exchange's rules, then the account outcome
  // with the balances. Leaving this out gives a start without pair states, which the restart case
  // needs.
  Lines& pass() {
    other(RecordKind::kPass, pass_json({{btc_row()}, exchange::ExchangeInfo{{btc_info()}}}));
    Outcome account = outcome_of(CallKind::kAccount);
    account.reply = account_reply_json({{{"BTC", "0.5", "0"}, {"USDT", "1000", "0"}, {"BNB", "1", "0"}}});
    return other(RecordKind::kOutcome, outcome_json(account));
  }
  Lines& depth(const char* bid, const char* ask) {
    // Taken before seq_ moves on, so that order() can name this event. After start() and pass()
    // have used 1 to 3, the depth event is 4 and an order following it is record 5.
    last_depth_ = seq_;
    // Depth events move the clock by a second, other records by 10 ms. Tests that place a fill or
    // a span between events depend on these steps.
    text_ += writer_.depth(seq_++, time_ms_ += 1000, "BTCUSDT", bid, ask);
    return *this;
  }
  Lines& other(RecordKind kind, const std::string& json) {
    text_ += RecordLineWriter::other(seq_++, time_ms_ += 10, kind, json);
    return *this;
  }
  // The daemon's order at the last depth event, and what the exchange said to it.
  Lines& order(Side side, std::optional<Error> error = std::nullopt) {
    Outcome o = outcome_of(CallKind::kOrder);
    o.event = last_depth_;
    o.symbol = "BTCUSDT";
    o.side = side;
    o.quantity = "0.5";
    // seq_ is still the number this outcome is about to get, so the id ends in its own record
    // number, such as qv-live-5, and is unique within the recording.
    o.client_order_id = "qv-live-" + std::to_string(seq_);
    o.error = std::move(error);
    // A refused order has an error and no reply; an accepted one has a FILLED reply, with an order
    // id too large for 32 bits.
    if (!o.error) {
      exchange::OrderReply reply;
      reply.order_id = 5000000000 + seq_;
      reply.status = "FILLED";
      o.reply = order_reply_json(reply);
    }
    return other(RecordKind::kOutcome, outcome_json(o));
  }
  Lines& manual(Side side) { return other(RecordKind::kManual, manual_json({0, "BTCUSDT", false, side})); }
  int64_t last_depth() const { return last_depth_; }
  int64_t time_ms() const { return time_ms_; }

  std::string write(const fs::path& dir) const {
    const std::string path = (dir / record_file_name(kStart_ms)).string();
    gzFile file = gzopen(path.c_str(), "wb");
    // The header has to come before the records. It is put in front only here, so text_ holds
    // records alone.
    const std::string all = RecordLineWriter().header() + text_;
    gzwrite(file, all.data(), static_cast<unsigned>(all.size()));
    // Closing flushes the compressed data and writes the gzip trailer, so the path is returned
    // only after it.
    gzclose(file);
    return path;
  }

 private:
  RecordLineWriter writer_;
  std::string text_;
  int64_t seq_ = 1;
  int64_t time_ms_ = kStart_ms;
  int64_t last_depth_ = 0;
};

class Parity : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::make_temp_dir("quolva-parity"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces inputs.files with the recording just written and keeps the other inputs, such as
  // from_ms and working_dir. A failed run is reported as a test failure and yields an empty
  // report, so that value() is not called on an error.
  ParityReport run(const Lines& lines, ParityInputs inputs = {}) {
    inputs.files = {lines.write(dir_)};
    auto report = run_parity(inputs);
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().text);
    return report.ok() ? report.value() : ParityReport{};
  }

  fs::path dir_;
};

TEST_F(Parity, EachDifferenceIsGivenTheCauseTheRecordingShows) {
  struct Case {
    const char* name;
    std::function<void(Lines&)> make;  // after a start
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a refusal",
       [](Lines& l) {
         l.pass().depth("100.1", "100.2").order(Side::kSell,
                                                Error{"<APIError> code=-2010, msg=Account has insufficient balance",
                                                      -2010, 400});
       },
       "a refusal: <APIError> code=-2010, msg=Account has insufficient balance"},
      {"a restart without its state",
       [](Lines& l) { l.depth("100.1", "100.2").order(Side::kSell); },
       "a restart without its state: the recording holds no pair states for it"},
      // The replay's pair is paused and refuses the Buy NOW; the daemon's went out.
      {"a manual order",
       [](Lines& l) {
         l.pass().other(RecordKind::kPause, pause_json({0, "BTCUSDT", true, Side::kBuy}));
         l.manual(Side::kBuy).depth("100.1", "100.2").order(Side::kBuy);
       },
       "a manual order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    lines.start();
    c.make(lines);
    const ParityReport report = run(lines);
    // An ASSERT, as the next line reads the first element.
    ASSERT_EQ(report.differences.size(), 1u) << parity_text(report);
    const ParityDifference& d = report.differences[0];
    EXPECT_TRUE(d.live);
    EXPECT_EQ(d.order.event, lines.last_depth());
    EXPECT_EQ(d.cause, c.cause) << parity_text(report);
    EXPECT_EQ(report.matched, 0);
    EXPECT_EQ(report.ratio(), 0.0);
    EXPECT_NE(parity_text(report).find("Parity 0 %: 0 of 1 orders the same"), std::string::npos)
        << parity_text(report);
    // Nine characters are enough to tell the causes apart: "a refusal", "a restart" and "a manual
    // ".
    EXPECT_NE(parity_json(report).find("\"cause\":\"" + c.cause.substr(0, 9)), std::string::npos);
  }
}

TEST_F(Parity, OnlyTheOrdersOfTheSpanCount) {
  Lines lines;
  lines.start().pass().depth("100.1", "100.2").order(Side::kSell, Error{"refused", -2010, 400});
  const int64_t first_ms = lines.time_ms();
  for (int i = 0; i < 5; ++i) lines.depth("100.1", "100.2");
  ParityInputs after_it;
  // The span opens 1 ms after the refused order's record, so that order and its depth event are
  // outside it. The five later depth events remain, which gives 5 events and a total of 0.
  after_it.from_ms = first_ms + 1;
  const ParityReport report = run(lines, after_it);
  EXPECT_TRUE(report.differences.empty()) << parity_text(report);
  EXPECT_EQ(report.ratio(), 1.0) << "no order at all is full parity";
  EXPECT_EQ(report.events, 5);
  EXPECT_NE(parity_json(report).find(R"("ratio":1,"matched":0,"total":0,"events":5)"), std::string::npos)
      << parity_json(report);
}

TEST_F(Parity, AFillTheLedgerHoldsAndTheRecordingDoesNotIsADifference) {
  Lines lines;
  lines.start().pass();
  for (int i = 0; i < 5; ++i) lines.depth("100.1", "100.2");
  fs::create_directories(dir_ / "ledger");
  // The fill's time lies between the first depth event, at 1.03 s, and the second, at 2.03 s, so
  // it is inside the recorded span although no order outcome was written for it. The last column,
  // origin, is what makes the difference's order a manual one.
  test_files::write_all(dir_ / "ledger/2024.csv",
                        "time,pair,side,quantity,price,quote_amount,fee,fee_asset,order_id,client_order_id,profit,"
                        "profit_pct,mode,fee_in_quote,origin\r\n"
                        "2024-12-15T00:00:02.000Z,BTC/USDT,SELL,0.5,100.1,50.05,0.05,USDT,7,qv-lost,0.05,0.1,live,"
                        "0.05,manual\r\n");
  ParityInputs inputs;
  inputs.working_dir = dir_.string();
  const ParityReport report = run(lines, inputs);
  ASSERT_EQ(report.differences.size(), 1u) << parity_text(report);
  EXPECT_EQ(report.differences[0].cause,
            "a gap in the recording: the ledger holds this fill (order qv-lost), the recording does not");
  EXPECT_TRUE(report.differences[0].order.manual);
  EXPECT_EQ(report.differences[0].order.side, Side::kSell);
}

TEST_F(Parity, ARecordingOfPricesAloneHasNoDecisionsToCompare) {
  Lines lines;
  lines.depth("100.1", "100.2").depth("100.2", "100.3");
  ParityInputs inputs;
  inputs.files = {lines.write(dir_)};
  // Called directly, because run() would count the expected error as a test failure.
  auto report = run_parity(inputs);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.error().text.find("holds no trading"), std::string::npos) << report.error().text;
  inputs.files = {(dir_ / "absent.gz").string()};
  EXPECT_FALSE(run_parity(inputs).ok());
}

}  // namespace
}  // namespace quolva
