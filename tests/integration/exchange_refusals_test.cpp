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
  std::string error_line() {
    const json::object record = pair_record();
    return record.contains("log_err") ? std::string(record.at("log_err").as_string()) : "";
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
  ASSERT_TRUE(exchange.send("42569", "42570"));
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

}  // namespace
