// The trading step around the side decision: periodic actions, the run marker,
// unreadable events, manual requests and the order-wait step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

// Drives whole book events through the trading step and checks what surrounds the side decision.
// Each test prepares the pairs and the fake exchange's answers, sends an event with an ask and a
// bid, then reads the pair state, the calls the fake received, the logs and the config file. An
// event passes through stages, so a test often proves how far it got by what stayed untouched: an
// ask stored but no count, or a count but no order. Orders that are awaited get their own fixture,
// which starts with one already placed.
class TraderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The standing answer to balance requests. A test that needs a different reply puts it in
    // front with push_account, as the failed refresh does.
    fake_.set_account(account({{"BTC", "0.50000000"}, {"USDT", "1000.00000000"}, {"BNB", "1.00000000"},
                               {"ETH", "2.00000000"}}));
  }
};

// counted_events before the event: which periodic actions the event runs.
TEST_F(TraderTest, PeriodicActionsRunAtTheirMultiplesOfCountedEvents) {
  // The first three flags go by the count before the event, the last by the count after it. So a
  // multiple of 60 never shares an event with the size check: after 60 the new count is 61, and
  // only 59 leads to 60.
  struct Case {
    int64_t count_before;
    bool balances;   // multiple of 60, 0 included
    bool sync;       // multiple of 3600
    bool trim;       // multiple of 18000
    bool size_check; // the new count is a multiple of 30
  };
  // 18000 is 300 × 60 and 5 × 3600, so balances, sync and trim all run in that event, while the
  // new count 18001 skips the size check. One event earlier, 17999 becomes 18000 and only the size
  // check runs.
  const Case cases[] = {
      {0, true, true, true, false},      {1, false, false, false, false},
      {29, false, false, false, true},   {59, false, false, false, true},
      {60, true, false, false, false},   {3600, true, true, false, false},
      {17999, false, false, false, true}, {18000, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count_before);
    // Set again for each case, because a failed size check in the case before leaves it false.
    pairs[0].order_size_ok = true;
    pairs[0].min_notional = 1e9f;  // any size check fails, so it shows
    // The fake's counters run on through all cases, so each case compares against its own starting
    // values.
    const int accounts = fake_.account_calls();
    const int syncs = fake_.sync_calls();
    clear_diag();
    counted_events = c.count_before;
    event("BTCUSDT", "30001", "30000");
    EXPECT_EQ(counted_events, c.count_before + 1);
    EXPECT_EQ(fake_.account_calls() - accounts, c.balances ? 1 : 0);
    EXPECT_EQ(fake_.sync_calls() - syncs, c.sync ? 1 : 0);
    EXPECT_EQ(diag_has("**** Server time synchronized *****"), c.sync);
    // One trim writes this line twice, hence 2 and not 1.
    EXPECT_EQ(diag_count("logfile_check checking :"), c.trim ? 2 : 0);
    EXPECT_EQ(pairs[0].order_size_ok, !c.size_check);
    EXPECT_EQ(diag_has("Your amount is not enough to ORDER!"), c.size_check);
  }
}

TEST_F(TraderTest, FailedBalanceRefreshIsReportedWithItsCode) {
  fake_.push_account(Error{"timeout"});
  // 0 counts as a multiple of 60, so this event asks for the balances and meets the queued error.
  counted_events = 0;
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(diag_has("Getbalances error :1\n"));
  EXPECT_EQ(pairs[0].activity_count, 1);  // trading went on
}

TEST_F(TraderTest, EventWithoutBidsOnlyStoresTheAsk) {
  // At 0 a counted event would refresh the balances, so the zero account calls below show that the
  // event stopped before the periodic actions as well as before the count.
  counted_events = 0;
  event("BTCUSDT", "30001", "");
  EXPECT_FLOAT_EQ(pairs[0].best_ask, 30001);
  EXPECT_EQ(pairs[0].best_bid, 0);
  EXPECT_EQ(counted_events, 0);
  EXPECT_EQ(fake_.account_calls(), 0);
  EXPECT_EQ(pairs[0].activity_count, 0);
}

