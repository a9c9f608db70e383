// What becomes of an order: the journal record written before it is sent (or the
// armed id it goes out with, which nothing written delays), the
// order wait that asks the exchange when the order is gone from the open orders,
// an order whose request got no clear answer, and the settling of the journal's
// pending orders when a pass starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

class OrderOutcomeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(journal_.load().ok());
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
  }

  std::vector<JournalRecord> armed_on_disk() const {
    OrderJournal again((dir_ / "config/orders.journal").string());
    EXPECT_TRUE(again.load().ok());
    return again.armed();
  }
  // The armed id on disk for pair `pair`, empty when there is none.
  std::string armed_id_of(int pair) const {
    for (const JournalRecord& r : armed_on_disk())
      if (r.pair == pair) return r.client_order_id;
    return "";
  }
  std::vector<PairConfig> pair_list_on_disk() const {
    auto read = read_pair_list((dir_ / "config/exchange.cfg").string());
    EXPECT_TRUE(read.ok()) << read.error().text;
    return read.ok() ? read.value() : std::vector<PairConfig>{};
  }
};

TEST_F(OrderOutcomeTest, TheRecordIsOnDiskBeforeTheRequestLeaves) {
  std::vector<JournalRecord> seen_by_exchange;
  fake_.on_order([&] { seen_by_exchange = journal_on_disk(); });
  fake_.push_order(order_reply(7'000'000'001, "{}"));
  sell_btc(30000);

  ASSERT_EQ(fake_.orders().size(), 1u);
  const std::string id = fake_.orders()[0].client_order_id;
  ASSERT_EQ(seen_by_exchange.size(), 1u);
  const JournalRecord& r = seen_by_exchange[0];
  EXPECT_EQ(r.client_order_id, id);
  EXPECT_EQ(r.pair, 0);
  EXPECT_EQ(r.symbol, "BTCUSDT");
  EXPECT_EQ(r.side, Side::kSell);
  EXPECT_EQ(r.pair_side, Side::kSell);
  EXPECT_FLOAT_EQ(r.price, 30000);
  EXPECT_EQ(r.quantity, "0.01");
  EXPECT_EQ(pairs[0].order.client_id(), id);
  EXPECT_EQ(pairs[0].order.order_id(), 7'000'000'001);

  // Each order has its own id.
  pairs[1].buy_amount = 100;
  pairs[1].qty_decimals = 3;
  {
    MutexLock lock(state_.mutex());
    trader_.place_buy(1, 2000, 0.01f);
  }
  ASSERT_EQ(fake_.orders().size(), 2u);
  EXPECT_NE(fake_.orders()[1].client_order_id, id);
}

TEST_F(OrderOutcomeTest, NoOrderIsSentWhenItsRecordCannotBeWritten) {
  // The config directory replaced by a file: nothing can be created in it.
  std::filesystem::remove_all(dir_ / "config");
  test_files::write_all(dir_ / "config", "not a directory");
  sell_btc(30000);
  EXPECT_TRUE(fake_.orders().empty());
  EXPECT_FALSE(pairs[0].order.awaited());
  EXPECT_NE(pairs[0].error_line.find("Sell Order Error : "), std::string::npos) << pairs[0].error_line;
  EXPECT_NE(status_log().find("Sell Order Error : "), std::string::npos);
}

// The awaited order is gone from the open orders: only the exchange's word on it
// decides whether the pair flips.
TEST_F(OrderOutcomeTest, AnOrderGoneFromTheOpenOrdersFlipsThePairOnlyWhenSomethingFilled) {
  struct Case {
    const char* name;
    Result<exchange::Order> reply;
    bool flips;
    bool still_awaited;
    bool done;  // its journal record is settled
  };
  const Case cases[] = {
      {"filled", queried_order(11, "FILLED", "0.01000000"), true, false, true},
      {"expired after a part filled", queried_order(11, "EXPIRED", "0.00400000"), true, false, true},
      {"cancelled after a part filled", queried_order(11, "CANCELED", "0.00100000"), true, false, true},
      {"expired with nothing filled", queried_order(11, "EXPIRED", "0.00000000"), false, false, true},
      {"rejected", queried_order(11, "REJECTED", "0"), false, false, true},
      {"still new after all", queried_order(11, "NEW", "0.00000000"), false, true, false},
      {"the query fails", Error{"Timeout was reached"}, false, true, false},
      {"an acknowledged order unknown", api_error(-2013, "Order does not exist."), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pairs({row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)});
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
    fake_.push_order(order_reply(11, "{}"));
    sell_btc(31000);
    ASSERT_EQ(pairs[0].order.order_id(), 11);
    const std::string id = pairs[0].order.client_id();

    fake_.push_open_orders(std::vector<exchange::Order>{});
    fake_.push_query(c.reply);
    event("BTCUSDT", "30001", "30000");

    ASSERT_FALSE(fake_.queried_ids().empty());
    EXPECT_EQ(fake_.queried_ids().back(), id);
    EXPECT_EQ(pairs[0].side, c.flips ? Side::kBuy : Side::kSell);
    EXPECT_EQ(stored_pairs[0].side, c.flips ? "buy" : "sell");
    EXPECT_EQ(pairs[0].order.awaited(), c.still_awaited);
    bool pending = false;
    for (const auto& r : journal_on_disk()) pending |= r.client_order_id == id;
    EXPECT_EQ(pending, !c.done);
    if (c.flips) {
      EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 31000);
      EXPECT_EQ(pair_list_on_disk().at(0).side, "buy");
    }
    if (c.done && !c.flips) {
      EXPECT_NE(pairs[0].order_line.find("nothing filled"), std::string::npos) << pairs[0].order_line;
      // The pair trades on: its next decision may place an order again.
      EXPECT_EQ(pairs[0].order.client_id(), "");
    }
    if (c.still_awaited) {
      // Waiting goes on: no new order is placed for the pair.
      const size_t orders = fake_.orders().size();
      fake_.push_open_orders(std::vector<exchange::Order>{});
      fake_.push_query(c.reply);
      event("BTCUSDT", "30001", "30000");
      EXPECT_EQ(fake_.orders().size(), orders);
      EXPECT_TRUE(pairs[0].order.awaited());
      pairs[0].order.take(OrderLifecycle::Step::kEnded);  // let the next case start clean
      ASSERT_TRUE(journal_.mark_done(id).ok());
    }
  }
}

// The order request got no clear answer: it may or may not be on the exchange. It is
// never sent again; the pair awaits it by its client order id.
TEST_F(OrderOutcomeTest, AnOrderWithoutAClearAnswerIsAskedForNotSentAgain) {
  struct Case {
    const char* name;
    Error failure;
    Result<exchange::Order> fate;
    Side side_after;
  };
  const Case cases[] = {
      {"no reply, then unknown to the exchange", Error{"Timeout was reached"},
       api_error(-2013, "Order does not exist."), Side::kSell},
      {"a 503, then found filled", Error{"HTTP 503", 0, 503}, queried_order(12, "FILLED", "0.01"), Side::kBuy},
      {"the backend timed out, then found filled",
       Error{"<APIError> code=-1007, msg=Timeout waiting for response from backend server.", -1007, 408},
       queried_order(12, "FILLED", "0.01"), Side::kBuy},
      {"an unreadable 200, then found expired", Error{"bad reply from /api/v3/order: no integer", 0, 200},
       queried_order(12, "EXPIRED", "0.00000000"), Side::kSell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pairs({row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)});
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
    const size_t sent = fake_.orders().size();
    fake_.push_order(c.failure);
    sell_btc(31000);
    ASSERT_EQ(fake_.orders().size(), sent + 1);
    EXPECT_TRUE(pairs[0].order.awaited());
    EXPECT_EQ(pairs[0].order.order_id(), 0);
    const std::string id = pairs[0].order.client_id();
    ASSERT_EQ(journal_on_disk().size(), 1u);

    // The exchange cannot tell yet: the pair keeps waiting and sends nothing.
    pairs[0].sell_now = true;
    fake_.push_query(Error{"Could not connect"});
    event("BTCUSDT", "30001", "30000");
    EXPECT_EQ(fake_.orders().size(), sent + 1);
    EXPECT_TRUE(pairs[0].order.awaited());

    fake_.push_query(c.fate);
    event("BTCUSDT", "30001", "30000");
    EXPECT_EQ(fake_.orders().size(), sent + 1);
    EXPECT_EQ(fake_.queried_ids().back(), id);
    EXPECT_FALSE(pairs[0].order.awaited());
    EXPECT_EQ(pairs[0].side, c.side_after);
    EXPECT_TRUE(journal_on_disk().empty());
  }
}

TEST_F(OrderOutcomeTest, AnOrderTheExchangeRefusedIsSettledAtOnce) {
  fake_.push_order(api_error(-2010, "Account has insufficient balance for requested action."));
  sell_btc(31000);
  EXPECT_FALSE(pairs[0].order.awaited());
  EXPECT_TRUE(journal_on_disk().empty());
  EXPECT_TRUE(fake_.queried_ids().empty());
}

// --- settling the journal when a pass starts

class SettleJournalTest : public OrderOutcomeTest {
 protected:
  // A sell of pair 0 at 31000 sent by a process that was killed before it recorded
  // the fill: on disk the pair is still on the sell side.
  void SetUp() override {
    OrderOutcomeTest::SetUp();
    ASSERT_TRUE(journal_.record(record_).ok());
  }
  const JournalRecord record_{"qv-killed-1", 0, "BTCUSDT", Side::kSell, Side::kSell, 31000, "0.01"};
};

TEST_F(SettleJournalTest, EachOutcomeOfAPendingOrderIsAppliedOnceAndReported) {
  struct Case {
    const char* name;
    Result<exchange::Order> reply;
    bool already_flipped;  // the pair list on disk already had the fill
    Side side_after;
    bool awaiting_after;
    bool pending_after;
    const char* line;  // in the status log and on the pair's info line
  };
  const Case cases[] = {
      {"filled", queried_order(21, "FILLED", "0.01"), false, Side::kBuy, false, false, "filled while"},
      {"filled in part, then expired", queried_order(21, "EXPIRED", "0.004"), false, Side::kBuy, false, false,
       "filled while"},
      {"filled and already recorded", queried_order(21, "FILLED", "0.01"), true, Side::kBuy, false, false,
       "already recorded"},
      {"still open", queried_order(21, "NEW", "0"), false, Side::kSell, true, true, "still open"},
      {"expired with nothing filled", queried_order(21, "EXPIRED", "0.00000000"), false, Side::kSell, false, false,
       "nothing filled"},
      {"never reached the exchange", api_error(-2013, "Order does not exist."), false, Side::kSell, false, false,
       "never reached the exchange"},
      {"the exchange cannot be asked", Error{"Could not connect"}, false, Side::kSell, true, true,
       "no new order for the pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pairs({c.already_flipped ? row("btc", "usdt", "buy", 100, 31000) : row("btc", "usdt", "sell", 100, 0),
               row("eth", "usdt", "buy", 0, 100)});
    ASSERT_TRUE(journal_.load().ok());
    if (journal_.pending().empty()) {
      ASSERT_TRUE(journal_.record(record_).ok());
    }
    const int64_t changes = change_count;
    fake_.push_query(c.reply);
    settle();

    EXPECT_EQ(fake_.queried_ids().back(), "qv-killed-1");
    EXPECT_EQ(pairs[0].side, c.side_after);
    EXPECT_EQ(pairs[0].order.awaited(), c.awaiting_after);
    EXPECT_EQ(journal_on_disk().size(), c.pending_after ? 1u : 0u);
    EXPECT_NE(pairs[0].info_line.find(c.line), std::string::npos) << pairs[0].info_line;
    EXPECT_NE(status_log().rfind(c.line), std::string::npos);
    EXPECT_EQ(pairs[1].side, Side::kBuy);  // the other pair is not touched
    if (c.side_after == Side::kBuy) {
      EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 31000);
      if (!c.already_flipped) {
        const auto on_disk = pair_list_on_disk();
        ASSERT_EQ(on_disk.size(), 2u);
        EXPECT_EQ(on_disk[0].side, "buy");
        EXPECT_FLOAT_EQ(on_disk[0].last_sell_price, 31000);
        EXPECT_EQ(change_count, changes + 1);
      }
    }
    if (c.awaiting_after) {
      // No new order while the order is unsettled, even on request.
      pairs[0].sell_now = true;
      if (pairs[0].order.order_id() != 0) {
        fake_.push_open_orders(std::vector{open_order("BTCUSDT", 21)});
      } else {
        fake_.push_query(Error{"Could not connect"});
      }
      event("BTCUSDT", "30001", "30000");
      EXPECT_TRUE(fake_.orders().empty());
      EXPECT_TRUE(pairs[0].order.awaited());
    }
    std::filesystem::remove(dir_ / "config/exchange.cfg");
  }
}

