// Every fill gets exactly one ledger row, as part of applying its outcome: from the
// order's FULL reply, from the trade list when the reply was lost, again at start
// for a journal record whose row is missing, never twice; a ledger that cannot be
// written leaves trading alone and the journal holding the fill until it can.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "trading_state_for_tests.h"

namespace quolva::testing {
namespace {

exchange::OrderReply full_reply(int64_t id, std::vector<exchange::TradeFill> fills) {
  exchange::OrderReply reply;
  reply.order_id = id;
  reply.raw = "{}";
  reply.status = "FILLED";
  reply.transact_time_ms = 1797377400000;
  reply.fills = std::move(fills);
  return reply;
}

class FillLedgerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(journal_.load().ok());
    EXPECT_TRUE(ledger_.load().empty());
    pairs[0].sell_quantity = 0.01;
    pairs[0].qty_decimals = 5;
  }

  // The next event finds the order gone and the exchange saying it filled.
  void fill_seen(int64_t order_id) {
    fake_.push_open_orders(std::vector<exchange::Order>{});
    fake_.push_query(queried_order(order_id, "FILLED", "0.01000000"));
    event("BTCUSDT", "30001", "30000");
  }
  // The ledger as the next process start reads it.
  std::vector<LedgerRow> rows_on_disk() const {
    Ledger again((dir_ / "ledger").string(), false);
    EXPECT_TRUE(again.load().empty());
    return again.last_rows(100, "");
  }
};

TEST_F(FillLedgerTest, AFillTakesItsRowAndFeeFromTheFullReply) {
  fake_.push_order(full_reply(11, {{"31000", "0.006", "0.186", "USDT", 1, 0}, {"30990", "0.004", "0.12396", "USDT", 2, 0}}));
  sell_btc(31000);
  fill_seen(11);

  ASSERT_EQ(pairs[0].side, Side::kBuy);
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  const LedgerRow& r = rows[0];
  EXPECT_EQ(r.pair, "BTC/USDT");
  EXPECT_EQ(r.side, Side::kSell);
  EXPECT_EQ(r.order_id, 11);
  EXPECT_EQ(r.client_order_id, fake_.orders()[0].client_order_id);
  EXPECT_EQ(r.time_ms, 1797377400000);
  // Exact from the reply's texts: (0.006 × 31000 + 0.004 × 30990) ÷ 0.01, with the
  // exchange information's places (8 where the fixture's says nothing).
  EXPECT_EQ(r.quantity.text(), "0.01000000");
  EXPECT_EQ(r.price.text(), "30996.00000000");
  EXPECT_EQ(r.quote_amount.text(), "309.96000000");
  EXPECT_EQ(r.fee.text(), "0.30996000");
  EXPECT_EQ(r.fee_asset, "USDT");
  ASSERT_TRUE(r.fee_in_quote.has_value());
  EXPECT_EQ(r.fee_in_quote->text(), "0.30996000");
  // No earlier buy in the ledger: the pair's own last buy price (100) is the reference.
  EXPECT_EQ(r.profit.text(), "308.96000000");
  EXPECT_EQ(r.profit_pct.text(), "30896.0000");
  EXPECT_FALSE(r.paper);
  EXPECT_TRUE(fake_.trade_list_ids().empty());
  EXPECT_TRUE(journal_on_disk().empty());
  EXPECT_EQ(ledger_.rows_written(), 1);
}

TEST_F(FillLedgerTest, AFillWhoseReplyWasLostTakesItsFeesFromTheTradeList) {
  fake_.push_order(Error{"Timeout was reached"});
  sell_btc(31000);
  ASSERT_TRUE(pairs[0].order.awaited());
  fake_.push_trades(std::vector<exchange::TradeFill>{{"30500", "0.01", "0.0004", "BNB", 7, 1797377401000}});
  fake_.push_query(queried_order(12, "FILLED", "0.01000000"));
  event("BTCUSDT", "30001", "30000");

  ASSERT_EQ(fake_.trade_list_ids(), std::vector<int64_t>{12});
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].order_id, 12);
  EXPECT_EQ(rows[0].time_ms, 1797377401000);
  EXPECT_EQ(rows[0].fee_asset, "BNB");
  EXPECT_EQ(rows[0].fee.text(), "0.00040000");
  EXPECT_FALSE(rows[0].fee_in_quote.has_value());  // BNBUSDT is not streamed here
  EXPECT_TRUE(journal_on_disk().empty());
}

