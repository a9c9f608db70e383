// The exchange of a replay that reproduces the daemon: each call gets the answer the
// daemon's call got at the same step, a call the daemon did not make there the latest
// answer of its kind, and an order the daemon did not send fills at the event's price.
#include "app/recorded_exchange.h"

#include <gtest/gtest.h>

namespace quolva {
namespace {

RecordedExchange::StepOutcome recorded(int64_t seq, Outcome o) { return {seq, std::move(o)}; }

Outcome balances(const std::string& usdt) {
  Outcome o = outcome_of(CallKind::kAccount);
  o.reply = account_reply_json({{{"USDT", usdt, "0"}, {"BTC", "0.5", "0"}, {"BNB", "1", "0"}}});
  return o;
}

Outcome sent_order(const std::string& client_id, Side side, int64_t order_id) {
  Outcome o = outcome_of(CallKind::kOrder);
  o.symbol = "BTCUSDT";
  o.side = side;
  o.quantity = "0.5";
  o.client_order_id = client_id;
  exchange::OrderReply reply;
  reply.order_id = order_id;
  reply.status = "FILLED";
  reply.fills = {{"42800.00000000", "0.50000000", "21.40000000", "USDT", 9, 0}};
  o.reply = order_reply_json(reply);
  return o;
}

class Recorded : public ::testing::Test {
 protected:
  RecordedExchange exchange_{[this](int64_t seq) { caught_up_.push_back(seq); },
                             [this](const RecordedExchange::SentOrder& o) { sent_.push_back(o); }};
  std::vector<int64_t> caught_up_;
  std::vector<RecordedExchange::SentOrder> sent_;
  const exchange::DepthEvent event_{"BTCUSDT", 1, {{"42800", ""}}, {{"42801", ""}}};
};

TEST_F(Recorded, EachCallTakesTheStepsAnswerInTurnAndThenTheLatest) {
  exchange_.begin_step({recorded(11, balances("1000")), recorded(14, balances("1500"))}, &event_);
  EXPECT_EQ(exchange_.account().value().balances[0].free, "1000");
  EXPECT_EQ(exchange_.account().value().balances[0].free, "1500");
  EXPECT_EQ(exchange_.account().value().balances[0].free, "1500") << "a third call: the latest";
  EXPECT_EQ(caught_up_, (std::vector<int64_t>{11, 14})) << "the operator's actions before each answer come first";
  exchange_.end_step();
  exchange_.begin_step({}, &event_);
  EXPECT_EQ(exchange_.account().value().balances[0].free, "1500");
  // Nothing recorded at all: the call fails as a refresh that got no answer.
  RecordedExchange empty(nullptr, nullptr);
  EXPECT_FALSE(empty.account().ok());
  EXPECT_FALSE(empty.exchange_info().ok());
}

TEST_F(Recorded, AnOrderTakesTheDaemonsOrderOfTheStepAndItsQueriesByTheDaemonsId) {
  Outcome query = outcome_of(CallKind::kQuery);
  query.symbol = "BTCUSDT";
  query.client_order_id = "qv-live";
  exchange::Order filled;
  filled.symbol = "BTCUSDT";
  filled.order_id = 5000000001;
  filled.status = "FILLED";
  filled.executed_qty = "0.50000000";
  filled.cummulative_quote_qty = "21400.00000000";
  query.reply = order_json(filled);
  exchange_.begin_step({recorded(20, sent_order("qv-live", Side::kSell, 5000000001)), recorded(21, query)},
                       &event_);
  // The wrong side does not take the daemon's sell: it fills here, at the best ask.
  auto buy = exchange_.new_market_order("BTCUSDT", Side::kBuy, "0.1", "qv-replay-1");
  ASSERT_TRUE(buy.ok());
  EXPECT_EQ(buy.value().fills.at(0).price, "42801");
  auto sell = exchange_.new_market_order("BTCUSDT", Side::kSell, "0.5", "qv-replay-2");
  ASSERT_TRUE(sell.ok());
  EXPECT_EQ(sell.value().order_id, 5000000001) << "the daemon's order, with its real fill";
  EXPECT_EQ(sell.value().fills.at(0).commission, "21.40000000");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_FALSE(sent_[0].recorded);
  EXPECT_TRUE(sent_[1].recorded);
  EXPECT_EQ(sent_[1].live_client_order_id, "qv-live");
  auto queried = exchange_.query_order("BTCUSDT", "qv-replay-2");
  ASSERT_TRUE(queried.ok());
  EXPECT_EQ(queried.value().cummulative_quote_qty, "21400.00000000");
  EXPECT_EQ(queried.value().client_order_id, "qv-replay-2");
  auto own = exchange_.query_order("BTCUSDT", "qv-replay-1");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().status, "FILLED");
  auto trades = exchange_.my_trades("BTCUSDT", buy.value().order_id);
  ASSERT_TRUE(trades.ok());
  EXPECT_EQ(trades.value().at(0).qty, "0.1");
  // An id under which the daemon never sent an order is unknown to the exchange.
  auto unknown = exchange_.query_order("BTCUSDT", "qv-armed-never-sent");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, exchange::kUnknownOrder);
}

TEST_F(Recorded, TheDaemonsRefusalIsTheReplaysAndAnOrderIsNeverTakenFromAnotherStep) {
  Outcome refused = sent_order("qv-live", Side::kBuy, 0);
  refused.error = Error{"<APIError> code=-2010, msg=insufficient balance", -2010, 400};
  exchange_.begin_step({recorded(30, refused)}, &event_);
  auto buy = exchange_.new_market_order("BTCUSDT", Side::kBuy, "0.5", "qv-r");
  ASSERT_FALSE(buy.ok());
  EXPECT_EQ(buy.error().code, -2010);
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_TRUE(sent_[0].refusal);
  exchange_.end_step();
  exchange_.begin_step({}, &event_);
  EXPECT_TRUE(exchange_.new_market_order("BTCUSDT", Side::kBuy, "0.5", "qv-r2").ok());
  EXPECT_FALSE(sent_.back().recorded);
}

}  // namespace
}  // namespace quolva
