// Orders that outlive the daemon's knowledge of them: a process killed between a
// decision and its request, one killed right after its order reached the exchange,
// an order the exchange expired, an order whose reply was lost, and a daemon told to
// stop while it trades.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "client_support.h"
#include "trading_world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::param;
using testing_support::TradingWorld;
using testing_support::wait_until;

// A quiet market: the only books are those a test sets.
const std::string kQuietMarket =
    R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000"}})";
using testing_support::kBtcUsdtBuying;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sets a one-level book and waits until the daemon logged the event.
::testing::AssertionResult send(TradingWorld& world, const std::string& bid, const std::string& ask) {
  const size_t before = count_of(world.err(), "\tBTCUSDT\tbest ask: ");
  const auto reply = world.sandbox().post_json(
      "/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[[")" + bid + R"(","1"]],"asks":[[")" + ask + R"(","1"]]})");
  if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
  if (!wait_until([&] { return count_of(world.err(), "\tBTCUSDT\tbest ask: ") > before; })) {
    return ::testing::AssertionFailure() << "no event logged for ask " << ask << "\n" << world.err();
  }
  return ::testing::AssertionSuccess();
}

// The trough moves to 41280, then three asks back above the band buy at 41800 (the
// same books as the trading flow's).
void drive_to_a_buy(TradingWorld& world) {
  ASSERT_TRUE(world.wait_subscribed(R"([["btcusdt@depth5"]])")) << world.err();
  const char* books[][2] = {{"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"},
                            {"41599", "41600"}, {"41699", "41700"}, {"41799", "41800"}};
  for (const auto& book : books) ASSERT_TRUE(send(world, book[0], book[1]));
  ASSERT_TRUE(wait_until([&] { return world.orders().size() == 1; })) << world.err();
  EXPECT_EQ(param(world.orders()[0], "side"), "BUY");
}

int64_t order_id_of(const boost::json::value& order) {
  return order.at("reply").at("body").at("orderId").to_number<int64_t>();
}

// Waits for the pair's side on disk; returns the row, or an empty side at the timeout.
quolva::PairConfig wait_for_side(TradingWorld& world, const std::string& side) {
  quolva::PairConfig row;
  wait_until([&] {
    auto list = world.pair_list();
    if (!list.ok() || list.value().size() != 1 || list.value()[0].side != side) return false;
    row = list.value()[0];
    return true;
  });
  return row;
}