TEST_F(TraderTest, EventWithoutAsksOrForAPairLeftOutDoesNothing) {
  event("BTCUSDT", "", "30000");
  // The prices of this event are readable, so only the market data state can keep the pair's ask
  // at 0.
  pairs[1].market_data = MarketData::kNotListed;
  event("ETHUSDT", "2001", "2000");
  EXPECT_EQ(counted_events, 1);
  EXPECT_EQ(pairs[0].best_bid, 0);
  EXPECT_EQ(pairs[1].best_ask, 0);
  EXPECT_TRUE(diag().empty());
}

TEST_F(TraderTest, FirstEventWritesTheRunMarkerEvenForAnUnknownSymbol) {
  // Fixes the process mask so that the 0644 expected below does not depend on the environment the
  // tests run in. It is put back right after the event, before an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  event("XRPUSDT", "1", "1");
  ::umask(old_mask);
  struct stat st {};
  const std::string marker = (dir_ / ".prgrunok").string();
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(diag_has("Symbol XRPUSDT not found!\n"));
  EXPECT_NE(status_log().find("ERROR  : "), std::string::npos);
  EXPECT_NE(status_log().find("Symbol XRPUSDT not found!\n"), std::string::npos);
  // Written once per process: a removed marker stays removed.
  std::filesystem::remove(dir_ / ".prgrunok");
  // A known symbol this time, so the absence of the marker is not owed to the failed symbol
  // lookup.
  event("BTCUSDT", "30001", "30000");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".prgrunok"));
}

TEST_F(TraderTest, UnreadablePricesDropTheEvent) {
  struct Case {
    const char* ask;
    const char* bid;
    const char* message;
    float value_buy_after;  // the ask is kept when only the bid is unreadable
  };
  // Text that is not a number, infinities, NaN, overflow (1e999), trailing characters and a
  // decimal comma are all refused. The ask is read first: a bad ask leaves both prices at 0, a bad
  // bid leaves the ask stored. An empty bid also ends the event, but without a message.
  const Case cases[] = {
      {"abc", "30000", "convert1 err!", 0},    {"inf", "30000", "convert1 err!", 0},
      {"nan", "30000", "convert1 err!", 0},    {"1e999", "30000", "convert1 err!", 0},
      {"30000x", "30000", "convert1 err!", 0}, {"30001", "", nullptr, 30001},
      {"30001", "nan", "convert2 err!", 30001}, {"30001", "-inf", "convert2 err!", 30001},
      {"30001", "1e999", "convert2 err!", 30001}, {"30001", "12,5", "convert2 err!", 30001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ask) + " / " + c.bid);
    pairs[0].best_ask = 0;
    pairs[0].best_bid = 0;
    clear_diag();
    // The status log is not cleared between cases, so its length here marks where this case's own
    // text begins; otherwise an earlier error could satisfy the search.
    const std::string before = status_log();
    event("BTCUSDT", c.ask, c.bid);
    EXPECT_FLOAT_EQ(pairs[0].best_ask, c.value_buy_after);
    EXPECT_EQ(pairs[0].best_bid, 0);
    // Nothing resets the counter between cases, so the same value after each of them shows that a
    // dropped event is not counted.
    EXPECT_EQ(counted_events, 1);
    EXPECT_EQ(pairs[0].activity_count, 0);
    if (c.message != nullptr) {
      EXPECT_TRUE(diag_has(c.message));
      EXPECT_NE(status_log().substr(before.size()).find(std::string("ERROR  : ")), std::string::npos);
      EXPECT_NE(status_log().substr(before.size()).find(c.message), std::string::npos);
    }
  }
}

// A manual buy goes out at the ask whatever the side, and the order it placed is
// looked for in the same event.
TEST_F(TraderTest, BuynowBuysAtTheAskOnEitherSideAndLooksForTheOrderAtOnce) {
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    pairs[i].buy_amount = 100;
    pairs[i].qty_decimals = 5;
    pairs[i].buy_now = true;
    // Read before the event, because the open orders answer has to name the order that this same
    // event is about to place.
    const int64_t id = fake_.next_order_id;
    const std::string symbol = pairs[i].symbol();
    fake_.push_open_orders(std::vector{open_order(symbol, id)});
    const size_t before = fake_.orders().size();
    event(symbol, "30000", "29990");
    ASSERT_EQ(fake_.orders().size(), before + 1);
    const OrderRequest o = fake_.orders().back();
    EXPECT_EQ(o.side, Side::kBuy);
    // 100 / 30000 = 0.003333…, cut to 5 places.
    EXPECT_EQ(o.quantity, "0.00333");
    // The request is used up by the order; left set, it would ask for another buy later.
    EXPECT_FALSE(pairs[i].buy_now);
    EXPECT_EQ(pairs[i].order.order_id(), id);
    EXPECT_EQ(pairs[i].order.awaited(), true);
    ASSERT_FALSE(fake_.open_orders_symbols().empty());
    EXPECT_EQ(fake_.open_orders_symbols().back(), symbol);
    EXPECT_TRUE(diag_has("Open Order still exist:"));
  }
}

