// What trading tells its listener: each fill once with the ledger's figures, a
// refused order as a refusal only, a pair's error once per new text (not at every
// event of an outage), and a balance too small for the next order once until it
// suffices again.
#include <gtest/gtest.h>

#include "engine/trading_events.h"
#include "engine/waiting_for.h"
#include "engine_fixture.h"
#include "trading_state_for_tests.h"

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
  void order_refused(const std::string& pair, Side side, const Error& error) override {
    heard.refusals.push_back(pair + (side == Side::kBuy ? " BUY " : " SELL ") + std::to_string(error.code));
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

  fake_.push_open_orders(std::vector<exchange::Order>{});
  fake_.push_query(queried_order(11, "FILLED", "0.01000000"));
  event("BTCUSDT", "30001", "30000");
  // Later events of the flipped pair tell nothing more.
  event("BTCUSDT", "30001", "30000");
  event("BTCUSDT", "30001", "30000");

  ASSERT_EQ(heard().fills.size(), 1u);
  const LedgerRow& row = heard().fills[0];
  EXPECT_EQ(row.pair, "BTC/USDT");
  EXPECT_EQ(row.side, Side::kSell);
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
    MutexLock lock(state_.mutex());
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
    MutexLock lock(state_.mutex());
    state_.set_pair_line(0, LineLevel::kInfo, "an info line is no error");
  }
  EXPECT_EQ(heard().pair_errors,
            (std::vector<std::string>{"BTC/USDT: Order Check:HTTP 503", "ETH/USDT: Order Check:HTTP 503",
                                      "BTC/USDT: Order Check:timeout", "BTC/USDT: Order Check:HTTP 503",
                                      "BTC/USDT: Order Check:HTTP 503"}));
}

// The error seen by every event while the exchange cannot be asked about an order.
TEST_F(TradingEventsTest, AnOrderCheckFailingAtEveryEventIsToldOnce) {
  pairs[0].order.take(OrderLifecycle::Step::kPlaced, "", 5);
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
  EXPECT_EQ(s.next_order, Side::kSell);
  EXPECT_EQ(s.free_balance, "0.0003 BTC");
  EXPECT_EQ(s.order_value, "9 USDT");
  EXPECT_EQ(s.least_value, "10 USDT");

  checked_event(0.001);   // 30 USDT: enough again
  checked_event(0.0003);  // too small once more: told again
  EXPECT_EQ(heard().shortfalls.size(), 2u);
}

// A pair the exchange does not list is left out of the stream at every pass (one
// symbol the exchange refuses would keep the combined stream from opening for all),
// its row and the status log say why, it is told once however many passes find it
// so, it holds no order wait, and it joins at the first pass after it is listed.
TEST_F(TradingEventsTest, APairTheExchangeDoesNotListIsLeftOutToldOnceAndJoinsWhenListed) {
  const std::vector<PairConfig> rows = {row("btc", "usdt", "sell", 100, 0), row("doge", "usdt", "buy", 0, 0.1f)};
  auto listing = [&](std::vector<std::string> symbols) {
    auto info = std::make_shared<exchange::ExchangeInfo>();
    for (const std::string& symbol : symbols) info->symbols.push_back(symbol_info(symbol, "0.00100000", "5"));
    MutexLock lock(state_.mutex());
    inside(state_).exchange_info = info;
  };
  auto pass = [&] {
    MutexLock lock(state_.mutex());
    fake_.push_account(account({{"BTC", "1"}, {"USDT", "100"}, {"BNB", "1"}}));
    const exchange::Subscriptions subscribed = trader_.begin_pass(rows);
    trader_.settle_journal();
    std::vector<std::string> symbols;
    for (const auto& [symbol, level] : subscribed) symbols.push_back(symbol);
    return symbols;
  };
  // An armed id of a run before, when the pair was still streamed: never asked about.
  JournalRecord armed;
  armed.client_order_id = "qv-doge-armed";
  armed.pair = 1;
  armed.symbol = "DOGEUSDT";
  armed.pair_side = Side::kBuy;
  armed.armed = true;
  ASSERT_TRUE(journal_.arm({armed}, {}).ok());

  listing({"BTCUSDT"});
  const std::string why = "DOGEUSDT is not listed by the exchange; left out of market data";
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pass(), std::vector<std::string>{"BTCUSDT"});
    EXPECT_TRUE(pairs[1].left_out());
    EXPECT_TRUE(pairs[1].error_line.ends_with(" > " + why)) << pairs[1].error_line;
    EXPECT_FALSE(pairs[1].order.awaited());
    EXPECT_EQ(waiting_for(pairs[1]), why);
    EXPECT_EQ(state_.vitals().streamed_pairs(), 1);
  }
  EXPECT_EQ(heard().pair_errors, std::vector<std::string>{"DOGE/USDT: " + why});
  const std::string log = status_log();
  const size_t logged = log.find(why);
  ASSERT_NE(logged, std::string::npos) << log;
  EXPECT_EQ(log.compare(log.rfind('\n', logged) + 1, 9, "ERROR  : "), 0) << log;
  EXPECT_TRUE(fake_.queried_ids().empty()) << "the exchange was asked about an order of a symbol it does not list";
  EXPECT_TRUE(journal_.armed().size() == 1 && journal_.armed()[0].symbol == "BTCUSDT")
      << "only the streamed pair holds an armed id";
  EXPECT_FALSE(pairs[0].left_out());

  listing({"BTCUSDT", "DOGEUSDT"});
  EXPECT_EQ(pass(), (std::vector<std::string>{"BTCUSDT", "DOGEUSDT"}));
  EXPECT_FALSE(pairs[1].left_out());
  EXPECT_EQ(pairs[1].error_line, "");
  EXPECT_TRUE(pairs[1].info_line.ends_with(" > DOGEUSDT is listed by the exchange again; its market data is followed"))
      << pairs[1].info_line;
  EXPECT_EQ(heard().pair_errors.size(), 1u);
}