// The daemon is killed while its buy is open on the exchange; what the exchange does
// with the order meanwhile decides what the next start records, before any depth event.
TEST(OrderRecovery, AnOrderSentBeforeAKillIsSettledAtTheNextStart) {
  struct Case {
    const char* name;
    const char* while_stopped;  // /sandbox/order body, "" for nothing
    const char* side_at_start;  // the side on disk once the new daemon settled
    const char* line;           // its status log line
  };
  const Case cases[] = {
      {"filled", R"("fill":"1")", "sell", "filled while the program was stopped"},
      {"expired", R"("expire":true)", "buy", "with nothing filled"},
      {"still open", "", "buy", "still open; the pair awaits it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TradingWorld world(kQuietMarket);
    ASSERT_EQ(world.sandbox().post_json("/sandbox/next_orders", R"({"fate":"hold"})").status, 200);
    ASSERT_TRUE(world.start(kBtcUsdtBuying));
    ASSERT_TRUE(wait_until([&] { return world.armed().size() == 1; })) << world.err();
    const std::string armed_id = world.armed()[0].client_order_id;
    drive_to_a_buy(world);
    if (::testing::Test::HasFatalFailure()) return;
    world.kill_now();
    const auto sent = world.orders()[0];
    const int64_t id = order_id_of(sent);
    // The order went out under the armed id; its own line may or may not have followed.
    EXPECT_EQ(param(sent, "newClientOrderId"), armed_id);
    const auto pending = world.journal();
    const auto armed = world.armed();
    ASSERT_EQ(pending.size() + armed.size(), 1u);
    EXPECT_EQ((pending.empty() ? armed : pending)[0].client_order_id, armed_id);
    ASSERT_EQ(world.pair_list().value().at(0).side, "buy");

    if (*c.while_stopped != '\0') {
      const auto moved = world.sandbox().post_json(
          "/sandbox/order", R"({"orderId":)" + std::to_string(id) + "," + c.while_stopped + "}");
      ASSERT_EQ(moved.status, 200) << moved.body;
    }
    ASSERT_TRUE(world.restart());
    ASSERT_TRUE(world.daemon().wait_for_file_text("logs/status.txt", c.line)) << world.status_log();
    auto row = wait_for_side(world, c.side_at_start);
    ASSERT_EQ(row.side, c.side_at_start) << world.status_log();
    EXPECT_FLOAT_EQ(row.last_buy_price, std::string(c.side_at_start) == "sell" ? 41800 : 0);
    EXPECT_EQ(world.orders().size(), 1u) << "the order must not be sent again";

    if (std::string(c.name) == "still open") {
      // The pair awaits the order as if the process had never stopped; on disk it stays
      // as its own line, or as the armed id it went out under when the kill came first.
      const auto awaited = world.journal(), still_armed = world.armed();
      ASSERT_EQ(awaited.size() + still_armed.size(), 1u) << world.daemon().read_file("config/orders.journal").value_or("");
      EXPECT_EQ((awaited.empty() ? still_armed : awaited)[0].client_order_id, armed_id);
      const auto filled =
          world.sandbox().post_json("/sandbox/order", R"({"orderId":)" + std::to_string(id) + R"(,"fill":"1"})");
      ASSERT_EQ(filled.status, 200) << filled.body;
      ASSERT_TRUE(world.wait_subscribed(R"([["btcusdt@depth5"]])"));
      ASSERT_TRUE(send(world, "41799", "41800"));
      row = wait_for_side(world, "sell");
      ASSERT_EQ(row.side, "sell") << world.err();
      EXPECT_FLOAT_EQ(row.last_buy_price, 41800);
      EXPECT_EQ(world.orders().size(), 1u);
    }
    EXPECT_TRUE(wait_until([&] { return world.journal().empty(); })) << world.status_log();
  }
}

// The daemon dies after deciding on a buy, before its request leaves: the exchange
// never hears of the order, the pair is as it was, and the next buy goes out under
// the same armed id.
TEST(OrderRecovery, AKillBetweenTheDecisionAndTheRequestSendsNothing) {
  TradingWorld world(kQuietMarket);
  ASSERT_TRUE(world.start(kBtcUsdtBuying));
  ASSERT_TRUE(wait_until([&] { return world.armed().size() == 1; })) << world.err();
  world.kill_now();
  const auto armed = world.armed();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].symbol, "BTCUSDT");
  EXPECT_EQ(armed[0].side, quolva::Side::kBuy);
  EXPECT_EQ(armed[0].pair_side, quolva::Side::kBuy);

  ASSERT_TRUE(world.restart({"-v"}, {"QUOLVA_TEST_FAULT=kill-before-order"}));
  ASSERT_TRUE(world.wait_subscribed(R"([["btcusdt@depth5"]])")) << world.err();
  const char* books[][2] = {{"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"},
                            {"41599", "41600"}, {"41699", "41700"}};
  for (const auto& book : books) ASSERT_TRUE(send(world, book[0], book[1]));
  ASSERT_EQ(world.sandbox()
                .post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["41799","1"]],"asks":[["41800","1"]]})")
                .status,
            200);
  ASSERT_EQ(world.daemon().wait_exit(), std::optional<int>(128 + SIGKILL)) << world.err();
  EXPECT_NE(world.err().find("Making BUY order"), std::string::npos) << world.err();
  EXPECT_TRUE(world.orders().empty());
  EXPECT_TRUE(world.journal().empty());
  ASSERT_EQ(world.armed().size(), 1u);
  EXPECT_EQ(world.armed()[0].client_order_id, armed[0].client_order_id);
  const auto list = world.pair_list();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().at(0).side, "buy");
  EXPECT_FLOAT_EQ(list.value().at(0).last_buy_price, 0);

  // The next start asks about the id, learns it was never sent, and keeps it.
  ASSERT_TRUE(world.restart());
  drive_to_a_buy(world);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(param(world.orders()[0], "newClientOrderId"), armed[0].client_order_id);
  // The next event finds the order filled.
  ASSERT_TRUE(send(world, "41799", "41800"));
  const auto row = wait_for_side(world, "sell");
  ASSERT_EQ(row.side, "sell") << world.status_log();
  EXPECT_FLOAT_EQ(row.last_buy_price, 41800);
  EXPECT_EQ(world.orders().size(), 1u);
}