// The pair rests on the buy side, so the sell comes from the request and not from the side
// decision. The price recorded is the bid, 2000, and not the ask, 2001.
TEST_F(TraderTest, SellnowSellsAtTheBid) {
  pairs[1].sell_quantity = 2;
  pairs[1].sell_now = true;
  event("ETHUSDT", "2001", "2000");
  ASSERT_EQ(fake_.orders().size(), 1u);
  EXPECT_EQ(fake_.orders()[0].side, Side::kSell);
  EXPECT_FLOAT_EQ(pairs[1].last_sell_price, 2000);
  EXPECT_FALSE(pairs[1].sell_now);
}

TEST_F(TraderTest, ManualRequestWhileAnOrderIsAwaitedIsDropped) {
  pairs[0].order.take(OrderLifecycle::Step::kPlaced, "", 77);
  pairs[0].buy_now = true;
  pairs[0].sell_now = true;
  fake_.push_open_orders(std::vector{open_order("BTCUSDT", 77)});
  event("BTCUSDT", "30001", "30000");
  // Both requests are cleared, not postponed, so neither can place an order once the awaited one
  // has ended.
  EXPECT_FALSE(pairs[0].buy_now);
  EXPECT_FALSE(pairs[0].sell_now);
  EXPECT_TRUE(fake_.orders().empty());
  EXPECT_EQ(fake_.open_orders_symbols().size(), 1u);
}

// The pause holds back orders only: the event still reaches the tracking and raises the activity
// count.
TEST_F(TraderTest, PausedPairStillTracksPrices) {
  pairs[0].orders_paused = true;
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(diag_has("**** ORDER DISABLED *****"));
  EXPECT_EQ(pairs[0].activity_count, 1);
}

// --- the order-wait step

class OrderWaitTest : public TraderTest {
 protected:
  static constexpr int64_t kId = 4'000'000'123;  // above 2^31
  void SetUp() override {
    TraderTest::SetUp();
    PairState& v = pairs[0];
    v.order.take(OrderLifecycle::Step::kPlaced, "", kId);
    // These values are all nonzero so that the tests can tell a field that a fill clears from one
    // that it leaves alone.
    v.activity_count = 7;
    v.beyond_extreme_run = 1;
    v.past_band_count = 2;
    v.extreme_price = 35000;
    v.secured_profit_pct = 3;
    v.profit = 0.02f;
    v.best_profit = 0.04f;
    stored_pairs[0].last_sell_price = 31000;  // stored there when the sell was placed
  }
};

TEST_F(OrderWaitTest, OrderStillOpenChangesNothing) {
  // The awaited order comes second in the list, so it is found by its id and not by being the
  // first row.
  fake_.push_open_orders(std::vector{open_order("BTCUSDT", 5), open_order("BTCUSDT", kId)});
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(diag_has("BTCUSDT Open Order still exist: 4000000123"));
  // The line carries the count from before this event, 7; the event then raises it to 8.
  EXPECT_NE(pairs[0].order_line.find("ORDER :4000000123 WAITING ++ 7"), std::string::npos) << pairs[0].order_line;
  EXPECT_TRUE(diag_has("ORDER :4000000123 WAITING ++ 7"));
  EXPECT_EQ(pairs[0].activity_count, 8);
  EXPECT_EQ(pairs[0].order.awaited(), true);
  EXPECT_EQ(pairs[0].order.order_id(), kId);
  EXPECT_EQ(pairs[0].side, Side::kSell);
  EXPECT_EQ(fake_.open_orders_symbols(), std::vector<std::string>{"BTCUSDT"});
  // The config file is written on a change such as a fill, and waiting changes nothing worth
  // storing.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/exchange.cfg"));
}

