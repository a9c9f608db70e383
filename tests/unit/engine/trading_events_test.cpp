// What trading tells its listener: each fill once with the ledger's figures, a
// refused order as a refusal only, a pair's error once per new text (not at every
// event of an outage), and a balance too small for the next order once until it
// suffices again.
#include <gtest/gtest.h>

#include "engine/trading_events.h"
#include "engine_fixture.h"

namespace quolva::testing {
namespace {

struct Heard {
  std::vector<LedgerRow> fills;
  std::vector<std::string> refusals;     // "pair side code"
  std::vector<std::string> pair_errors;  // "pair: text"
  std::vector<BalanceShortfall> shortfalls;
};

class RecordingEvents : public TradingEvents {
 public:
  void filled(const LedgerRow& row) override { heard.fills.push_back(row); }
  void order_refused(const std::string& pair, exchange::Side side, const Error& error) override {
    heard.refusals.push_back(pair + (side == exchange::Side::kBuy ? " BUY " : " SELL ") + std::to_string(error.code));
  }
  void pair_error(const std::string& pair, const std::string& text) override {
    heard.pair_errors.push_back(pair + ": " + text);
  }
  void balance_too_small(const BalanceShortfall& shortfall) override { heard.shortfalls.push_back(shortfall); }
  Heard heard;
};

class TradingEventsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(journal_.load().ok());
    state_.set_events(&events_);
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
  }
  void sell_btc(float price) {
    MutexLock lock(state_.mutex);
    trader_.place_sell(0, price, 0.01f);
  }
  const Heard& heard() const { return events_.heard; }

  RecordingEvents events_;
};

TEST_F(TradingEventsTest, AFillIsToldOnceWithItsLedgerFigures) {
  exchange::OrderReply reply = order_reply(11, "{}");
  reply.status = "FILLED";
  reply.transact_time_ms = 1797377400000;
  reply.fills = {{"31000", "0.006", "0.186", "USDT", 1, 0}, {"30990", "0.004", "0.12396", "USDT", 2, 0}};
  fake_.push_order(reply);
  sell_btc(31000);
  EXPECT_TRUE(heard().fills.empty()) << "placed is not filled";

  fake_.push_open_orders(std::vector<exchange::OpenOrder>{});
  fake_.push_query(queried_order(11, "FILLED", "0.01000000"));
  event("BTCUSDT", "30001", "30000");
  // Later events of the flipped pair tell nothing more.
  event("BTCUSDT", "30001", "30000");
  event("BTCUSDT", "30001", "30000");

  ASSERT_EQ(heard().fills.size(), 1u);
  const LedgerRow& row = heard().fills[0];
  EXPECT_EQ(row.pair, "BTC/USDT");
  EXPECT_EQ(row.side, exchange::Side::kSell);
  EXPECT_EQ(row.quantity.text(), "0.01000000");
  EXPECT_EQ(row.price.text(), "30996.00000000");
  EXPECT_EQ(row.fee.text(), "0.30996000");
  EXPECT_EQ(row.profit.text(), "308.96000000");  // 0.01 × (30996 − 100)
  EXPECT_EQ(row.order_id, 11);
}

TEST_F(TradingEventsTest, ARefusedOrderIsToldAsARefusalAndNotAgainAsAPairError) {
  fake_.push_order(api_error(-2010, "Account has insufficient balance for requested action."));
  sell_btc(31000);
  EXPECT_EQ(heard().refusals, std::vector<std::string>{"BTC/USDT SELL -2010"});
  EXPECT_TRUE(heard().pair_errors.empty());
  EXPECT_NE(pairs[0].error_line.find("insufficient balance"), std::string::npos);
}

// An order whose fate is unknown is no refusal: its error line is a pair error.
TEST_F(TradingEventsTest, AnOrderWithoutAnAnswerIsAPairError) {
  fake_.push_order(Error{"Timeout was reached"});
  sell_btc(31000);
  EXPECT_TRUE(heard().refusals.empty());
  EXPECT_EQ(heard().pair_errors, std::vector<std::string>{"BTC/USDT: Sell Order error:\nTimeout was reached"});
}

TEST_F(TradingEventsTest, APairErrorIsToldOncePerNewTextAndAgainAfterTheLineWasCleared) {
  auto set_error = [&](int pair, const std::string& text) {
    MutexLock lock(state_.mutex);
    state_.set_pair_line(pair, LineLevel::kError, text);
  };
  set_error(0, "Order Check:HTTP 503");
  set_error(0, "Order Check:HTTP 503");  // the next event, the same outage
  set_error(1, "Order Check:HTTP 503");  // another pair's own line
  set_error(0, "Order Check:timeout");
  set_error(0, "Order Check:HTTP 503");  // changed back: new again
  pairs[0].error_line.clear();           // the dashboard's reset
  set_error(0, "Order Check:HTTP 503");
  {
    MutexLock lock(state_.mutex);
    state_.set_pair_line(0, LineLevel::kInfo, "an info line is no error");
  }
  EXPECT_EQ(heard().pair_errors,
            (std::vector<std::string>{"BTC/USDT: Order Check:HTTP 503", "ETH/USDT: Order Check:HTTP 503",
                                      "BTC/USDT: Order Check:timeout", "BTC/USDT: Order Check:HTTP 503",
                                      "BTC/USDT: Order Check:HTTP 503"}));
}

// The error seen by every event while the exchange cannot be asked about an order.
TEST_F(TradingEventsTest, AnOrderCheckFailingAtEveryEventIsToldOnce) {
  pairs[0].awaiting_fill = true;
  pairs[0].awaited_order_id = 5;
  fake_.set_open_orders(Error{"HTTP 503: busy", 0, 503, -1});
  for (int n = 0; n < 5; ++n) event("BTCUSDT", "30001", "30000");
  EXPECT_EQ(heard().pair_errors, std::vector<std::string>{"BTC/USDT: Order Check:HTTP 503: busy"});
}

TEST_F(TradingEventsTest, ABalanceTooSmallIsToldOnceUntilItSufficesAgain) {
  pairs[0].min_notional = 10;
  pairs[0].base_free = "0.0003";
  auto checked_event = [&](double sell_quantity) {
    pairs[0].sell_quantity = sell_quantity;
    counted_events = 29;  // the order-size check runs at every 30th event
    event("BTCUSDT", "30001", "30000");
  };
  checked_event(0.0003);  // 9 USDT: too small
  checked_event(0.0003);
  ASSERT_EQ(heard().shortfalls.size(), 1u);
  const BalanceShortfall& s = heard().shortfalls[0];
  EXPECT_EQ(s.pair, "BTC/USDT");
  EXPECT_EQ(s.next_order, exchange::Side::kSell);
  EXPECT_EQ(s.free_balance, "0.0003 BTC");
  EXPECT_EQ(s.order_value, "9 USDT");
  EXPECT_EQ(s.least_value, "10 USDT");

  checked_event(0.001);   // 30 USDT: enough again
  checked_event(0.0003);  // too small once more: told again
  EXPECT_EQ(heard().shortfalls.size(), 2u);
}

}  // namespace
}  // namespace quolva::testing