TEST(OrderRecovery, AnOrderTheExchangeExpiredIsNotTakenForAFill) {
  TradingWorld world(kQuietMarket);
  ASSERT_EQ(world.sandbox().post_json("/sandbox/next_orders", R"({"fate":"expire"})").status, 200);
  ASSERT_TRUE(world.start(kBtcUsdtBuying));
  drive_to_a_buy(world);
  if (::testing::Test::HasFatalFailure()) return;
  // The next event finds the order gone from the open orders and asks for it.
  ASSERT_TRUE(send(world, "41799", "41800"));
  ASSERT_TRUE(world.daemon().wait_for_file_text("logs/orders.txt", "EXPIRED, nothing filled")) << world.order_log();
  EXPECT_EQ(world.order_log().find("FILLED"), std::string::npos) << world.order_log();
  EXPECT_EQ(world.pair_list().value().at(0).side, "buy");
  // The record is dropped just after the outcome is logged.
  EXPECT_TRUE(wait_until([&] { return world.journal().empty(); })) << world.status_log();
}

TEST(OrderRecovery, AnOrderWhoseReplyWasLostIsAskedForNotSentAgain) {
  TradingWorld world(kQuietMarket);
  // The exchange executes the order, but the daemon gets a 503 instead of the reply.
  ASSERT_EQ(world.sandbox()
                .post_json("/sandbox/fault",
                           R"({"rest_fail":{"path":"/api/v3/order","status":503,"body":"Service Unavailable"}})")
                .status,
            200);
  ASSERT_TRUE(world.start(kBtcUsdtBuying));
  drive_to_a_buy(world);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(world.daemon().wait_for_file_text("logs/status.txt", "outcome unknown"));
  ASSERT_TRUE(send(world, "41799", "41800"));
  const auto row = wait_for_side(world, "sell");
  ASSERT_EQ(row.side, "sell") << world.err();
  EXPECT_FLOAT_EQ(row.last_buy_price, 41800);
  EXPECT_EQ(world.orders().size(), 1u);
  // The flip is saved before the record is dropped, so a stop in between finds it recorded.
  EXPECT_TRUE(wait_until([&] { return world.journal().empty(); })) << world.status_log();
}

// A fast market with three pairs and a hair-trigger decision: orders all the time.
const std::string kFastMarket =
    R"({"tick_ms":20,"walk_step_pct":0.4,"ping_ms":20000,)"
    R"("balances":{"BTC":"0.05","ETH":"1","BNB":"2","USDT":"3000"}})";
const std::string kFastPairs =
    R"([{"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100},)"
    R"({"cur0":"ETH","cur1":"USDT","progress":"buy","sellvalue":2300,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100},)"
    R"({"cur0":"BNB","cur1":"USDT","progress":"sell","buyvalue":310,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100}])";

TEST(GracefulStop, SigtermEndsATradingDaemonWithStatusZeroAndNothingHalfWritten) {
  TradingWorld world(kFastMarket, 7);
  ASSERT_TRUE(world.start(kFastPairs, {}));
  ASSERT_TRUE(wait_until([&] { return world.orders().size() >= 2; }, 30s)) << world.status_log();

  ::kill(world.daemon().pid(), SIGTERM);
  const auto status = world.daemon().wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  const size_t orders_at_exit = world.orders().size();

  const auto list = world.pair_list();
  ASSERT_TRUE(list.ok()) << list.error().text;
  EXPECT_EQ(list.value().size(), 3u);
  int skipped = -1;
  const auto pending = world.journal(&skipped);
  EXPECT_EQ(skipped, 0);
  // A record still pending names an order the exchange received whole.
  for (const auto& r : pending) {
    bool sent = false;
    for (const auto& o : world.orders()) sent |= param(o, "newClientOrderId") == r.client_order_id;
    EXPECT_TRUE(sent) << r.client_order_id;
  }
  EXPECT_NE(world.status_log().find("Signal 15: ending"), std::string::npos) << world.status_log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world.orders().size(), orders_at_exit);
}

}  // namespace