TEST_F(OrderWaitTest, OrderGoneFlipsTheSellSideToBuyAndRecordsItOnDisk) {
  // The same id on another symbol is not our order.
  fake_.push_open_orders(std::vector{open_order("ETHUSDT", kId)});
  // Taken before the event, as the fill itself is expected to cause exactly one balance request.
  const int accounts = fake_.account_calls();
  event("BTCUSDT", "30001", "30000");
  const PairState& v = pairs[0];
  EXPECT_EQ(v.side, Side::kBuy);
  // Comes from the stored row, where placing the sell left it, and not from the 30000 bid of the
  // event that noticed the fill.
  EXPECT_FLOAT_EQ(v.last_sell_price, 31000);
  EXPECT_EQ(v.order.awaited(), false);
  EXPECT_EQ(v.order.order_id(), 0);
  EXPECT_EQ(v.extreme_price, 0);
  EXPECT_EQ(v.secured_profit_pct, 0);
  EXPECT_EQ(v.best_profit, 0);
  // Not touched by a fill.
  EXPECT_EQ(v.activity_count, 8);
  EXPECT_EQ(v.beyond_extreme_run, 1);
  EXPECT_EQ(v.past_band_count, 2);
  // A side decision in this event would have worked out a new profit from the bid, so the old
  // value shows that the wait step took its place.
  EXPECT_FLOAT_EQ(v.profit, 0.02f);
  EXPECT_EQ(stored_pairs[0].side, "buy");
  EXPECT_NE(v.order_line.find("OrderID : 4000000123 FILLED"), std::string::npos) << v.order_line;
  EXPECT_NE(order_log().find("OrderID : 4000000123 FILLED"), std::string::npos);
  EXPECT_EQ(change_count, 1);
  EXPECT_EQ(fake_.account_calls(), accounts + 1);

  // Reads the file back through the real reader, so the test also covers that what was written can
  // be loaded again.
  auto read = read_pair_list((dir_ / "config/exchange.cfg").string());
  ASSERT_TRUE(read.ok()) << read.error().text;
  const std::vector<PairConfig>& on_disk = read.value();
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].side, "buy");
  EXPECT_FLOAT_EQ(on_disk[0].last_sell_price, 31000);
  // The whole list is written at each change, so the row of the untouched pair must come through
  // equal in every field.
  EXPECT_EQ(on_disk[1], stored_pairs[1]);
}

TEST_F(OrderWaitTest, FailedOpenOrdersRequestKeepsWaiting) {
  // A failed request says nothing about the order. Taking it for an empty list would flip the side
  // on an order that may still be open.
  fake_.push_open_orders(Error{"Timeout was reached"});
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(diag_has("Order Check: Timeout was reached"));
  EXPECT_NE(status_log().find("Order Check: Timeout was reached"), std::string::npos);
  // The pair's line has no space after the colon, unlike the diagnostic and status log texts
  // above.
  EXPECT_NE(pairs[0].error_line.find("Order Check:Timeout was reached"), std::string::npos) << pairs[0].error_line;
  EXPECT_EQ(pairs[0].order.awaited(), true);
  EXPECT_EQ(pairs[0].order.order_id(), kId);
  EXPECT_EQ(pairs[0].side, Side::kSell);
  // Asked again at the next event.
  fake_.push_open_orders(std::vector{open_order("BTCUSDT", kId)});
  event("BTCUSDT", "30001", "30000");
  EXPECT_EQ(fake_.open_orders_symbols().size(), 2u);
}

// A row the readers refused would put its pair on neither side: such a pair is left
// alone, with no fill made up for it and nothing written.
TEST_F(TraderTest, PairOnNeitherSideIsLeftAloneWithoutAFillMadeUp) {
  // The capital B matters: the side text is matched by its exact case, so this row belongs to
  // neither side.
  set_pairs({row("btc", "usdt", "Buy", 27000, 0)});
  ASSERT_EQ(pairs[0].side, Side::kNeither);
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(fake_.open_orders_symbols().empty());
  EXPECT_TRUE(fake_.orders().empty());
  EXPECT_EQ(pairs[0].side, Side::kNeither);
  EXPECT_EQ(pairs[0].order_line, "");
  EXPECT_EQ(order_log(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/exchange.cfg"));
}

}  // namespace
}  // namespace quolva::testing

