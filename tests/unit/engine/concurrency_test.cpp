// The trading step never holds the state lock while it waits on the exchange, and when
// it takes the lock again it finds its pair anew: a web command or a new pass may
// have changed the lists meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

// Holds the exchange call that the trading step is waiting on until the test lets it go.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class ConcurrencyTest : public EngineTest {
 protected:
  // Runs one BTCUSDT event on a stream-like thread; while the step waits in the held
  // exchange call, `meanwhile` runs under the state lock on this thread, as a web
  // command or a supervisor pass would.
  void event_with(Gate& gate, const std::function<void()>& meanwhile) {
    std::thread stream([this] { event("BTCUSDT", "30001", "30000"); });
    gate.wait_entered();
    const bool got_lock = state_.mutex().try_lock();
    if (got_lock) {
      meanwhile();
      state_.mutex().unlock();
    }
    gate.release();
    stream.join();
    ASSERT_TRUE(got_lock) << "the state lock was held while waiting on the exchange";
  }
};

TEST_F(ConcurrencyTest, WebCommandRunsWhileAnOrderIsOnItsWay) {
  Gate gate;
  fake_.on_order([&] { gate.hold(); });
  pairs[0].buy_amount = 100;
  pairs[0].qty_decimals = 5;
  pairs[0].buy_now = true;
  const int64_t id = fake_.next_order_id;
  fake_.push_open_orders(std::vector{open_order("BTCUSDT", id)});
  const PairConfig other = row("eth", "usdt", "buy", 11, 12);
  event_with(gate, [&] {
    pairs[0].sell_now = true;  // "sellnow" from the dashboard
    stored_pairs = {other, stored_pairs[0]};
  });
  EXPECT_EQ(pairs[0].order.awaited(), true);
  EXPECT_EQ(pairs[0].order.order_id(), id);
  // The request that came meanwhile was taken and dropped: an order is awaited.
  EXPECT_FALSE(pairs[0].sell_now);
  EXPECT_EQ(fake_.orders().size(), 1u);
  // Row 0 now belongs to another pair: the buy price is not written into it.
  EXPECT_EQ(stored_pairs[0], other);
}

TEST_F(ConcurrencyTest, FillDoesNotWriteARowThatNowHoldsAnotherPair) {
  Gate gate;
  fake_.on_open_orders([&] { gate.hold(); });
  pairs[0].order.take(OrderLifecycle::Step::kPlaced, "", 42);
  stored_pairs[0].last_sell_price = 31000;
  const PairConfig other = row("eth", "usdt", "buy", 11, 12);
  event_with(gate, [&] { stored_pairs = {other, stored_pairs[0]}; });
  EXPECT_EQ(stored_pairs[0], other);
  EXPECT_EQ(pairs[0].order.awaited(), false);
  EXPECT_NE(pairs[0].last_sell_price, 12);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/exchange.cfg"));
}

TEST_F(ConcurrencyTest, PairRemovedWhileItsOrderWasOnItsWayLeavesTheNewRecordAlone) {
  Gate gate;
  fake_.on_order([&] { gate.hold(); });
  pairs[0].buy_amount = 100;
  pairs[0].buy_now = true;
  const std::vector<PairConfig> rows = {row("eth", "usdt", "buy", 11, 12)};
  event_with(gate, [&] {
    stored_pairs = rows;
    pairs = rebuild_pair_states(rows, pairs, kVersion);
  });
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].order.awaited(), false);
  EXPECT_EQ(pairs[0].order.order_id(), 0);
  EXPECT_EQ(pairs[0].activity_count, 0);
  EXPECT_EQ(pairs[0].error_line, "");
  EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 11);
  EXPECT_EQ(stored_pairs[0], rows[0]);
  EXPECT_TRUE(fake_.open_orders_symbols().empty());
}

TEST_F(ConcurrencyTest, PairRemovedWhileItsOrderWasLookedForLeavesTheNewRecordAlone) {
  Gate gate;
  fake_.on_open_orders([&] { gate.hold(); });
  pairs[0].order.take(OrderLifecycle::Step::kPlaced, "", 42);
  const std::vector<PairConfig> rows = {row("eth", "usdt", "buy", 11, 12)};
  event_with(gate, [&] {
    stored_pairs = rows;
    pairs = rebuild_pair_states(rows, pairs, kVersion);
  });
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].side, Side::kBuy);
  EXPECT_EQ(pairs[0].order.awaited(), false);
  EXPECT_EQ(pairs[0].order_line, "");
  EXPECT_FLOAT_EQ(pairs[0].last_buy_price, 11);
  EXPECT_EQ(change_count, 0);
  EXPECT_EQ(fake_.account_calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/exchange.cfg"));
}

}  // namespace
}  // namespace quolva::testing