TEST_F(SettleJournalTest, AnOrderOfAPairNoLongerListedIsSettledWithoutTouchingOthers) {
  set_pairs({row("eth", "usdt", "buy", 0, 100)});
  fake_.push_query(queried_order(21, "FILLED", "0.01"));
  settle();
  EXPECT_EQ(pairs[0].side, Side::kBuy);
  EXPECT_FALSE(pairs[0].order.awaited());
  EXPECT_TRUE(journal_on_disk().empty());
  EXPECT_NE(status_log().find("no longer listed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/exchange.cfg"));
}

TEST_F(SettleJournalTest, ARecordMovedToAnotherPositionFindsItsPairBySymbol) {
  set_pairs({row("eth", "usdt", "buy", 0, 100), row("btc", "usdt", "sell", 100, 0)});
  fake_.push_query(queried_order(21, "FILLED", "0.01"));
  settle();
  EXPECT_EQ(pairs[0].side, Side::kBuy);
  EXPECT_EQ(pairs[1].side, Side::kBuy);
  EXPECT_FLOAT_EQ(pairs[1].last_sell_price, 31000);
  EXPECT_EQ(pair_list_on_disk().at(1).side, "buy");
}

// --- armed client order ids

TEST_F(OrderOutcomeTest, AnArmedPairOrdersWithNothingWrittenBeforeTheRequestAndIsArmedAgainAfterItsFill) {
  settle();  // nothing pending: both pairs are armed for their sides
  EXPECT_EQ(armed_on_disk(),
            (std::vector<JournalRecord>{
                {armed_id_of(0), 0, "BTCUSDT", Side::kSell, Side::kSell, 0, "", true},
                {armed_id_of(1), 1, "ETHUSDT", Side::kBuy, Side::kBuy, 0, "", true}}));
  const std::string sell_id = armed_id_of(0);
  const std::string eth_id = armed_id_of(1);
  ASSERT_FALSE(sell_id.empty());

  const std::string before = read_all(dir_ / "config/orders.journal");
  std::string at_request;
  fake_.on_order([&] { at_request = read_all(dir_ / "config/orders.journal"); });
  fake_.push_order(order_reply(7'000'000'001, "{}"));
  sell_btc(30000);
  ASSERT_EQ(fake_.orders().size(), 1u);
  EXPECT_EQ(fake_.orders()[0].client_order_id, sell_id);
  EXPECT_EQ(at_request, before) << "the journal was written between the decision and the request";
  // The order's details follow its request.
  ASSERT_EQ(journal_on_disk(),
            (std::vector<JournalRecord>{{sell_id, 0, "BTCUSDT", Side::kSell, Side::kSell, 30000, "0.01"}}));
  EXPECT_EQ(armed_id_of(0), "");

  // The fill flips the pair to buying: it is armed for a buy under a new id.
  fake_.push_open_orders(std::vector<exchange::Order>{});
  fake_.push_query(queried_order(7'000'000'001, "FILLED", "0.01"));
  event("BTCUSDT", "30001", "30000");
  ASSERT_EQ(pairs[0].side, Side::kBuy);
  EXPECT_TRUE(journal_on_disk().empty());
  const auto armed = armed_on_disk();
  ASSERT_EQ(armed.size(), 2u);
  const std::string buy_id = armed_id_of(0);
  EXPECT_NE(buy_id, "");
  EXPECT_NE(buy_id, sell_id);
  EXPECT_EQ(armed_id_of(1), eth_id);
  for (const JournalRecord& r : armed) {
    if (r.pair != 0) continue;
    EXPECT_EQ(r.side, Side::kBuy);
    EXPECT_EQ(r.pair_side, Side::kBuy);
  }

  // A manual sell against the buy side has no armed id: its record comes first.
  std::vector<JournalRecord> seen_by_exchange;
  fake_.on_order([&] { seen_by_exchange = journal_on_disk(); });
  fake_.push_order(api_error(-2010, "Account has insufficient balance for requested action."));
  sell_btc(30000);
  ASSERT_EQ(seen_by_exchange.size(), 1u);
  EXPECT_NE(seen_by_exchange[0].client_order_id, buy_id);
  EXPECT_EQ(armed_id_of(0), buy_id);
}

TEST_F(OrderOutcomeTest, APairWhoseSideAnOperatorChangedIsArmedAgainAtItsNextEvent) {
  settle();
  const std::string sell_id = armed_id_of(0);
  ASSERT_FALSE(sell_id.empty());
  {
    // As the dashboard applies an edited row.
    MutexLock lock(state_.mutex());
    stored_pairs[0].side = "buy";
    pairs[0].take_settings(stored_pairs[0]);
  }
  event("BTCUSDT", "30001", "30000");
  const auto armed = armed_on_disk();
  ASSERT_EQ(armed.size(), 2u);
  for (const JournalRecord& r : armed) {
    EXPECT_NE(r.client_order_id, sell_id) << "the id armed for a sell is dropped";
    if (r.pair != 0) continue;
    EXPECT_EQ(r.side, Side::kBuy);
    EXPECT_EQ(r.pair_side, Side::kBuy);
  }
}

// A process was killed after it had taken pair 0's armed sell id for an order: the
// next start cannot tell from the journal whether the request left, and asks.
TEST_F(OrderOutcomeTest, AnArmedIdIsSettledByWhatTheExchangeKnowsOfIt) {
  const JournalRecord armed{"qv-armed-1", 0, "BTCUSDT", Side::kSell, Side::kSell, 0, "", true};
  exchange::Order filled = queried_order(21, "FILLED", "0.01000000");
  filled.cummulative_quote_qty = "310.00000000";  // 31000 a unit
  exchange::Order open = queried_order(21, "NEW", "0.00000000");
  open.price = "0.00000000";
  const Result<exchange::Order> unknown = api_error(-2013, "Order does not exist.");
  struct Case {
    const char* name;
    std::vector<PairConfig> rows;  // the pair list at the next start
    Result<exchange::Order> reply;
    bool same_id_kept;  // qv-armed-1 is still armed on disk for the BTC pair
    Side side_after;
    bool awaiting_after;
  };
  const Case cases[] = {
      {"killed before the request", {row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)}, unknown,
       true, Side::kSell, false},
      {"killed before the request, the pair's side edited since",
       {row("btc", "usdt", "buy", 100, 0), row("eth", "usdt", "buy", 0, 100)}, unknown, false, Side::kBuy, false},
      {"killed before the request, another pair in its row since",
       {row("eth", "usdt", "buy", 0, 100), row("btc", "usdt", "sell", 100, 0)}, unknown, false, Side::kBuy, false},
      {"killed after the request, filled", {row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)},
       filled, false, Side::kBuy, false},
      // Its armed line stands for the awaited order until the order is done.
      {"killed after the request, still open", {row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)},
       open, true, Side::kSell, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "config/orders.journal");
    std::filesystem::remove(dir_ / "config/exchange.cfg");
    OrderJournal journal((dir_ / "config/orders.journal").string());
    ASSERT_TRUE(journal.load().ok());
    ASSERT_TRUE(journal.arm({armed}, {}).ok());
    set_pairs(c.rows);
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
    // A new process over the files.
    Ledger ledger((dir_ / "ledger").string(), false);
    Trader trader(state_, fake_, (dir_ / ".prgrunok").string(), journal, ledger);
    const size_t queries = fake_.queried_ids().size();
    const size_t sent = fake_.orders().size();
    fake_.push_query(c.reply);
    {
      MutexLock lock(state_.mutex());
      trader.settle_journal();
    }
    ASSERT_EQ(fake_.queried_ids().size(), queries + 1) << "only the armed id is asked about";
    EXPECT_EQ(fake_.queried_ids().back(), "qv-armed-1");
    EXPECT_EQ(fake_.orders().size(), sent);
    EXPECT_EQ(pairs[0].side, c.side_after);
    EXPECT_EQ(pairs[0].order.awaited(), c.awaiting_after);
    const int btc = pairs[0].symbol() == "BTCUSDT" ? 0 : 1;
    EXPECT_EQ(armed_id_of(btc) == "qv-armed-1", c.same_id_kept) << armed_id_of(btc);
    // Every resting pair is armed; no id is armed twice.
    std::set<std::string> ids;
    for (const JournalRecord& r : armed_on_disk()) EXPECT_TRUE(ids.insert(r.client_order_id).second);
    EXPECT_EQ(armed_on_disk().size(), 2u);
    if (c.reply.ok() && c.reply.value().status == "FILLED") {
      // The price is the exchange's: the armed line has none.
      EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 31000);
      EXPECT_EQ(pair_list_on_disk().at(0).side, "buy");
      EXPECT_FLOAT_EQ(pair_list_on_disk().at(0).last_sell_price, 31000);
      EXPECT_TRUE(ledger.contains("qv-armed-1"));
    }
    if (c.awaiting_after) {
      // It fills later: the flip takes the exchange's price then.
      EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 0);
      fake_.push_open_orders(std::vector<exchange::Order>{});
      fake_.push_query(filled);
      {
        MutexLock lock(state_.mutex());
        trader.on_depth_event(depth("BTCUSDT", "30001", "30000"));
      }
      EXPECT_EQ(pairs[0].side, Side::kBuy);
      EXPECT_FLOAT_EQ(pairs[0].last_sell_price, 31000);
      EXPECT_FLOAT_EQ(pair_list_on_disk().at(0).last_sell_price, 31000);
      EXPECT_NE(armed_id_of(0), "qv-armed-1");
      EXPECT_NE(armed_id_of(0), "");
    }
    if (c.same_id_kept && !c.awaiting_after) {
      // The next sell goes out under the same id.
      fake_.push_order(order_reply(22, "{}"));
      {
        MutexLock lock(state_.mutex());
        trader.place_sell(0, 30500, 0.01f);
      }
      ASSERT_EQ(fake_.orders().size(), sent + 1);
      EXPECT_EQ(fake_.orders().back().client_order_id, "qv-armed-1");
    }
  }
}

}  // namespace
}  // namespace quolva::testing