namespace quolva::testing {
namespace {

TEST_F(TraderTest, FilledBuyFlipsTheBuySideToSellWithTheRowsBuyPrice) {
  pairs[1].order.take(OrderLifecycle::Step::kPlaced, "", 9);
  // Differs from both prices of the event, which shows that the buy price after the fill is the
  // stored one. No open orders are queued, so order 9 is not found and counts as filled.
  stored_pairs[1].last_buy_price = 1990;  // stored there when the buy was placed
  event("ETHUSDT", "2001", "2000");
  EXPECT_EQ(pairs[1].side, Side::kSell);
  EXPECT_FLOAT_EQ(pairs[1].last_buy_price, 1990);
  EXPECT_EQ(stored_pairs[1].side, "sell");
  EXPECT_EQ(pairs[0].side, Side::kSell);  // the other pair is not touched
  EXPECT_EQ(stored_pairs[0].side, "sell");
}

// The side follows the order that filled, manual or not: a buy leaves the pair on the
// sell side with the order's price as its last buy, a sell on the buy side. A manual
// order against the pair's side leaves it where it was, at a new price; the order
// log and the pair's lines mark it manual.
TEST_F(TraderTest, AfterAFillTheSideFollowsTheOrderForManualOrdersToo) {
  struct Case {
    const char* name;
    int pair;           // 0 rests on the sell side, 1 on the buy side
    bool buy_now;       // else Sell NOW
    Side side_after;
    float last_buy, last_sell;  // the pair's prices after the fill
  };
  // A buy sets the last buy price to the ask and a sell sets the last sell price to the bid; the
  // other price keeps its value from the row. In the second case the sell at 1999 leaves the last
  // buy at 1500 and the pair on the buy side.
  const Case cases[] = {
      {"Buy NOW on the sell side", 0, true, Side::kSell, 30000, 28000},
      {"Sell NOW on the buy side", 1, false, Side::kBuy, 1500, 1999},
      {"Buy NOW on the buy side", 1, true, Side::kSell, 2001, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds both pairs for each case, so that sides and prices changed by an earlier fill do
    // not carry over.
    set_pairs({row("btc", "usdt", "sell", 100, 28000), row("eth", "usdt", "buy", 1500, 100)});
    for (PairState& p : pairs) {
      p.buy_amount = 100;
      p.sell_quantity = 1;
      p.qty_decimals = 5;
    }
    const std::string symbol = c.pair == 0 ? "BTCUSDT" : "ETHUSDT";
    (c.buy_now ? pairs[c.pair].buy_now : pairs[c.pair].sell_now) = true;
    const size_t orders_before = fake_.orders().size();
    if (c.pair == 0) {
      event(symbol, "30000", "29990");
    } else {
      event(symbol, "2001", "1999");
    }
    ASSERT_EQ(fake_.orders().size(), orders_before + 1);
    const PairState& p = pairs[c.pair];
    EXPECT_EQ(p.side, c.side_after);
    EXPECT_FLOAT_EQ(p.last_buy_price, c.last_buy);
    EXPECT_FLOAT_EQ(p.last_sell_price, c.last_sell);
    EXPECT_EQ(stored_pairs[c.pair].side, std::string(side_text(c.side_after)));
    EXPECT_FLOAT_EQ(stored_pairs[c.pair].last_buy_price, c.last_buy);
    EXPECT_FLOAT_EQ(stored_pairs[c.pair].last_sell_price, c.last_sell);
    // One event both places the order and finds it gone from the open orders, so the fill is
    // complete without a second event.
    EXPECT_EQ(p.order.awaited(), false);
    EXPECT_NE(p.info_line.find(" (manual)"), std::string::npos) << p.info_line;
    EXPECT_NE(p.order_line.find(" FILLED (manual)"), std::string::npos) << p.order_line;
    auto on_disk = read_pair_list((dir_ / "config/exchange.cfg").string());
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().text;
    EXPECT_EQ(on_disk.value().at(static_cast<size_t>(c.pair)).side, std::string(side_text(c.side_after)));
  }
  // Checked after the loop because the order log gathers the lines of all the cases.
  EXPECT_NE(order_log().find("Making BUY order"), std::string::npos);
  EXPECT_NE(order_log().find("Profit :~% 0.000000 (manual)\n"), std::string::npos) << order_log();
}

}  // namespace
}  // namespace quolva::testing
