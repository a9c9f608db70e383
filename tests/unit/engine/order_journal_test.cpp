// The order journal: what survives a restart, a torn last line, and compaction; armed
// ids and how they give way to their orders' records.
#include "engine/order_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "../test_files.h"

namespace quolva {
namespace {

class OrderJournalTest : public ::testing::Test {
 protected:
  OrderJournalTest() : dir_(test_files::make_temp_dir("quolva-journal")) {}
  ~OrderJournalTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path() const { return (dir_ / "orders.journal").string(); }
  std::string text() const { return test_files::read_all(path()); }
  long lines() const {
    const std::string all = text();
    return static_cast<long>(std::count(all.begin(), all.end(), '\n'));
  }

  // A new journal object over the same file, as the next process start sees it.
  std::vector<JournalRecord> reloaded(int* skipped = nullptr) const {
    OrderJournal again(path());
    const Status loaded = again.load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().text;
    if (skipped != nullptr) *skipped = again.skipped_lines();
    return again.pending();
  }

  static JournalRecord order(const std::string& id, int pair, const std::string& symbol, Side side,
                             float price) {
    return JournalRecord{id, pair, symbol, side, side == Side::kBuy ? Side::kBuy : Side::kSell, price,
                         "0.00123"};
  }

  std::filesystem::path dir_;
};

TEST_F(OrderJournalTest, PendingRecordsSurviveARestartWholeAndInOrder) {
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());  // no file yet: an empty journal
  EXPECT_TRUE(journal.pending().empty());

  // Prices that only their shortest float text brings back exactly.
  const std::vector<JournalRecord> records = {
      order("qv-a", 0, "BTCUSDT", Side::kSell, 43210.57f),
      order("qv-b", 1, "ETHUSDT", Side::kBuy, 0.1f),
      {"qv-c", 2, "BNBUSDT", Side::kBuy, Side::kNeither, 1.15f, "12345678"},
      // A Buy NOW against the pair's side keeps its mark: settled after a restart it is
      // still the operator's.
      {"qv-d", 0, "BTCUSDT", Side::kBuy, Side::kSell, 43000, "0.001", false, true},
  };
  for (const auto& r : records) ASSERT_TRUE(journal.record(r).ok());
  EXPECT_EQ(journal.pending(), records);
  EXPECT_EQ(reloaded(), records);
  EXPECT_NE(text().find(" 0.001 manual ~"), std::string::npos) << text();
  EXPECT_NE(text().find("order qv-a 0 BTCUSDT SELL sell 43210.57 0.00123 ~"), std::string::npos)
      << "an order line without the mark is as it always was";