TEST_F(FillLedgerTest, ABnbFeeIsValuedWhileBnbAgainstTheQuoteIsStreamed) {
  set_pairs({row("btc", "usdt", "sell", 100, 0), row("bnb", "usdt", "sell", 300, 0)});
  pairs[0].sell_quantity = 0.01;
  pairs[0].qty_decimals = 5;
  pairs[1].best_bid = 299;
  pairs[1].best_ask = 301;
  fake_.push_order(full_reply(11, {{"31000", "0.01", "0.001", "BNB", 1, 0}}));
  sell_btc(31000);
  fill_seen(11);
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].fee_in_quote.has_value());
  EXPECT_EQ(rows[0].fee_in_quote->text(), "0.30000000");  // at the middle of 299 and 301
}

TEST_F(FillLedgerTest, ALedgerThatCannotBeWrittenLeavesTradingAloneAndTheJournalHoldingTheFill) {
  test_files::write_all(dir_ / "ledger", "a file where the folder should be");
  fake_.push_order(full_reply(11, {{"31000", "0.01", "0.31", "USDT", 1, 0}}));
  sell_btc(31000);
  fill_seen(11);

  EXPECT_EQ(pairs[0].side, Side::kBuy);  // the flip is applied and saved
  EXPECT_EQ(stored_pairs[0].side, "buy");
  ASSERT_EQ(journal_on_disk().size(), 1u);
  EXPECT_NE(global_error_line.find("Ledger: cannot write the row"), std::string::npos) << global_error_line;
  const auto times_said = [&] {
    const std::string log = status_log();
    int n = 0;
    for (size_t at = 0; (at = log.find("Ledger: cannot write the row", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(times_said(), 1);

  // Said once: the retries that fail again add nothing.
  counted_events = 60;
  event("BTCUSDT", "30001", "30000");
  EXPECT_EQ(times_said(), 1);
  ASSERT_EQ(journal_on_disk().size(), 1u);

  // Writable again: the next retry writes the row from the reply kept, and the
  // record is done.
  std::filesystem::remove(dir_ / "ledger");
  counted_events = 120;
  event("BTCUSDT", "30001", "30000");
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fee.text(), "0.31000000");
  EXPECT_TRUE(journal_on_disk().empty());
  EXPECT_NE(status_log().find("Ledger: rows are written again"), std::string::npos);
}

// A fill whose profit against a stored price far off the market would not fit is
// still recorded, its profit 0 and a status line saying why; one whose own amounts do
// not fit is not written at all, and the journal keeps it.
TEST_F(FillLedgerTest, AFigureOutOfRangeKeepsTheRowWithoutItsProfitOrRefusesIt) {
  set_pairs({row("btc", "usdt", "buy", 0, 0.0001f)});  // the last sell price typed wrong
  pairs[0].buy_amount = 310;
  pairs[0].qty_decimals = 5;
  fake_.push_order(full_reply(11, {{"31000", "0.01", "0.00001", "BTC", 1, 0}}));
  {
    MutexLock lock(state_.mutex());
    trader_.place_buy(0, 31000, 0.01f);
  }
  fill_seen(11);
  auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].profit.text(), "0.00000000");
  EXPECT_EQ(rows[0].quantity.text(), "0.01000000");
  EXPECT_NE(status_log().find(": its profit against 0.0001 is out of range; its profit is recorded as 0"),
            std::string::npos)
      << status_log();
  EXPECT_TRUE(journal_on_disk().empty());

  set_pairs({row("btc", "usdt", "sell", 100, 0)});
  pairs[0].sell_quantity = 0.01;
  pairs[0].qty_decimals = 5;
  fake_.push_order(full_reply(12, {{"98765.43", "90000000000", "0", "USDT", 2, 0}}));
  sell_btc(31000);
  fill_seen(12);
  EXPECT_EQ(rows_on_disk().size(), 1u);
  EXPECT_NE(status_log().find("the quote amount is out of range; trading goes on and the order journal keeps the fill"),
            std::string::npos)
      << status_log();
  ASSERT_EQ(journal_on_disk().size(), 1u);
}

// At start, a filled order of the journal gets its row only when the ledger lacks it,
// whatever else of its outcome reached the disk before the process stopped.
TEST_F(FillLedgerTest, SettlingAtStartWritesEachMissingRowOnceAndNoOther) {
  struct Case {
    const char* name;
    bool flip_saved;    // the pair list already holds the flip
    bool row_in_ledger; // the row was written too
    size_t rows_after;
  };
  const Case cases[] = {
      {"killed before anything was saved", false, false, 1},
      {"killed after the pair list, before the row", true, false, 1},
      {"killed after both, before the journal's done line", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "ledger");
    std::filesystem::remove(dir_ / "config/orders.journal");
    ASSERT_TRUE(journal_.load().ok());
    set_pairs({row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)});
    JournalRecord record{"qv-settle-1", 0, "BTCUSDT", Side::kSell, Side::kSell, 31000, "0.01"};
    ASSERT_TRUE(journal_.record(record).ok());
    if (c.flip_saved) {
      pairs[0].side = Side::kBuy;
      stored_pairs[0].side = "buy";
    }
    Ledger ledger_before_stop((dir_ / "ledger").string(), false);
    if (c.row_in_ledger) {
      LedgerRow row = row_of_trades({{"31000", "0.01", "0.31", "USDT", 1, 0}}, Side::kSell, "BTC", "USDT", {},
                                    1797377400000, Decimal())
                          .value();
      row.client_order_id = record.client_order_id;
      row.order_id = 21;
      ASSERT_TRUE(ledger_before_stop.append(row).ok());
    }
    // What the next start reads.
    ASSERT_TRUE(journal_.load().ok());
    Ledger ledger((dir_ / "ledger").string(), false);
    EXPECT_TRUE(ledger.load().empty());
    Trader trader(state_, fake_, (dir_ / ".prgrunok").string(), journal_, ledger);
    fake_.push_query(queried_order(21, "FILLED", "0.01000000"));
    {
      MutexLock lock(state_.mutex());
      trader.settle_journal();
    }
    const auto rows = rows_on_disk();
    ASSERT_EQ(rows.size(), c.rows_after);
    EXPECT_EQ(rows[0].client_order_id, "qv-settle-1");
    EXPECT_EQ(rows[0].order_id, 21);
    EXPECT_EQ(pairs[0].side, Side::kBuy);
    EXPECT_TRUE(journal_on_disk().empty());
  }
}

