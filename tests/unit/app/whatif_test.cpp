// What if: the request's points, and a replay of one pair's last hour that starts
// from the pair as the recording shows it at the start of the span, beside the
// daemon's own fills of that hour.
#include "app/whatif.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "../test_files.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// The settings both tests of points and the recording use, alike but for the last sell price. That
// price marks the source of a row: 43000 is the recorded one, 99999 the pair list's.
PairConfig btc_buying(float last_sell) {
  PairConfig r;
  r.base_asset = "BTC";
  r.quote_asset = "USDT";
  r.side = "buy";
  r.last_sell_price = last_sell;
  r.min_profit_pct = 1;
  r.noise_pct = 0.5f;
  r.buy_share_pct = 50;
  r.sell_share_pct = 100;
  return r;
}

TEST(WhatIfPoints, EachFieldIsAValueARangeOrThePairsOwnAndAGridHoldsAtMostFiftyPoints) {
  const PairConfig own = btc_buying(43000);
  // For a refusal the count of points is 0 and never compared, as the loop goes on to the next
  // case once the text has matched.
  struct Case {
    WhatIfRequest request;
    size_t points;
    std::string refusal;  // empty: accepted
  };
  // The settings come in the order profit, noise, buy share, sell share; an empty one stands for
  // the pair's own value.
  auto request = [](std::string profit, std::string noise, std::string buy, std::string sell, int hours = 1) {
    WhatIfRequest r;
    r.symbol = "BTCUSDT";
    r.hours = hours;
    r.profit = std::move(profit);
    r.noise = std::move(noise);
    r.amount_buy = std::move(buy);
    r.amount_sell = std::move(sell);
    return r;
  };
  // A range is first:last:step with both ends included, and the grid is the product of its ranges.
  // So 1:2:0.5 by 0.1:0.3:0.1 is 3 x 3 = 9, and 2 x 5 x 5 = 50 is just allowed where 2 x 5 x 6 =
  // 60 is not. The range 20:120:50 runs 20, 70, 120, and its last value breaks the limit of 100.
  const std::vector<Case> cases = {
      {request("", "", "", ""), 1, ""},
      {request("2", "", "", "", 6), 1, ""},
      {request("1:2:0.5", "0.1:0.3:0.1", "", "", 24), 9, ""},
      {request("0.1:5:0.1", "", "", ""), 50, ""},
      {request("0.1:10:0.1", "", "", ""), 0, "the grid has 100 points; at most 50"},
      {request("1:2:1", "0.1:0.5:0.1", "10:50:10", ""), 50, ""},
      {request("1:2:1", "0.1:0.5:0.1", "10:60:10", ""), 0, "the grid has 60 points; at most 50"},
      {request("", "", "", "", 2), 0, "\"hours\" must be 1, 6 or 24"},
      {request("abc", "", "", ""), 0, "\"profit\": bad value \"abc\""},
      {request("", "3:1:1", "", ""), 0, "\"noise\": bad range \"3:1:1\""},
      {request("", "", "0", ""), 0, "\"amountbuy\" must be a whole percent from 1 to 100"},
      {request("", "", "", "100.5"), 0, "\"amountsell\" must be a whole percent from 1 to 100"},
      {request("", "", "", "20:120:50"), 0, "\"amountsell\" must be a whole percent from 1 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.profit + " / " + c.request.noise + " / " + c.request.amount_buy + " / " +
                 c.request.amount_sell);
    auto points = whatif_points(c.request, own);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(points.ok());
      // Only the start of the message is compared, so a refusal may go on after the words given in
      // the table.
      EXPECT_EQ(points.error().text.rfind(c.refusal, 0), 0u) << points.error().text;
      continue;
    }
    ASSERT_TRUE(points.ok()) << points.error().text;
    EXPECT_EQ(points.value().size(), c.points);
  }
  // The order of the grid matters to whoever reads points by index: the noise moves first while
  // the profit stands, so the second point is profit 1 with noise 0.2. The single value 77 holds
  // for the whole grid.
  auto grid = whatif_points(request("1:2:0.5", "0.1:0.3:0.1", "", "77"), own);
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ(grid.value().front().profit_pct, 1.0f);
  EXPECT_EQ(grid.value().front().buy_share_pct, 50) << "left out: the pair's own";
  EXPECT_EQ(grid.value().back().sell_share_pct, 77);
  EXPECT_FLOAT_EQ(grid.value()[1].noise_pct, 0.2f) << "profit first, then noise";
}