  ASSERT_TRUE(journal.mark_done("qv-b").ok());
  ASSERT_TRUE(journal.mark_done("qv-never-recorded").ok());
  const std::vector<JournalRecord> left = {records[0], records[2], records[3]};
  EXPECT_EQ(journal.pending(), left);
  EXPECT_EQ(reloaded(), left);
}

TEST_F(OrderJournalTest, ATornOrGarbledLineIsSkippedAndTheRestIsKept) {
  {
    OrderJournal journal(path());
    ASSERT_TRUE(journal.load().ok());
    ASSERT_TRUE(journal.record(order("qv-a", 0, "BTCUSDT", Side::kSell, 100)).ok());
    ASSERT_TRUE(journal.record(order("qv-b", 1, "ETHUSDT", Side::kBuy, 200)).ok());
  }
  const std::string whole = text();
  const size_t second = whole.find('\n') + 1;
  struct Case {
    const char* name;
    std::string content;
    size_t pending;
  };
  std::string flipped = whole;
  flipped[second + 10] ^= 0x01;  // one bit of the second record's text
  const Case cases[] = {
      {"cut in the middle of the last record", whole.substr(0, whole.size() - 7), 1},
      {"cut just before the last line end", whole.substr(0, whole.size() - 1), 1},
      {"the last record's text garbled", flipped, 1},
      {"a done line cut short", whole + "done qv-a ~", 2},
      {"zeros where a power cut left a hole", whole + std::string(40, '\0'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::write_all(path(), c.content);
    int skipped = 0;
    const auto pending = reloaded(&skipped);
    EXPECT_EQ(pending.size(), c.pending);
    EXPECT_EQ(skipped, 1);
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending[0].client_order_id, "qv-a");

    // A record written after the torn line is not glued to it.
    OrderJournal journal(path());
    ASSERT_TRUE(journal.load().ok());
    ASSERT_TRUE(journal.record(order("qv-c", 2, "BNBUSDT", Side::kBuy, 300)).ok());
    const auto after = reloaded(&skipped);
    EXPECT_EQ(skipped, 0);
    ASSERT_EQ(after.size(), c.pending + 1);
    EXPECT_EQ(after.back().client_order_id, "qv-c");
  }
}

TEST_F(OrderJournalTest, CompactionKeepsOnlyPendingRecordsAndEmptiesTheFileWhenAllAreDone) {
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(journal.record(order("qv-" + std::to_string(i), i, "BTCUSDT", Side::kBuy, 10)).ok());
  }
  ASSERT_TRUE(journal.mark_done("qv-0").ok());
  ASSERT_TRUE(journal.mark_done("qv-2").ok());
  const size_t before = text().size();
  ASSERT_TRUE(journal.compact().ok());
  EXPECT_LT(text().size(), before);
  EXPECT_EQ(text().find("done"), std::string::npos) << text();
  const auto pending = reloaded();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].client_order_id, "qv-1");
  EXPECT_EQ(pending[1].client_order_id, "qv-3");

  ASSERT_TRUE(journal.mark_done("qv-1").ok());
  ASSERT_TRUE(journal.mark_done("qv-3").ok());
  EXPECT_EQ(text(), "");
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST_F(OrderJournalTest, ManyPairsInterleavedKeepTheirOwnRecords) {
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());
  std::set<std::string> ids;
  std::set<std::string> open;
  // Twenty pairs, five orders each, each done before its pair's next one is sent; the
  // odd pairs' last orders stay open.
  for (int round = 0; round < 5; ++round) {
    for (int pair = 0; pair < 20; ++pair) {
      const std::string symbol = "P" + std::to_string(pair) + "USDT";
      const std::string id = journal.new_client_order_id();
      ASSERT_TRUE(std::regex_match(id, std::regex("[a-zA-Z0-9_-]{1,36}"))) << id;
      ASSERT_TRUE(ids.insert(id).second) << "client order ids must not repeat: " << id;
      ASSERT_TRUE(journal.record(order(id, pair, symbol, round % 2 ? Side::kSell : Side::kBuy,
                                       static_cast<float>(pair + round)))
                      .ok());
      if (round == 4 && pair % 2 == 1) {
        open.insert(id);
      } else {
        ASSERT_TRUE(journal.mark_done(id).ok());
      }
    }
  }
  const auto pending = reloaded();
  ASSERT_EQ(pending.size(), 10u);
  for (const auto& r : pending) {
    EXPECT_TRUE(open.count(r.client_order_id)) << r.client_order_id;
    EXPECT_EQ(r.symbol, "P" + std::to_string(r.pair) + "USDT");
    EXPECT_EQ(r.pair % 2, 1);
    EXPECT_EQ(r.side, Side::kBuy);
    EXPECT_FLOAT_EQ(r.price, static_cast<float>(r.pair + 4));
  }
  // Ids from a journal of another process start differ as well.
  OrderJournal next(path());
  EXPECT_FALSE(ids.count(next.new_client_order_id()));
}

// --- armed ids

TEST_F(OrderJournalTest, ArmedIdsSurviveARestartAndGiveWayToTheirOrderLines) {
  const JournalRecord btc{"qv-arm-a", 0, "BTCUSDT", Side::kSell, Side::kSell, 0, "", true};
  const JournalRecord eth{"qv-arm-b", 1, "ETHUSDT", Side::kBuy, Side::kBuy, 0, "", true};
  {
    OrderJournal journal(path());
    ASSERT_TRUE(journal.load().ok());
    ASSERT_TRUE(journal.arm({btc, eth}, {}).ok());
    EXPECT_TRUE(journal.pending().empty());
  }
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());
  EXPECT_EQ(journal.armed(), (std::vector<JournalRecord>{btc, eth}));
  EXPECT_TRUE(journal.pending().empty());

  // The BTC pair orders with its armed id; the details follow the request.
  JournalRecord sent = order("qv-arm-a", 0, "BTCUSDT", Side::kSell, 43210.57f);
  ASSERT_TRUE(journal.record(sent).ok());
  OrderJournal again(path());
  ASSERT_TRUE(again.load().ok());
  EXPECT_EQ(again.pending(), std::vector<JournalRecord>{sent});
  EXPECT_EQ(again.armed(), std::vector<JournalRecord>{eth});

  // Done ends an order and an armed id alike.
  ASSERT_TRUE(journal.mark_done("qv-arm-a").ok());
  ASSERT_TRUE(journal.mark_done("qv-arm-b").ok());
  EXPECT_TRUE(reloaded().empty());
  EXPECT_EQ(text(), "");
}

TEST_F(OrderJournalTest, AFileOfOrderAndDoneLinesOnlyReadsAsBefore) {
  // Written by a version without armed ids; an armed line after them is read too.
  test_files::write_all(path(),
                        "order qv-old-a 0 BTCUSDT SELL sell 43210.57 0.00123 ~1965ab75\n"
                        "order qv-old-b 1 ETHUSDT BUY buy 0.1 1.5 ~8163c49a\n"
                        "done qv-old-a ~d84b04aa\n"
                        "armed qv-arm-c 2 BNBUSDT SELL sell ~46d450d4\n");
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());
  EXPECT_EQ(journal.skipped_lines(), 0);
  EXPECT_EQ(journal.pending(),
            (std::vector<JournalRecord>{{"qv-old-b", 1, "ETHUSDT", Side::kBuy, Side::kBuy, 0.1f, "1.5"}}));
  EXPECT_EQ(journal.armed(), (std::vector<JournalRecord>{
                                 {"qv-arm-c", 2, "BNBUSDT", Side::kSell, Side::kSell, 0, "", true}}));
}

