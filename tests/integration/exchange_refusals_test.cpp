// The daemon against what the exchange does to its orders and requests beyond a plain
// fill: a market order it expires after a part filled, the same refusal again and
// again, a timestamp it no longer accepts, and a ban that holds every request.
//
// The sandbox's walk ticks once an hour, so the only depth events are the books a test
// sets; each is sent only after the daemon has logged the one before.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/decimal.h"
#include "client_support.h"
#include "trading_world.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::TradingWorld;
using testing_support::wait_until;
namespace json = boost::json;

constexpr const char* kQuietMarket = R"({"tick_ms":3600000,"balances":{"BTC":"0.05","USDT":"1000"}})";

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A daemon trading BTC/USDT on the buy side (last sold at 43000, least profit 1 %,
// noise 0.5 %) against a quiet sandbox, logged in to its console.
std::string text_of(const json::object& record, const char* key) {
  return record.contains(key) && record.at(key).is_string() ? std::string(record.at(key).as_string()) : "";
}

class Exchange {
 public:
  explicit Exchange(std::vector<std::string> environment = {}) : world_(kQuietMarket) {
    started_ = world_.start(testing_support::kBtcUsdtBuying, {"-v"}, std::move(environment));
    if (started_) started_ = world_.wait_subscribed(R"([["btcusdt@depth5"]])");
  }

  ::testing::AssertionResult started() {
    if (!started_) return ::testing::AssertionFailure() << "no stream: " << world_.err();
    const auto login = world_.daemon().log_in();
    if (login.status != 303) return ::testing::AssertionFailure() << "login: " << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
    return ::testing::AssertionSuccess();
  }

  // Sets the book to one level a side and waits until the daemon has logged the event.
  ::testing::AssertionResult send(const std::string& bid, const std::string& ask) {
    const size_t before = events();
    const auto reply = world_.sandbox().post_json(
        "/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[[")" + bid + R"(","1"]],"asks":[[")" + ask + R"(","1"]]})");
    if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
    if (!wait_until([&] { return events() > before; }))
      return ::testing::AssertionFailure() << "no event logged for ask " << ask << "\n" << world_.err();
    return ::testing::AssertionSuccess();
  }

  // The first event, with the balance refresh and the server time reading every first
  // event does: the second event is logged only once the first one's step is over.
  ::testing::AssertionResult first_event() {
    for (int event = 0; event < 2; ++event) {
      if (auto sent = send("42569", "42570"); !sent) return sent;
    }
    return ::testing::AssertionSuccess();
  }

  // The first trigger: the trough moves to 41280 (profit 4 %, band 3.5 %), and the
  // third ask back above it with the profit inside the band buys at 41800.
  ::testing::AssertionResult first_trigger() {
    for (const auto& [bid, ask] : std::vector<std::pair<const char*, const char*>>{
             {"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"},
             {"41599", "41600"}, {"41699", "41700"}, {"41799", "41800"}}) {
      if (auto sent = send(bid, ask); !sent) return sent;
    }
    return ::testing::AssertionSuccess();
  }
  // After an order that did not fill, three more events inside the band trigger again.
  ::testing::AssertionResult next_trigger() {
    for (int event = 0; event < 3; ++event) {
      if (auto sent = send("41799", "41800"); !sent) return sent;
    }
    return ::testing::AssertionSuccess();
  }

  // The pair's dashboard record ("vars" of getval).
  json::object pair_record() {
    const auto reply = world_.daemon().request("POST", "/values?c=getval&p=0", "", {{"Cookie", cookie_}});
    boost::system::error_code ec;
    const json::value value = json::parse(reply.body, ec);
    if (ec || !value.is_object() || !value.as_object().contains("vars")) return {};
    return value.at("vars").as_object();
  }
  std::string error_line() { return text_of(pair_record(), "log_err"); }
  std::string global_error_line() { return text_of(pair_record(), "log_err_g"); }

  // The sandbox's count of the exchange API requests it received, refused ones included.
  json::object requests() {
    const auto reply = world_.sandbox().get("/sandbox/requests");
    boost::system::error_code ec;
    const json::value value = json::parse(reply.body, ec);
    return ec || !value.is_object() ? json::object() : value.as_object();
  }

  size_t events() const { return count_of(world_.err(), "\tBTCUSDT\tbest ask: "); }
  TradingWorld& world() { return world_; }

 private:
  TradingWorld world_;
  bool started_ = false;
  std::string cookie_;
};

TEST(ExpiredOrders, TheFilledPartOfAnOrderExpiredAt40PercentIsOneLedgerRowAndTheReasonIsOnThePairsRow) {
  Exchange exchange;
  ASSERT_TRUE(exchange.started());
  TradingWorld& world = exchange.world();
  ASSERT_EQ(world.sandbox().post_json("/sandbox/next_orders", R"({"fate":"expire","fill":"0.4"})").status, 200);
  ASSERT_TRUE(exchange.first_trigger());
  ASSERT_TRUE(wait_until([&] { return world.orders().size() == 1; })) << world.err();
  const json::object reply = world.orders()[0].at("reply").at("body").as_object();
  ASSERT_EQ(reply.at("status"), "EXPIRED") << reply;
  const std::string filled(reply.at("executedQty").as_string());

  // The next event finds the order gone and asks the exchange what became of it.
  ASSERT_TRUE(exchange.send("41799", "41800"));
  ASSERT_TRUE(wait_until([&] { return world.ledger_rows().size() == 1; })) << world.err();
  const quolva::LedgerRow row = world.ledger_rows()[0];
  EXPECT_EQ(row.side, quolva::Side::kBuy);
  EXPECT_EQ(row.quantity, quolva::Decimal::parse(filled).value());
  EXPECT_EQ(row.order_id, reply.at("orderId").to_number<int64_t>());
  // A part filled: the pair is on the sell side now, as after any fill.
  const auto pairs = world.pair_list();
  ASSERT_TRUE(pairs.ok()) << pairs.error().text;
  EXPECT_EQ(pairs.value().at(0).side, "sell");

  const std::string said = "expired by the exchange: EXECUTION_RULE_PRICE_RANGE_EXCEEDED";
  EXPECT_NE(exchange.error_line().find(said), std::string::npos) << exchange.pair_record();
  EXPECT_EQ(count_of(world.order_log(), said), 1u) << world.order_log();
  EXPECT_NE(world.status_log().find(said), std::string::npos);
}

// The third -2010 in a row pauses the pair's automatic orders for a minute (a minute
// of QUOLVA_TEST_REFUSAL_MINUTE_MS here): a trigger during it sends nothing, and the
// first trigger after it sends the fourth order.
TEST(RepeatedRefusals, APairRefusedThreeTimesWithInsufficientBalanceWaitsAMinuteBeforeItsFourthOrder) {
  constexpr int kMinute_ms = 3000;
  Exchange exchange({"QUOLVA_TEST_REFUSAL_MINUTE_MS=" + std::to_string(kMinute_ms)});
  ASSERT_TRUE(exchange.started());
  TradingWorld& world = exchange.world();
  // The first event refreshes the daemon's balances (1000 USDT); then the exchange's
  // account has next to nothing, which the daemon learns of only 60 events later.
  ASSERT_TRUE(exchange.first_event());
  ASSERT_EQ(world.sandbox().post_json("/sandbox/balances", R"({"USDT":"1"})").status, 200);

  ASSERT_TRUE(exchange.first_trigger());
  for (size_t refused = 1; refused <= 3; ++refused) {
    SCOPED_TRACE(refused);
    if (refused > 1) {
      ASSERT_TRUE(exchange.next_trigger());
    }
    ASSERT_TRUE(wait_until([&] { return world.orders().size() == refused; })) << world.err();
    EXPECT_EQ(world.orders()[refused - 1].at("reply").at("body").at("code"), -2010);
  }
  const auto paused_at = std::chrono::steady_clock::now();
  const std::string paused =
      "Orders paused for 1 minute after 3 refusals (-2010 Account has insufficient balance for requested action)";
  ASSERT_TRUE(wait_until([&] { return exchange.error_line().find(paused) != std::string::npos; }))
      << exchange.pair_record();
  EXPECT_NE(world.status_log().find(paused), std::string::npos);

  ASSERT_EQ(world.sandbox().post_json("/sandbox/balances", R"({"USDT":"1000"})").status, 200);
  ASSERT_TRUE(exchange.next_trigger());
  ASSERT_LT(std::chrono::steady_clock::now() - paused_at, std::chrono::milliseconds(kMinute_ms))
      << "the trigger came too late to fall into the wait";
  EXPECT_EQ(world.orders().size(), 3u) << "no order during the wait";
  EXPECT_NE(world.err().find("no order: paused after repeated refusals"), std::string::npos);

  std::this_thread::sleep_until(paused_at + std::chrono::milliseconds(kMinute_ms));
  ASSERT_TRUE(exchange.next_trigger());
  ASSERT_TRUE(wait_until([&] { return world.orders().size() == 4; })) << world.err();
  EXPECT_EQ(world.orders()[3].at("reply").at("status"), 200);
}

// The server's clock moved on by 10 s since the daemon last read it: the order meets
// -1021, the daemon reads the server time at once and the order goes through on the
// second try, under the same client order id, and fills.
TEST(ServerClock, AnOrderRefusedForItsTimestampGoesThroughOnTheSecondTry) {
  Exchange exchange;
  ASSERT_TRUE(exchange.started());
  TradingWorld& world = exchange.world();
  // After the first event's balance refresh, so that the order is the first signed
  // request to meet the moved clock.
  ASSERT_TRUE(exchange.first_event());
  ASSERT_EQ(world.sandbox().post_json("/sandbox/clock", R"({"offset_ms":10000})").status, 200);
  ASSERT_TRUE(exchange.first_trigger());
  ASSERT_TRUE(wait_until([&] { return world.orders().size() == 2; })) << world.err();
  const json::array orders = world.orders();
  EXPECT_EQ(orders[0].at("reply").at("body").at("code"), -1021);
  EXPECT_EQ(orders[1].at("reply").at("status"), 200);
  EXPECT_EQ(testing_support::param(orders[0], "newClientOrderId"), testing_support::param(orders[1], "newClientOrderId"));
  ASSERT_TRUE(exchange.send("41799", "41800"));
  ASSERT_TRUE(wait_until([&] { return world.ledger_rows().size() == 1; })) << world.err();
  EXPECT_EQ(world.ledger_rows()[0].order_id, orders[1].at("reply").at("body").at("orderId").to_number<int64_t>());
  EXPECT_EQ(world.order_log().find("Order Error"), std::string::npos) << world.order_log();
}

// Past the sandbox's weight limit the daemon's order wait meets a 429: from then on it
// sends nothing until the Retry-After has run (the sandbox's count stays put), says so
// on the dashboard and on /health, and then follows its order to the fill.
TEST(RequestWeight, ADaemonPastTheLimitSendsNothingWhileTheWaitRunsAndTradesOnAfterIt) {
  Exchange exchange;
  ASSERT_TRUE(exchange.started());
  TradingWorld& world = exchange.world();
  // The first event's balance refresh weighs 20, the order 1, the order wait's listing
  // 6: the listing passes 25.
  ASSERT_EQ(world.sandbox().post_json("/sandbox/weight", R"({"limit":25,"window_s":3})").status, 200);
  ASSERT_TRUE(exchange.first_trigger());
  ASSERT_TRUE(wait_until([&] { return world.orders().size() == 1; })) << world.err();
  ASSERT_TRUE(exchange.send("41799", "41800"));
  ASSERT_TRUE(wait_until([&] {
    const json::object requests = exchange.requests();
    return requests.contains("by_status") && requests.at("by_status").as_object().contains("429");
  })) << exchange.requests();

  const int64_t received = exchange.requests().at("total").to_number<int64_t>();
  ASSERT_TRUE(wait_until([&] {
    return exchange.global_error_line().find("Exchange requests paused until ") != std::string::npos;
  })) << exchange.pair_record();
  const auto health = world.daemon().request("GET", "/health");
  const json::value banned_until = json::parse(health.body).at("rest_banned_until");
  EXPECT_TRUE(banned_until.is_int64()) << health.body;
  ASSERT_TRUE(exchange.send("41799", "41800"));
  ASSERT_TRUE(exchange.send("41799", "41800"));
  EXPECT_EQ(exchange.requests().at("total").to_number<int64_t>(), received) << "nothing sent during the wait";
  EXPECT_EQ(world.ledger_rows().size(), 0u);

  // Once the wait has run, the next event's order wait finds the order filled.
  ASSERT_TRUE(wait_until(
      [&] { return exchange.send("41799", "41800") && world.ledger_rows().size() == 1; }, std::chrono::seconds(8)))
      << world.err();
  EXPECT_GT(exchange.requests().at("total").to_number<int64_t>(), received);
  EXPECT_EQ(exchange.requests().at("by_status").as_object().count("418"), 0u) << "never banned";
}

}  // namespace
