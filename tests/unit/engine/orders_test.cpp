// Order placement (place_buy, place_sell) and the order-size check.
#include <gtest/gtest.h>

#include "engine/trader.h"
#include "engine_fixture.h"
#include "trading_state_for_tests.h"

namespace quolva::testing {
namespace {

// Places orders for one pair of the fixture's trader. Each helper holds the state's mutex for the
// one call and drops it on return, so the test bodies read the pair, the logs and the fake
// exchange without it. Tests that do not set up a row of their own rely on pair 0 being BTCUSDT on
// the sell side with a last buy price of 100.
class OrdersTest : public EngineTest {
 protected:
  // The profit is a fraction, not a percentage: 0.0125 is reported as 1.25 %.
  void buy(int i, float price, float profit = 0.01f) {
    MutexLock lock(state_.mutex());
    trader_.place_buy(i, price, profit);
  }
  void sell(int i, float price, float profit = 0.01f) {
    MutexLock lock(state_.mutex());
    trader_.place_sell(i, price, profit);
  }
};

// A buy's quantity is the quote amount divided by the price, a sell's is the base amount itself;
// both are then cut, not rounded, to qty_decimals.
TEST_F(OrdersTest, QuantityIsCutToTheAllowedPlacesAndNeverWrittenWithAnExponent) {
  struct Case {
    bool buy;
    double amount;  // buy_amount (quote) or sell_quantity (base)
    int qty_decimals;
    float price;
    const char* quantity;
  };
  // 100 / 30000 = 0.00333333 cut to five places is 0.00333, and 2.9 with no places is 2, where
  // rounding would give 3. 0.00005 and 1e8 / 0.5 = 200000000 are values that default stream
  // formatting would write as 5e-05 and 2e+08.
  const Case cases[] = {
      {true, 100, 5, 30000, "0.00333"},
      {false, 2.9, 0, 10, "2"},
      {false, 12345678.9, 0, 0.001f, "12345678"},
      {false, 0.00005, 8, 30000, "0.00005"},
      {true, 1e8, 2, 0.5f, "200000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantity);
    (c.buy ? pairs[0].buy_amount : pairs[0].sell_quantity) = c.amount;
    pairs[0].qty_decimals = c.qty_decimals;
    // The case before left the pair waiting for its accepted order; ending that order frees the
    // pair for this one.
    pairs[0].order.take(OrderLifecycle::Step::kEnded);
    c.buy ? buy(0, c.price) : sell(0, c.price);
    // Calling back() on an empty list is undefined, so the test stops here if nothing was sent.
    // The list grows over the cases, and its last entry is this case's order.
    ASSERT_FALSE(fake_.orders().empty());
    EXPECT_EQ(fake_.orders().back().quantity, c.quantity);
    EXPECT_EQ(fake_.orders().back().side, c.buy ? Side::kBuy : Side::kSell);
    EXPECT_EQ(fake_.orders().back().symbol, "BTCUSDT");
  }
}

TEST_F(OrdersTest, SuccessfulBuyWaitsForTheOrderAndRecordsThePrice) {
  pairs[0].buy_amount = 100;
  pairs[0].qty_decimals = 5;
  // The id is above 4294967295, so one squeezed into 32 bits on its way to the log or the pair
  // would not match below.
  fake_.push_order(order_reply(6'000'000'007, R"({"orderId":6000000007})"));
  buy(0, 30000, 0.0125f);
  // The USDT figure is the whole buy_amount of 100, although the cut quantity comes to 0.00333 *
  // 30000 = 99.9.
  const std::string message =
      "BTCUSDT Making BUY order, Buy Price: 30000.000000, (+0.00333 BTC) (-100 USDT) Profit :~% 1.250000";
  EXPECT_NE(order_log().find(message), std::string::npos) << order_log();
  EXPECT_TRUE(diag_has(message));
  EXPECT_NE(pairs[0].info_line.find(message), std::string::npos);
  EXPECT_NE(order_log().find("OrderID : 6000000007 executed"), std::string::npos);
  EXPECT_TRUE(diag_has(R"(Order executed: {"orderId":6000000007})"));
  EXPECT_EQ(pairs[0].order.awaited(), true);
  EXPECT_EQ(pairs[0].order.order_id(), 6'000'000'007);
  // The price is recorded when the order is placed, without waiting for a fill, in the running
  // pair and in the stored list alike.
  EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 30000);
  EXPECT_FLOAT_EQ(stored_pairs[0].last_buy_price, 30000);
  EXPECT_EQ(pairs[0].side, Side::kSell);  // the side changes only when the order fills
}

TEST_F(OrdersTest, SuccessfulSellRecordsThePriceInTheRow) {
  pairs[0].sell_quantity = 0.01;
  pairs[0].qty_decimals = 5;
  sell(0, 30000, 0.02f);
  // The proceeds are quantity times price: 0.01 * 30000 = 300.
  EXPECT_NE(order_log().find("(-0.01 BTC) (+300 USDT) Profit :~% 2.000000"), std::string::npos) << order_log();
  EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 30000);
  EXPECT_FLOAT_EQ(stored_pairs[0].last_sell_price, 30000);
  // A sell moves its own price reference and leaves the buy's at 100.
  EXPECT_FLOAT_EQ(stored_pairs[0].last_buy_price, 100);
  EXPECT_EQ(pairs[0].order.awaited(), true);
}

TEST_F(OrdersTest, RefusedOrdersSendNothing) {
  struct Case {
    const char* name;
    bool buy;
    bool size_ok;
    bool paused;
    float price;
    const char* diagnostic;
  };
  // Each row has one cause of refusal: the paused rows have a good size, and the buy at 0 is
  // neither paused nor too small. A price of 0 must stop a buy because its quantity comes from a
  // division by the price.
  const Case cases[] = {
      {"buy too small", true, false, false, 30000, "\033[41m BTCUSDT BUY ORDER:Amount not enough, cancelled! \033[0m"},
      {"sell too small", false, false, false, 30000,
       "\033[41m BTCUSDT SELL ORDER:Amount not enough, cancelled! \033[0m"},
      {"buy paused", true, true, true, 30000, "\033[41m ORDER DISABLED! \033[0m"},
      {"sell paused", false, true, true, 30000, "\033[41m ORDER DISABLED! \033[0m"},
      {"buy at 0", true, true, false, 0, "Value is ZERO (BUY ORDER)!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_pairs({row("btc", "usdt", "sell", 100, 200)});
    pairs[0].buy_amount = 100;
    pairs[0].sell_quantity = 1;
    pairs[0].order_size_ok = c.size_ok;
    pairs[0].orders_paused = c.paused;
    // Two pairs of rows differ little in their text, so the output of the case before must not
    // satisfy this one.
    clear_diag();
    c.buy ? buy(0, c.price) : sell(0, c.price);
    EXPECT_TRUE(diag_has(c.diagnostic)) << all_diag();
    // The fake's list is not emptied between cases, so one order that slips through also fails the
    // cases after it.
    EXPECT_TRUE(fake_.orders().empty());
    EXPECT_EQ(pairs[0].order.awaited(), false);
    EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 100);
    EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 200);
  }
}

// A sell's quantity is sell_quantity and needs no division by the price, so the zero check of the
// buy has no counterpart here.
TEST_F(OrdersTest, SellAtZeroIsNotRefused) {
  pairs[0].sell_quantity = 1;
  sell(0, 0);
  EXPECT_EQ(fake_.orders().size(), 1u);
}

// A refused order is not retried and leaves the pair as it was, price reference
// aside. A refusal that names the symbol or a filter (its rules, its listing or its
// status may have changed) asks for a fresh read of the exchange information, which
// is made off the trading thread; the rules in force stay until it comes.
TEST_F(OrdersTest, ARefusalThatNamesTheSymbolOrAFilterAsksForFreshExchangeInformation) {
  struct Case {
    const char* name;
    bool buy;
    Error error;
    bool asks;
  };
  // The code alone does not decide: -2010 asks for a fresh read when the text speaks of the market
  // or the trading phase, but not when it speaks of the balance.
  const Case cases[] = {
      {"filter failure", true, api_error(-1013, "Filter failure: LOT_SIZE"), true},
      {"notional", false, api_error(-1013, "Filter failure: NOTIONAL"), true},
      {"unknown symbol", true, api_error(-1121, "Invalid symbol."), true},
      {"market closed", false, api_error(-2010, "Market is closed."), true},
      {"trading phase", true, api_error(-2010, "This order type is not possible in this trading phase."), true},
      {"balance", false, api_error(-2010, "Account has insufficient balance for requested action."), false},
      {"signature", true, api_error(-1022, "Signature for this request is not valid."), false},
  };
  int asked = 0;
  // The counter is compared right after the order call, so the request has to be made before
  // place_buy or place_sell returns.
  trader_.set_exchange_info_wanted([&] { ++asked; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pairs({row("btc", "usdt", "sell", 100, 200), row("eth", "usdt", "buy", 0, 100)});
    // The step 0.00001000 has five places, which is the qty_decimals of 5 checked after the
    // refusal.
    inside(state_).exchange_info = std::make_shared<const exchange::ExchangeInfo>(exchange::ExchangeInfo{
        {symbol_info("BTCUSDT", "0.00001000", "5.00000000"), symbol_info("ETHUSDT", "0.00010000", "5.00000000")}});
    trader_.apply_market_rules();
    // Comparing the shared pointers later shows that the very same object is still in force, not
    // merely an equal one; holding this copy also keeps its address from being reused.
    const auto old_info = inside(state_).exchange_info;
    const int info_calls_before = fake_.exchange_info_calls();
    asked = 0;
    fake_.push_order(c.error);
    pairs[0].buy_amount = 100;
    pairs[0].sell_quantity = 1;
    c.buy ? buy(0, 30000) : sell(0, 30000);

    EXPECT_EQ(asked, c.asks ? 1 : 0);
    EXPECT_EQ(fake_.exchange_info_calls(), info_calls_before) << "read on the trading thread";
    EXPECT_EQ(inside(state_).exchange_info, old_info);
    EXPECT_EQ(pairs[0].qty_decimals, 5);
    EXPECT_EQ(pairs[0].order.awaited(), false);
    EXPECT_EQ(pairs[0].order.order_id(), 0);
    EXPECT_FLOAT_EQ(c.buy ? pairs[0].last_buy_price : pairs[0].last_sell_price, 30000);  // the price reference stays
    const std::string side = c.buy ? "Buy" : "Sell";
    EXPECT_NE(pairs[0].error_line.find(" > " + side + " Order error:\n" + c.error.text), std::string::npos)
        << pairs[0].error_line;
    EXPECT_NE(order_log().find(side + " Order Error : " + c.error.text), std::string::npos);
    EXPECT_NE(status_log().find(side + " Order Error : " + c.error.text), std::string::npos);
    EXPECT_TRUE(diag_has(side + " Order Error : " + c.error.text));
  }
}

// check_order_size values the very quantity the order would send.
TEST_F(OrdersTest, OrderSizeCheck) {
  struct Case {
    const char* name;
    Side side;
    double amount_sell;
    double amount_buy;
    int qty_decimals;
    float min_notional;
    float ask;
    float bid;
    bool ok;
    const char* diagnostic;  // nullptr: no output at all
  };
  // A sell is valued at the bid and a buy at the ask, after the cut: 0.0003 * 30000 = 9 is below
  // 10, and 10 / 3 cut to 3.33 gives 3.33 * 3 = 9.99. 0.00039 would be worth 11.7, but with three
  // places it is cut to 0. A value equal to min_notional passes.
  const Case cases[] = {
      {"sell below", Side::kSell, 0.0003, 0, 8, 10, 30001, 30000, false, "\033[41m BTCUSDT Sell Value:  9  <  10 \033[0m"},
      {"sell equal", Side::kSell, 0.5, 0, 8, 10, 21, 20, true, nullptr},
      {"sell cut below", Side::kSell, 0.00039, 0, 3, 10, 30001, 30000, false, " Sell Value: "},
      {"buy equal", Side::kBuy, 0, 10, 8, 10, 20, 19, true, nullptr},
      {"buy cut below", Side::kBuy, 0, 10, 2, 10, 3, 2, false, "\033[41m BTCUSDT Buy Value:  9.99  <  10 \033[0m"},
      {"buy at ask 0", Side::kBuy, 0, 1000, 8, 10, 0, 30000, false, "value_buy is ZERO (BAL)!!!"},
      {"neither side", Side::kNeither, 0, 0, 8, 10, 0, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairState& v = pairs[0];
    v.side = c.side;
    v.sell_quantity = c.amount_sell;
    v.buy_amount = c.amount_buy;
    v.qty_decimals = c.qty_decimals;
    v.min_notional = c.min_notional;
    clear_diag();
    bool ok;
    {
      MutexLock lock(state_.mutex());
      ok = trader_.check_order_size(0, c.ask, c.bid);
    }
    EXPECT_EQ(ok, c.ok);
    if (c.diagnostic == nullptr) {
      // A passing check has to be silent, so any output at all fails the case.
      EXPECT_TRUE(diag().empty()) << all_diag();
    } else {
      EXPECT_TRUE(diag_has(c.diagnostic)) << all_diag();
    }
  }
}

// Once stored, a failed check refuses the automatic order too.
TEST_F(OrdersTest, FailedSizeCheckAtTheThirtiethEventRefusesTheNextSell) {
  // The pair is worth 0.0003 * 30000 = 9 at the bid, just under the minimum of 10.
  pairs[0].sell_quantity = 0.0003;
  pairs[0].qty_decimals = 8;
  pairs[0].min_notional = 10;
  // The next event is the thirtieth, the one at which the size check runs and its result is stored
  // in order_size_ok.
  counted_events = 29;
  event("BTCUSDT", "30001", "30000");
  EXPECT_FALSE(pairs[0].order_size_ok);
  // This makes the following event try a sell, which then meets the stored result.
  pairs[0].sell_now = true;
  event("BTCUSDT", "30001", "30000");
  EXPECT_TRUE(fake_.orders().empty());
  EXPECT_TRUE(diag_has("SELL ORDER:Amount not enough, cancelled!"));
}

}  // namespace
}  // namespace quolva::testing
