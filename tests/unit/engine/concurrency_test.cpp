// The trading step never holds state_mutex while it waits on the exchange, and when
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
  // exchange call, `meanwhile` runs under state_mutex on this thread, as a web
  // command or a supervisor pass would.
  void event_with(Gate& gate, const std::function<void()>& meanwhile) {
    std::thread stream([this] { event("BTCUSDT", "30001", "30000"); });
    gate.wait_entered();
    const bool got_lock = state_mutex.try_lock();
    if (got_lock) {
      meanwhile();
      state_mutex.unlock();
    }
    gate.release();
    stream.join();
    ASSERT_TRUE(got_lock) << "state_mutex was held while waiting on the exchange";
  }
};

TEST_F(ConcurrencyTest, WebCommandRunsWhileAnOrderIsOnItsWay) {
  Gate gate;
  fake_.on_order([&] { gate.hold(); });
  vars_ex[0].Amount_buy_str = 100;
  vars_ex[0].Virgul = 5;
  vars_ex[0].Buynow = true;
  const int64_t id = fake_.next_order_id;
  fake_.push_open_orders(std::vector{open_order("BTCUSDT", id)});
  const Exchange_ other = row("eth", "usdt", "buy", 11, 12);
  event_with(gate, [&] {
    vars_ex[0].Sellnow = true;  // "sellnow" from the dashboard
    configex = {other, configex[0]};
  });
  EXPECT_EQ(vars_ex[0].Wait_order, 1);
  EXPECT_EQ(vars_ex[0].Orderid, id);
  // The request that came meanwhile was taken and dropped: an order is awaited.
  EXPECT_FALSE(vars_ex[0].Sellnow);
  EXPECT_EQ(fake_.orders().size(), 1u);
  // Row 0 now belongs to another pair: the buy price is not written into it.
  EXPECT_EQ(configex[0], other);
}

TEST_F(ConcurrencyTest, FillDoesNotWriteARowThatNowHoldsAnotherPair) {
  Gate gate;
  fake_.on_open_orders([&] { gate.hold(); });
  vars_ex[0].Wait_order = 1;
  vars_ex[0].Orderid = 42;
  configex[0].Sellvalue = 31000;
  const Exchange_ other = row("eth", "usdt", "buy", 11, 12);
  event_with(gate, [&] { configex = {other, configex[0]}; });
  EXPECT_EQ(configex[0], other);
  EXPECT_EQ(vars_ex[0].Wait_order, 0);
  EXPECT_NE(vars_ex[0].Satimvalue, 12);
  EXPECT_FALSE(std::filesystem::exists("config/exchange.cfg"));
}

TEST_F(ConcurrencyTest, PairRemovedWhileItsOrderWasOnItsWayLeavesTheNewRecordAlone) {
  Gate gate;
  fake_.on_order([&] { gate.hold(); });
  vars_ex[0].Amount_buy_str = 100;
  vars_ex[0].Buynow = true;
  const std::vector<Exchange_> rows = {row("eth", "usdt", "buy", 11, 12)};
  event_with(gate, [&] {
    configex = rows;
    vars_ex = rebuild_pairs(rows, vars_ex);
  });
  ASSERT_EQ(vars_ex.size(), 1u);
  EXPECT_EQ(vars_ex[0].Wait_order, 0);
  EXPECT_EQ(vars_ex[0].Orderid, 0);
  EXPECT_EQ(vars_ex[0].Count, 0);
  EXPECT_EQ(vars_ex[0].Log_err, "");
  EXPECT_FLOAT_EQ(vars_ex[0].Alimvalue, 11);
  EXPECT_EQ(configex[0], rows[0]);
  EXPECT_TRUE(fake_.open_orders_symbols().empty());
}

TEST_F(ConcurrencyTest, PairRemovedWhileItsOrderWasLookedForLeavesTheNewRecordAlone) {
  Gate gate;
  fake_.on_open_orders([&] { gate.hold(); });
  vars_ex[0].Wait_order = 1;
  vars_ex[0].Orderid = 42;
  const std::vector<Exchange_> rows = {row("eth", "usdt", "buy", 11, 12)};
  event_with(gate, [&] {
    configex = rows;
    vars_ex = rebuild_pairs(rows, vars_ex);
  });
  ASSERT_EQ(vars_ex.size(), 1u);
  EXPECT_EQ(vars_ex[0].Progress, 1);
  EXPECT_EQ(vars_ex[0].Wait_order, 0);
  EXPECT_EQ(vars_ex[0].Log_opt, "");
  EXPECT_FLOAT_EQ(vars_ex[0].Alimvalue, 11);
  EXPECT_EQ(restartcnt, 0);
  EXPECT_EQ(fake_.account_calls(), 0);
  EXPECT_FALSE(std::filesystem::exists("config/exchange.cfg"));
}

}  // namespace
}  // namespace quolva::testing