TEST_F(FillLedgerTest, AFillOfAPairNoLongerListedIsStillKeptInTheLedger) {
  JournalRecord record{"qv-gone-1", 0, "XRPUSDT", Side::kBuy, Side::kBuy, 0.5f, "100"};
  ASSERT_TRUE(journal_.record(record).ok());
  auto info = std::make_shared<exchange::ExchangeInfo>();
  info->symbols.push_back(symbol_info("XRPUSDT", "1.00000000", "5.00000000"));
  info->symbols.back().base_asset = "XRP";
  info->symbols.back().quote_asset = "USDT";
  {
    MutexLock lock(state_.mutex());
    inside(state_).exchange_info = info;
  }
  fake_.push_query(queried_order(31, "FILLED", "100.00000000"));
  fake_.push_trades(std::vector<exchange::TradeFill>{{"0.5", "100", "0.1", "XRP", 9, 1797377400000}});
  settle();
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pair, "XRP/USDT");
  EXPECT_EQ(rows[0].side, Side::kBuy);
  ASSERT_TRUE(rows[0].fee_in_quote.has_value());
  EXPECT_EQ(rows[0].fee_in_quote->text(), "0.05000000");
  EXPECT_TRUE(journal_on_disk().empty());
}

// A Buy NOW on the sell side whose fill the daemon did not see before it stopped: the
// next start applies it (the pair stays on the sell side at the order's price) and
// its ledger row, like its journal record, says the operator asked for it.
TEST_F(FillLedgerTest, AManualOrderSettledAfterARestartKeepsItsSideAndItsMark) {
  JournalRecord record{"qv-manual-1", 0, "BTCUSDT", Side::kBuy, Side::kSell, 30500, "0.01"};
  record.manual = true;
  ASSERT_TRUE(journal_.record(record).ok());
  ASSERT_TRUE(journal_.load().ok());
  fake_.push_query(queried_order(41, "FILLED", "0.01000000"));
  fake_.push_trades(std::vector<exchange::TradeFill>{{"30500", "0.01", "0.305", "USDT", 5, 1797377400000}});
  settle();
  EXPECT_EQ(pairs[0].side, Side::kSell);
  EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 30500);
  EXPECT_EQ(stored_pairs[0].side, "sell");
  const auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].manual);
  EXPECT_EQ(rows[0].side, Side::kBuy);
  EXPECT_NE(order_log().find("OrderID : 41 FILLED (manual)"), std::string::npos) << order_log();
  EXPECT_TRUE(journal_on_disk().empty());
}

}  // namespace
}  // namespace quolva::testing