// A recording of the last two hours: the pair's pass and balances before the span, a
// buy and its fill's cycle within it, and books of the span before and of another pair.
class WhatIfRun : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1734264000000;  // 2024-12-15 12:00 UTC
  static constexpr int64_t kHour = 3600000;

  // Builds the whole past the replay reads. The recorder is a local, so it is destroyed at the end
  // of SetUp, before a test lists or reads its files.
  void SetUp() override {
    dir_ = test_files::make_temp_dir("quolva-whatif");
    fs::create_directories(dir_ / "recordings");
    RecorderSettings settings;
    settings.dir = (dir_ / "recordings").string();
    settings.keep_ms = 0;
    Recorder recorder(settings);
    exchange::SymbolInfo info{"BTCUSDT", "TRADING", "BTC", "USDT",
                              {{"LOT_SIZE", {{"minQty", "0.00001000"}, {"maxQty", "9000"}, {"stepSize", "0.00001000"}}},
                               {"NOTIONAL", {{"minNotional", "5"}}}}};
    // Two hours back, an hour before the span begins: the replay has to look behind its span to
    // find the pair's row and balances.
    int64_t t = kNow - 2 * kHour;
    recorder.other(RecordKind::kPass, pass_json({{btc_buying(43000)}, exchange::ExchangeInfo{{info}}}), t);
    Outcome account = outcome_of(CallKind::kAccount);
    // The account holds 1000 USDT and no BTC, so the pair can only buy at first.
    account.reply = account_reply_json({{{"BTC", "0", "0"}, {"USDT", "1000", "0"}, {"BNB", "0", "0"}}});
    recorder.other(RecordKind::kOutcome, outcome_json(account), t + 1);
    // Before the span: a book that would start a trough, left out.
    recorder.depth({"BTCUSDT", 1, {{"41000", ""}}, {{"41001", ""}}}, t + 2);
    // The span starts at kNow - kHour. Each pass adds a second before it writes, so the eight
    // books stand at 2000 to 9000 ms into the span.
    t = kNow - kHour + 1000;
    for (const auto& [bid, ask] : std::vector<std::pair<const char*, const char*>>{
             {"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"}, {"41599", "41600"},
             {"41699", "41700"}, {"41799", "41800"}, {"41799", "41800"}}) {
      recorder.depth({"BTCUSDT", 1, {{bid, ""}}, {{ask, ""}}}, t += 1000);
      // Another pair's book a millisecond after each of BTCUSDT's, so that a replay which did not
      // sort by pair would count 16 events and not 8.
      recorder.depth({"ETHUSDT", 1, {{"2000", ""}}, {{"2001", ""}}}, t + 1);
    }
    // The ledger lies in the working folder beside the recordings. One fill, at 11:30, is inside
    // the span of 11:00 to 12:00; the other, at 09:00, is outside it and must not count.
    fs::create_directories(dir_ / "ledger");
    test_files::write_all(dir_ / "ledger/2024.csv",
                          "time,pair,side,quantity,price,quote_amount,fee,fee_asset,order_id,client_order_id,profit,"
                          "profit_pct,mode,fee_in_quote,origin\r\n"
                          "2024-12-15T11:30:00.000Z,BTC/USDT,BUY,0.01,41800,418,0.00001,BTC,7,qv-1,0.0002,2,live,"
                          "0.418,auto\r\n"
                          "2024-12-15T09:00:00.000Z,BTC/USDT,SELL,0.01,43000,430,0.43,USDT,6,qv-0,1,0.2,live,"
                          "0.43,auto\r\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A request for the pair as the recording holds it, returned by value so that a test can change
  // one field and leave the rest. The hours stay at their default, which the refusal further down
  // shows to be 1.
  WhatIfInputs inputs(const std::string& profit = "") const {
    WhatIfInputs in;
    in.files = record_files_in((dir_ / "recordings").string());
    in.working_dir = dir_.string();
    in.request.symbol = "BTCUSDT";
    in.request.profit = profit;
    in.now_ms = kNow;
    in.threads = 2;
    // The pair list as it stands now differs: the recording's row at the span's start counts.
    in.pairs = {btc_buying(99999)};
    return in;
  }

  fs::path dir_;
};

TEST_F(WhatIfRun, ItReplaysThePairFromTheRecordedStartOfTheSpanBesideItsRealFills) {
  // Profits of 1, 2, 3, 4 and 5 percent with the other settings the pair's own: five points, in
  // that order in the result.
  WhatIfInputs in = inputs("1:5:1");
  std::vector<size_t> progress;
  in.progress = [&](size_t done, size_t total) {
    EXPECT_EQ(total, 5u);
    progress.push_back(done);
  };
  auto result = run_whatif(in);
  ASSERT_TRUE(result.ok()) << result.error().text;
  const WhatIfResult& r = result.value();
  // Nine books of BTCUSDT were recorded; the one from before the span is left out.
  EXPECT_EQ(r.events, 8) << "the pair's books in the span only";
  EXPECT_EQ(r.own.last_sell_price, 43000.0f) << "the recording's row, not today's pair list";
  EXPECT_EQ(r.quote, "USDT");
  EXPECT_EQ(r.real.trades, 1) << "the ledger's fill in the span only";
  // Its profit of 0.0002 BTC at 41800, net of its fee valued at 0.418 USDT.
  EXPECT_EQ(figure_text(r.real.profit), "7.94200000");
  ASSERT_EQ(r.points.size(), 5u);
  // Progress has to count up one by one to the total, although two threads are asked for.
  EXPECT_EQ(progress, (std::vector<size_t>{1, 2, 3, 4, 5}));
  // At 1 % the trough buys at 41800, as the daemon did; at 3 % and more it never does.
  EXPECT_EQ(r.points[0].orders, 1);
  EXPECT_EQ(r.points[0].fills.size(), 1u);
  EXPECT_TRUE(r.points[0].fills[0].buy);
  EXPECT_DOUBLE_EQ(r.points[0].fills[0].price, 41800);
  // The fifth point asks for 5 %, and the lowest ask, 41280, is 1720 or 4 % below the last sell of
  // 43000.
  EXPECT_EQ(r.points[4].orders, 0);
  ASSERT_FALSE(r.best.empty());
  EXPECT_LE(r.best.size(), 5u);
  const std::string json = whatif_json(r);
  // The profit in BTC is turned into USDT first, 0.0002 x 41800 = 8.36, and the fee of 0.418 then
  // leaves 7.942.
  EXPECT_NE(json.find(R"("real":{"orders":1,"net":"7.94200000","fees":"0.41800000"})"), std::string::npos) << json;
  // The seventh book, the first with an ask of 41800, stands 8000 ms into the span. The closing
  // brackets belong to the text looked for, so the list holds this one order and no more.
  EXPECT_NE(json.find(R"("orders":[[)" + std::to_string(kNow - kHour + 8000) + ",1,41800]]"), std::string::npos)
      << "the best point's buy, for the chart";
  EXPECT_NE(json.find(R"("own":{"profit":1,"noise":0.5,"amountbuy":50,"amountsell":100})"), std::string::npos);
}

TEST_F(WhatIfRun, ARequestWithoutEventsOrRowOfThePairIsRefusedWithTheReason) {
  // XRPUSDT has no book, no recorded row and no place in the pair list, which is a different
  // refusal from a known pair that was quiet.
  WhatIfInputs unknown = inputs();
  unknown.request.symbol = "XRPUSDT";
  auto none = run_whatif(unknown);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "XRPUSDT is neither in the recording nor in the pair list");
  WhatIfInputs later = inputs();
  // Three hours on, the span starts two hours after kNow, while the last book is from almost an
  // hour before it. The pair is still known, so the reason is the missing events.
  later.now_ms = kNow + 3 * kHour;
  auto quiet = run_whatif(later);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().text, "the recording holds no event of BTCUSDT in the last 1 hour");
  // A refusal of the grid reaches the caller of the whole run in the same words as from the points
  // alone.
  auto too_big = run_whatif(inputs("0.1:10:0.1"));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text, "the grid has 100 points; at most 50");
}

}  // namespace
}  // namespace quolva