TEST_F(OrderJournalTest, ATornArmedLineIsSkippedAndTheNextArmingIsNotGluedToIt) {
  const JournalRecord btc{"qv-arm-a", 0, "BTCUSDT", Side::kSell, Side::kSell, 0, "", true};
  const JournalRecord eth{"qv-arm-b", 1, "ETHUSDT", Side::kBuy, Side::kBuy, 0, "", true};
  {
    OrderJournal journal(path());
    ASSERT_TRUE(journal.load().ok());
    ASSERT_TRUE(journal.arm({btc}, {}).ok());
    ASSERT_TRUE(journal.arm({eth}, {}).ok());
  }
  const std::string whole = text();
  const std::string torn = whole.substr(0, whole.size() - 6);
  for (const std::string& content : {torn, torn + "\n", whole.substr(0, whole.find('\n') + 1) + "armed qv-arm-b 1\n"}) {
    SCOPED_TRACE(content);
    test_files::write_all(path(), content);
    OrderJournal journal(path());
    ASSERT_TRUE(journal.load().ok());
    EXPECT_EQ(journal.skipped_lines(), 1);
    EXPECT_EQ(journal.armed(), std::vector<JournalRecord>{btc});
    ASSERT_TRUE(journal.arm({eth}, {}).ok());
    OrderJournal again(path());
    ASSERT_TRUE(again.load().ok());
    EXPECT_EQ(again.skipped_lines(), 0);
    EXPECT_EQ(again.armed(), (std::vector<JournalRecord>{btc, eth}));
  }
}

TEST_F(OrderJournalTest, ReplacedAndUsedArmedIdsDoNotPileUpInTheFile) {
  OrderJournal journal(path());
  ASSERT_TRUE(journal.load().ok());
  JournalRecord btc{"qv-btc-0", 0, "BTCUSDT", Side::kSell, Side::kSell, 0, "", true};
  JournalRecord eth{"qv-eth-0", 1, "ETHUSDT", Side::kBuy, Side::kBuy, 0, "", true};
  ASSERT_TRUE(journal.arm({btc, eth}, {}).ok());
  // Rounds of BTC orders under armed ids, each re-armed after its outcome, while the
  // ETH pair's id is replaced again and again (as operator edits would).
  for (int round = 1; round <= 50; ++round) {
    JournalRecord sent = order(btc.client_order_id, 0, "BTCUSDT", Side::kSell, 100);
    ASSERT_TRUE(journal.record(sent).ok());
    ASSERT_TRUE(journal.mark_done(btc.client_order_id).ok());
    btc.client_order_id = "qv-btc-" + std::to_string(round);
    const std::string replaced = eth.client_order_id;
    eth.client_order_id = "qv-eth-" + std::to_string(round);
    ASSERT_TRUE(journal.arm({btc, eth}, {replaced}).ok());
  }
  // While an order is pending, its line and the armed ones are what a rewrite keeps.
  ASSERT_TRUE(journal.record(order(btc.client_order_id, 0, "BTCUSDT", Side::kSell, 100)).ok());
  ASSERT_TRUE(journal.compact().ok());
  EXPECT_EQ(lines(), 2) << text();
  ASSERT_TRUE(journal.mark_done(btc.client_order_id).ok());
  // Only the armed ETH id is left.
  EXPECT_EQ(lines(), 1) << text();
  OrderJournal again(path());
  ASSERT_TRUE(again.load().ok());
  EXPECT_EQ(again.armed(), std::vector<JournalRecord>{eth});
  EXPECT_TRUE(again.pending().empty());
}

TEST_F(OrderJournalTest, AFailedWriteLeavesNothingPending) {
  // The journal's directory is gone: the record cannot be made, so the order must
  // not be sent.
  OrderJournal journal((dir_ / "missing" / "orders.journal").string());
  ASSERT_TRUE(journal.load().ok());
  EXPECT_FALSE(journal.record(order("qv-a", 0, "BTCUSDT", Side::kBuy, 1)).ok());
  EXPECT_TRUE(journal.pending().empty());
  // Nor is an id armed that is not on disk.
  EXPECT_FALSE(journal.arm({{"qv-b", 0, "BTCUSDT", Side::kBuy, Side::kBuy, 0, "", true}}, {}).ok());
  EXPECT_TRUE(journal.armed().empty());
}

}  // namespace
}  // namespace quolva