// Symbol statuses and listings as reads of the exchange information bring them,
// between passes: the stream goes on, and only a change of the followed pairs asks
// for a new pass.
class ExchangeListingTest : public TradingEventsTest {
 protected:
  void SetUp() override {
    TradingEventsTest::SetUp();
    ASSERT_TRUE(read({{"BTCUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}).has_value());
  }
  // A read of the exchange information listing these symbols in these statuses;
  // whether it asks for a new pass (none when the test failed).
  std::optional<bool> read(const std::vector<std::pair<std::string, std::string>>& listed,
                           const std::string& btc_min_qty = "0.00001000") {
    auto info = std::make_shared<exchange::ExchangeInfo>();
    for (const auto& [symbol, status] : listed) {
      info->symbols.push_back(symbol_info(symbol, symbol == "BTCUSDT" ? btc_min_qty : "0.00010000", "5"));
      info->symbols.back().status = status;
    }
    MutexLock lock(state_.mutex());
    return trader_.take_exchange_info(info);
  }
  // What the side decision or the operator's Sell NOW sends for BTCUSDT now.
  size_t orders_after_sell(OrderOrigin origin) {
    fake_.push_order(order_reply(31, "{}"));
    {
      MutexLock lock(state_.mutex());
      pairs[0].order.take(OrderLifecycle::Step::kEnded);
      trader_.place_sell(0, 31000, 0.01f, origin);
    }
    return fake_.orders().size();
  }
  static bool line_says(const std::string& line, const std::string& text) { return line.ends_with(" > " + text); }
};

TEST_F(ExchangeListingTest, EveryStatusButTradingKeepsOrdersOffThePair) {
  const char* const statuses[] = {"BREAK", "HALT", "AUCTION_MATCH", "PRE_TRADING", "POST_TRADING", "END_OF_DAY",
                                  "CANCEL_ONLY"};
  for (const char* status : statuses) {
    SCOPED_TRACE(status);
    ASSERT_EQ(read({{"BTCUSDT", status}, {"ETHUSDT", "TRADING"}}), false);
    const size_t before = fake_.orders().size();
    EXPECT_EQ(orders_after_sell(OrderOrigin::kDecision), before);
    EXPECT_EQ(waiting_for(pairs[0]), "BTCUSDT: the exchange has halted trading (" + std::string(status) +
                                         "); waiting for it to resume");
    ASSERT_EQ(read({{"BTCUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}), false);
    EXPECT_EQ(orders_after_sell(OrderOrigin::kDecision), before + 1) << "TRADING again resumes the orders";
  }
}

TEST_F(ExchangeListingTest, AHaltIsToldOnceRefusesManualOrdersInItsWordsAndItsEndIsNoticed) {
  const std::string why = "BTCUSDT: the exchange has halted trading (BREAK); waiting for it to resume";
  for (int n = 0; n < 2; ++n) ASSERT_EQ(read({{"BTCUSDT", "BREAK"}, {"ETHUSDT", "TRADING"}}), false);
  EXPECT_EQ(heard().pair_errors, std::vector<std::string>{"BTC/USDT: " + why});
  EXPECT_TRUE(line_says(pairs[0].error_line, why)) << pairs[0].error_line;
  EXPECT_NE(status_log().find("ERROR  : "), std::string::npos);
  EXPECT_NE(status_log().find(why), std::string::npos) << status_log();
  EXPECT_EQ(state_.vitals().symbols_trading(), (std::map<std::string, bool>{{"BTCUSDT", false}, {"ETHUSDT", true}}));
  EXPECT_EQ(manual_order_text(pairs[0], Side::kSell), why);

  EXPECT_EQ(orders_after_sell(OrderOrigin::kManual), 0u) << "a Sell NOW asked for before the halt was read";
  EXPECT_TRUE(line_says(pairs[0].error_line, why));
  EXPECT_NE(status_log().find(why + kManualMark), std::string::npos) << status_log();
  {
    MutexLock lock(state_.mutex());
    state_.request_manual_order(0, Side::kBuy);
  }
  EXPECT_FALSE(pairs[0].buy_now) << "a Buy NOW asked for during the halt would order whenever it ends";
  EXPECT_EQ(heard().pair_errors.size(), 1u) << "the same sentence is not news";

  ASSERT_EQ(read({{"BTCUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}), false);
  const std::string back = "BTCUSDT: the exchange trades it again; orders resume";
  EXPECT_TRUE(line_says(pairs[0].info_line, back)) << pairs[0].info_line;
  EXPECT_EQ(pairs[0].error_line, "");
  EXPECT_NE(status_log().find("INFO   : "), std::string::npos);
  EXPECT_NE(status_log().find(back), std::string::npos);
  EXPECT_EQ(state_.vitals().symbols_trading().at("BTCUSDT"), true);
  EXPECT_EQ(orders_after_sell(OrderOrigin::kManual), 1u);
}

TEST_F(ExchangeListingTest, NewRulesTakeEffectWithoutANewPass) {
  ASSERT_EQ(pairs[0].qty_decimals, 5);
  EXPECT_EQ(read({{"BTCUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}, "0.00100000"), false);
  EXPECT_EQ(pairs[0].qty_decimals, 3);
}

// A pair listed at the last read and absent now is delisted: left out of market data,
// told once in its own words, and a new pass follows the others without it; its row
// stays as it was. Listed again, it is followed at the next pass.
TEST_F(ExchangeListingTest, ADelistedPairIsLeftOutToldOnceAndTheOthersTradeOn) {
  const std::vector<PairConfig> rows = stored_pairs;
  const std::string why = "BTCUSDT is no longer listed by the exchange";
  EXPECT_EQ(read({{"ETHUSDT", "TRADING"}}), true) << "the stream must drop it";
  EXPECT_EQ(pairs[0].market_data, MarketData::kDelisted);
  EXPECT_TRUE(line_says(pairs[0].error_line, why)) << pairs[0].error_line;
  EXPECT_EQ(waiting_for(pairs[0]), why);
  EXPECT_EQ(read({{"ETHUSDT", "TRADING"}}), false);
  EXPECT_EQ(pairs[0].market_data, MarketData::kDelisted) << "still delisted, not merely unlisted";
  const std::string log = status_log();
  EXPECT_EQ(log.find(why), log.rfind(why)) << "a read that changes nothing says nothing\n" << log;
  EXPECT_EQ(state_.vitals().symbols_trading().at("BTCUSDT"), false);

  exchange::Subscriptions subscribed;
  {
    MutexLock lock(state_.mutex());
    fake_.push_account(account({{"BTC", "1"}, {"ETH", "1"}, {"USDT", "100"}, {"BNB", "1"}}));
    subscribed = trader_.begin_pass(rows);
  }
  EXPECT_EQ(subscribed, (exchange::Subscriptions{{"ETHUSDT", "5"}}));
  EXPECT_EQ(pairs[0].market_data, MarketData::kDelisted);
  EXPECT_EQ(stored_pairs, rows) << "its row stays as it was";
  EXPECT_EQ(heard().pair_errors, std::vector<std::string>{"BTC/USDT: " + why});
  event("BTCUSDT", "31001", "31000");
  EXPECT_EQ(pairs[0].best_bid, 0) << "no market data for it";

  EXPECT_EQ(read({{"BTCUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}), true) << "the stream must take it again";
  EXPECT_FALSE(pairs[0].left_out());
  EXPECT_EQ(pairs[0].error_line, "");
}

}  // namespace
}  // namespace quolva::testing
