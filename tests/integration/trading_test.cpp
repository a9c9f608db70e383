// The real daemon trading against the sandbox exchange: the side decision that
// places a market order, the wait for its fill, the flip of the pair's side on disk,
// a dropped stream that comes back, the run marker of the first event, and the
// notifications of fills, stream outages and refusals at fake Telegram and webhook
// receivers.
//
// The sandbox's random walk ticks once an hour, so the only depth events are the
// books a test sets through /sandbox/depth; each is sent only after the daemon has
// logged the one before.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "buy_books.h"
#include "client_support.h"
#include "daemon_process.h"
#include "loopback_receiver.h"
#include "metrics_parser.h"
#include "../../tools/sandbox/certificates.h"
#include "base/number_text.h"
#include "engine/ledger.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;

constexpr const char* kSymbol = "BTCUSDT";
using testing_support::kBtcUsdtBuying;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string scenario_text(int order_open_ms) {
  return R"({"tick_ms":3600000,"ping_ms":20000,"order_open_ms":)" + std::to_string(order_open_ms) +
         R"(,"balances":{"BTC":"0.05","USDT":"1000"}})";
}

// A sandbox with a quiet market and a daemon in verbose mode trading one pair on it.
class Market {
 public:
  // `sandbox_args` such as {"--tls"}: the daemon then trusts the sandbox's CA.
  explicit Market(int order_open_ms = 0, const std::vector<std::string>& sandbox_args = {})
      : scenario_(scenario_text(order_open_ms)), sandbox_(scenario_.path(), -1, sandbox_args) {}

  // Starts the daemon and waits until its stream has subscribed to the pair, so the
  // first book set afterwards reaches it.
  // `change` edits the settings before they are written.
  void start(const std::function<void(boost::json::object&)>& change = {}) {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.error().empty()) << daemon_.error();
    auto settings = daemon_.sandbox_settings(sandbox_);
    if (change) change(settings);
    ASSERT_TRUE(daemon_.write_config(settings));
    ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    ASSERT_TRUE(wait_subscribed()) << err();
  }

  bool wait_subscribed() {
    return wait_until([&] {
      const auto reply = sandbox_.get("/sandbox/streams");
      return reply.status == 200 &&
             reply.body == R"({"connections":1,"streams":[["btcusdt@depth5"]]})";
    });
  }

  // Sets the book to one bid and one ask level, then waits for the daemon to log the
  // event ("best ask:" is written for every event with both sides).
  ::testing::AssertionResult send(const std::string& bid, const std::string& ask) {
    const size_t before = events();
    const auto reply = sandbox_.post_json(
        "/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[[")" + bid + R"(","1"]],"asks":[[")" +
                              ask + R"(","1"]]})");
    if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
    if (!wait_until([&] { return events() > before; }))
      return ::testing::AssertionFailure() << "no event logged for ask " << ask << "\n" << err();
    return ::testing::AssertionSuccess();
  }

  size_t events() const { return count_of(err(), "\tBTCUSDT\tbest ask: "); }
  std::string err() const { return daemon_.output(DaemonProcess::kStderr); }

  // Order requests the sandbox received, in order.
  boost::json::array orders() const { return sandbox_.orders(); }

  // Waits for the pair's row in config/exchange.cfg to say `progress`; returns the row
  // (empty when it never did).
  boost::json::object wait_for_side(const std::string& progress) {
    boost::json::object row;
    wait_until([&] {
      const auto text = daemon_.read_file("config/exchange.cfg");
      if (!text) return false;
      boost::system::error_code ec;
      auto value = boost::json::parse(*text, ec);
      if (ec || !value.is_array() || value.as_array().size() != 1 ||
          !value.as_array()[0].is_object())
        return false;
      const auto& r = value.as_array()[0].as_object();
      if (!r.contains("progress") || r.at("progress") != boost::json::string(progress)) return false;
      row = r;
      return true;
    });
    return row;
  }

  // The account's free balance of `asset`, as the exchange writes it.
  std::string free_balance(const std::string& asset) const {
    auto client = quolva::exchange::make_client(testing_support::client_config(sandbox_));
    auto account = client->account();
    if (!account.ok()) return "";
    for (const auto& b : account.value().balances)
      if (b.asset == asset) return b.free;
    return "";
  }

  // Waits until the exchange lists no open order of the pair; false at the deadline.
  bool wait_no_open_order() const {
    auto client = quolva::exchange::make_client(testing_support::client_config(sandbox_));
    return wait_until(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a signed call per look
          auto open = client->open_orders(kSymbol);
          return open.ok() && open.value().empty();
        },
        std::chrono::seconds(10));
  }

  std::string order_log() const { return daemon_.read_file("logs/orders.txt").value_or(""); }

  DaemonProcess& daemon() { return daemon_; }
  SandboxProcess& sandbox() { return sandbox_; }

 private:
  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
};

double number(const boost::json::value& v) { return v.to_number<double>(); }

std::string param(const boost::json::value& order, const char* name) {
  return std::string(order.at("params").at(name).as_string());
}

int64_t reply_order_id(const boost::json::value& order) {
  return order.at("reply").at("body").at("orderId").to_number<int64_t>();
}

using testing_support::Book;
using testing_support::kBuyAsk;
using testing_support::kBuyBooks;

// Drives the buy side to a BUY market order and checks its request; stores the
// order's id. The order fills (or not) at the exchange; the daemon sees that later.
void place_buy(Market& market, int64_t& order_id) {
  for (const Book& book : kBuyBooks) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_TRUE(wait_until([&] { return market.orders().size() == 1; })) << market.err();
  const auto order = market.orders()[0];
  EXPECT_EQ(param(order, "side"), "BUY");
  EXPECT_EQ(param(order, "type"), "MARKET");
  EXPECT_EQ(param(order, "symbol"), kSymbol);
  // Half of the 1000 USDT, in BTC at the ask, cut to the 5 places of the step size.
  EXPECT_EQ(param(order, "quantity"), quolva::cut_to_decimals(1000.0 * 50 / 100 / kBuyAsk, 5));
  ASSERT_EQ(order.at("reply").at("status"), 200) << boost::json::serialize(order);
  order_id = reply_order_id(order);
  EXPECT_EQ(count_of(market.err(), "peak = 41280"), 1u) << market.err();
}

TEST(Trading, BuyFillSellFillCyclesThePairAndRecordsEachSideOnDisk) {
  Market market;
  market.start();
  if (::testing::Test::HasFatalFailure()) return;

  int64_t buy_id = 0;
  place_buy(market, buy_id);
  if (::testing::Test::HasFatalFailure()) return;
  // The next event finds the order gone from the open orders: filled.
  ASSERT_TRUE(market.send("41799", "41800"));
  auto row = market.wait_for_side("sell");
  ASSERT_FALSE(row.empty()) << market.daemon().read_file("config/exchange.cfg").value_or("") << market.err();
  EXPECT_EQ(number(row.at("buyvalue")), kBuyAsk);
  EXPECT_EQ(number(row.at("sellvalue")), 43000);
  const double bought = 1000.0 * 50 / 100 / kBuyAsk;  // uncut, as the amount text uses it
  const std::string buy_quantity = quolva::cut_to_decimals(bought, 5);
  EXPECT_NE(market.order_log().find("BTCUSDT Making BUY order, Buy Price: 41800.000000, (+" +
                                    buy_quantity + " BTC) (-" + quolva::cut_to_decimals(bought * kBuyAsk, 2) +
                                    " USDT) Profit :~% "),
            std::string::npos)
      << market.order_log();
  EXPECT_NE(market.order_log().find("OrderID : " + std::to_string(buy_id) + " executed"), std::string::npos);
  EXPECT_TRUE(wait_until([&] {
    return market.order_log().find("OrderID : " + std::to_string(buy_id) + " FILLED") != std::string::npos;
  })) << market.order_log();

  // Sell side, last buy 41800: three bids above the (unset) peak set it at 43000
  // (profit 2.87 %, band 2.37 %); three bids back under the band sell at 42650.
  const std::string btc_free = market.free_balance("BTC");
  ASSERT_FALSE(btc_free.empty());
  const std::vector<Book> sell_books = {
      {"42000", "42001"}, {"42500", "42501"}, {"43000", "43001"},
      {"42750", "42751"}, {"42700", "42701"}, {"42650", "42651"},
  };
  for (const Book& book : sell_books) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_TRUE(wait_until([&] { return market.orders().size() == 2; })) << market.err();
  const auto sell = market.orders()[1];
  EXPECT_EQ(param(sell, "side"), "SELL");
  EXPECT_EQ(param(sell, "type"), "MARKET");
  // amountsell 100: the whole free BTC after the buy (0.05 + what was bought), to the
  // last unit, with no dust left behind by rounding.
  const std::string sell_quantity = btc_free.substr(0, btc_free.find('.') + 6);
  EXPECT_EQ(param(sell, "quantity"), sell_quantity);
  // The exchange kept 0.1 % of the BTC bought as its fee.
  EXPECT_NEAR(std::stod(btc_free), 0.05 + std::stod(buy_quantity) * 0.999, 1e-9);
  ASSERT_EQ(sell.at("reply").at("status"), 200) << boost::json::serialize(sell);
  const int64_t sell_id = reply_order_id(sell);
  EXPECT_NE(sell_id, buy_id);

  ASSERT_TRUE(market.send("42649", "42650"));
  row = market.wait_for_side("buy");
  ASSERT_FALSE(row.empty()) << market.daemon().read_file("config/exchange.cfg").value_or("") << market.err();
  EXPECT_EQ(number(row.at("sellvalue")), 42650);
  EXPECT_EQ(number(row.at("buyvalue")), kBuyAsk);
  EXPECT_TRUE(wait_until([&] {
    return market.order_log().find("OrderID : " + std::to_string(sell_id) + " FILLED") != std::string::npos;
  })) << market.order_log();
  const std::string log = market.order_log();
  EXPECT_NE(log.find("BTCUSDT Making SELL order, Sell Price: 42650.000000, (-" + sell_quantity + " BTC) (+"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("OrderID : " + std::to_string(sell_id) + " executed"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Making"), 2u) << log;
  EXPECT_EQ(count_of(log, " FILLED"), 2u) << log;
  EXPECT_EQ(market.orders().size(), 2u);

  // Both fills are in the ledger with the fees the exchange charged: the buy's in BTC,
  // the sell's in USDT, and the sell's profit against the buy's price.
  // The row follows the pair list's save, a moment after the "FILLED" line: the file
  // is read only once it holds the header and two whole rows.
  const std::string ledger_dir = market.daemon().dir() + "/ledger";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ledger_dir, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (entry.path().extension() == ".csv" && count_of(text, "\r\n") == 3 && text.ends_with("\r\n")) return true;
    }
    return false;
  })) << "the ledger did not get both rows";
  quolva::Ledger ledger(ledger_dir, false);
  EXPECT_TRUE(ledger.load().empty());
  const auto rows = ledger.last_rows(10, "");
  ASSERT_EQ(rows.size(), 2u);
  const quolva::LedgerRow& sold = rows[0];
  const quolva::LedgerRow& buy_row = rows[1];
  EXPECT_EQ(buy_row.order_id, buy_id);
  // The sandbox charges 0.1 %, cut to its 1e-8 steps; the ledger keeps its texts.
  using quolva::Decimal;
  const Decimal per_mille = Decimal::parse("0.001").value();
  const Decimal step = Decimal::parse("0.00000001").value();
  const auto within_a_step = [&](Decimal fee, Decimal of) {
    const Decimal due = quolva::multiply(of, per_mille, 8).value();
    return fee <= due && fee >= quolva::subtract(due, step).value();
  };
  EXPECT_EQ(buy_row.fee_asset, "BTC");
  EXPECT_TRUE(within_a_step(buy_row.fee, buy_row.quantity)) << buy_row.fee.text() << " of " << buy_row.quantity.text();
  EXPECT_EQ(sold.order_id, sell_id);
  EXPECT_EQ(sold.side, quolva::Side::kSell);
  EXPECT_EQ(sold.fee_asset, "USDT");
  EXPECT_TRUE(within_a_step(sold.fee, sold.quote_amount)) << sold.fee.text() << " of " << sold.quote_amount.text();
  // Exact: the prices are on the symbol's 0.01 step and written with its 2 places.
  EXPECT_EQ(sold.price.places(), 2);
  EXPECT_EQ(sold.profit,
            quolva::multiply(sold.quantity, quolva::subtract(sold.price, buy_row.price).value(), 8).value());
  EXPECT_FALSE(sold.paper);
}

// The metrics follow trading: an order sent and filled, then one the exchange refused.
TEST(Trading, TheMetricsCountOrdersSentFilledAndRefusedByCode) {
  constexpr const char* kToken = "metrics-token-for-the-tests";
  Market market;
  market.start([&](boost::json::object& settings) { settings["metrics_token"] = kToken; });
  if (::testing::Test::HasFatalFailure()) return;
  const auto metrics = [&]() -> boost::json::object {
    const auto reply = market.daemon().request("GET", "/metrics", "", {{"Authorization", std::string("Bearer ") + kToken}});
    std::string why;
    auto families = testing_support::parse_metrics(reply.body, why);
    EXPECT_TRUE(families) << why << reply.body;
    return families.value_or(boost::json::object{});
  };
  using testing_support::metric_value;
  const auto count = [&](const boost::json::object& families, const std::string& family,
                         const boost::json::object& labels = {}) {
    return metric_value(families, family, family + "_total", labels).value_or(0);
  };

  int64_t buy_id = 0;
  place_buy(market, buy_id);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_FALSE(market.wait_for_side("sell").empty()) << market.err();
  ASSERT_TRUE(wait_until([&] {
    const auto families = metrics();
    return count(families, "quolva_orders_filled") == 1 && count(families, "quolva_ledger_rows") == 1;
  })) << market.err();
  auto families = metrics();
  EXPECT_EQ(count(families, "quolva_orders_sent"), 1);
  EXPECT_GE(count(families, "quolva_depth_events", {{"pair", kSymbol}}), static_cast<double>(kBuyBooks.size() + 1));
  EXPECT_GE(metric_value(families, "quolva_rest_request_duration_seconds", "quolva_rest_request_duration_seconds_count",
                         {{"endpoint", "/api/v3/order"}})
                .value_or(0),
            1);

  // The exchange refuses the sell.
  ASSERT_EQ(market.sandbox()
                .post_json("/sandbox/fault",
                           R"({"rest_fail":{"count":1,"status":400,"path":"/api/v3/order",)"
                           R"("body":{"code":-2010,"msg":"Account has insufficient balance for requested action."}}})")
                .status,
            200);
  const std::vector<Book> sell_books = {
      {"42000", "42001"}, {"42500", "42501"}, {"43000", "43001"},
      {"42750", "42751"}, {"42700", "42701"}, {"42650", "42651"},
  };
  for (const Book& book : sell_books) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_TRUE(wait_until([&] { return count(metrics(), "quolva_orders_refused", {{"code", "-2010"}}) == 1; }))
      << market.err();
  families = metrics();
  EXPECT_EQ(count(families, "quolva_orders_sent"), 2);
  EXPECT_EQ(count(families, "quolva_orders_filled"), 1);
  EXPECT_GE(count(families, "quolva_rest_errors", {{"kind", "http_4xx"}}), 1);
}

// An exchange message that holds line breaks cannot forge an entry: the refused
// order's line in the status log, the order log and the diagnostic log shows the
// breaks as \n and \r, and no line of any log starts with the forged text.
TEST(Trading, AnExchangeMessageWithLineBreaksForgesNoLogLine) {
  Market market;
  market.start();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(market.sandbox()
                .post_json("/sandbox/fault",
                           R"({"rest_fail":{"count":1,"status":400,"path":"/api/v3/order",)"
                           R"("body":{"code":-2010,"msg":"no\r\nERROR  : 2001/01/01 00:00:00 x.cpp:1: forged\n"}}})")
                .status,
            200);
  for (const Book& book : kBuyBooks) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_TRUE(market.daemon().wait_for_file_text("logs/orders.txt", "Buy Order Error")) << market.err();
  const std::string shown = "msg=no\\r\\nERROR  : 2001/01/01 00:00:00 x.cpp:1: forged\\n";
  const std::string logs[] = {market.daemon().read_file("logs/status.txt").value_or(""), market.order_log(),
                              market.err()};
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    EXPECT_EQ(count_of("\n" + log, "\nERROR  : 2001/"), 0u);
    EXPECT_EQ(count_of(log, "Buy Order Error : <APIError> code=-2010, " + shown + "\n"), 1u);
  }
}

// The daemon as it runs against the exchange: https:// and wss:// with the
// certificate verified. Once warm, a whole order cycle (the order, the open-order
// check, the balance refresh) opens no new TLS session of any kind.
TEST(Trading, TradesWithAnEd25519KeyInPlaceOfASecret) {
  const testing_support::KeyPairFiles key("ED25519");
  Market market(0, {"--api-key", "ed-key:ed25519:" + key.public_path()});
  market.start([&](boost::json::object& settings) {
    settings["api_key"] = "ed-key";
    settings.erase("api_secret");
    settings["api_private_key_file"] = key.private_path();
  });
  if (::testing::Test::HasFatalFailure()) return;
  int64_t buy_id = 0;
  place_buy(market, buy_id);  // a signed POST the sandbox accepted
  if (::testing::Test::HasFatalFailure()) return;
  // The fill is found through signed GETs of the open orders and the order.
  ASSERT_TRUE(market.send("41799", "41800"));
  EXPECT_FALSE(market.wait_for_side("sell").empty()) << market.err();
}

TEST(Trading, TradesOverVerifiedTlsOnWarmConnections) {
  Market market(/*order_open_ms=*/0, {"--tls"});
  market.start();
  if (::testing::Test::HasFatalFailure()) return;
  int64_t buy_id = 0;
  place_buy(market, buy_id);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_FALSE(market.wait_for_side("sell").empty()) << market.err();

  auto tls = [&] { return boost::json::parse(market.sandbox().get("/sandbox/tls").body).as_object(); };
  const boost::json::object warm = tls();
  const int requests_before = market.sandbox().requests_sent();
  const std::vector<Book> sell_books = {
      {"42000", "42001"}, {"42500", "42501"}, {"43000", "43001"},
      {"42750", "42751"}, {"42700", "42701"}, {"42650", "42651"}, {"42649", "42650"},
  };
  for (const Book& book : sell_books) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_FALSE(market.wait_for_side("buy").empty()) << market.err();
  ASSERT_EQ(market.orders().size(), 2u);
  const boost::json::object after = tls();
  // Every full handshake in between was one of the test's own requests.
  EXPECT_EQ(after.at("handshakes").as_int64() - warm.at("handshakes").as_int64(),
            market.sandbox().requests_sent() - requests_before);
  EXPECT_EQ(after.at("resumed"), warm.at("resumed"));
  EXPECT_EQ(after.at("failed").as_int64(), 0);
  EXPECT_EQ(after.at("server_names"), boost::json::array{"localhost"});
}

TEST(Trading, AnOpenOrderIsAwaitedUntilTheExchangeFillsIt) {
  Market market(/*order_open_ms=*/3000);
  market.start();
  if (::testing::Test::HasFatalFailure()) return;

  int64_t id = 0;
  place_buy(market, id);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string waiting = "ORDER :" + std::to_string(id) + " WAITING ++ ";

  // Still open on the exchange: the pair waits and stays on the buy side.
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_TRUE(market.daemon().wait_for_output(DaemonProcess::kStderr,
                                              "BTCUSDT Open Order still exist: " + std::to_string(id)))
      << market.err();
  EXPECT_EQ(count_of(market.err(), waiting), 1u) << market.err();
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_TRUE(wait_until([&] { return count_of(market.err(), "Open Order still exist:") == 2; }))
      << market.err();
  EXPECT_EQ(count_of(market.err(), waiting), 2u) << market.err();
  EXPECT_NE(market.daemon().read_file("config/exchange.cfg").value_or("").find(R"("progress":"buy")"),
            std::string::npos);
  EXPECT_EQ(market.order_log().find("FILLED"), std::string::npos);

  // Once the sandbox fills it, the next event flips the pair.
  ASSERT_TRUE(market.wait_no_open_order());
  ASSERT_TRUE(market.send("41799", "41800"));
  const auto row = market.wait_for_side("sell");
  ASSERT_FALSE(row.empty()) << market.err();
  EXPECT_EQ(number(row.at("buyvalue")), kBuyAsk);
  EXPECT_EQ(count_of(market.err(), waiting), 3u) << market.err();
  EXPECT_EQ(count_of(market.err(), "Open Order still exist:"), 2u) << market.err();
  EXPECT_TRUE(wait_until([&] {
    return market.order_log().find("OrderID : " + std::to_string(id) + " FILLED") != std::string::npos;
  }));
  EXPECT_EQ(market.orders().size(), 1u);
}

TEST(Trading, ADroppedStreamIsReopenedAndEventsFlowAgain) {
  Market market;
  market.start();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(market.send("42999", "43000"));
  EXPECT_EQ(count_of(market.err(), "Connecting ..."), 1u);

  ASSERT_EQ(market.sandbox().post_json("/sandbox/fault", R"({"drop_streams":true})").status, 200);
  ASSERT_TRUE(market.daemon().wait_for_output(DaemonProcess::kStderr, "FuncErr>")) << market.err();
  // The daemon pauses a few seconds before it connects again.
  ASSERT_TRUE(wait_until([&] { return count_of(market.err(), "Connecting ...") == 2; },
                         std::chrono::seconds(15)))
      << market.err();
  ASSERT_TRUE(market.wait_subscribed());
  ASSERT_TRUE(market.send("42899", "42900"));
  EXPECT_NE(market.err().find("\tBTCUSDT\tbest ask: 42900.000000\tbest bid: 42899.000000"),
            std::string::npos);
  EXPECT_TRUE(market.daemon().running());
}

TEST(Trading, TheFirstEventWritesTheRunMarker) {
  Market market;
  // No umask for the daemon, so the file shows the mode the daemon asked for.
  const mode_t old_mask = ::umask(0);
  market.start();
  ::umask(old_mask);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(market.daemon().file_exists(".prgrunok"));

  ASSERT_TRUE(market.send("42999", "43000"));
  ASSERT_TRUE(wait_until([&] { return market.daemon().file_exists(".prgrunok"); }));
  struct stat st {};
  ASSERT_EQ(::stat((market.daemon().dir() + "/.prgrunok").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

// Notifications from a trading daemon: a fake Telegram Bot API over HTTPS, trusted
// through tls_ca_file, and a webhook in our JSON shape.
class NotifiedMarket {
 public:
  // `telegram_answer` answers every sendMessage (a hang, say).
  explicit NotifiedMarket(test_notify::Answer telegram_answer = test_notify::ok())
      : ca_(sandbox::make_ca("Quolva notification test CA")),
        leaf_(ca_ ? sandbox::make_server_certificate(*ca_, profile()) : std::nullopt),
        telegram_([telegram_answer](const test_notify::Received&, std::size_t) { return telegram_answer; },
                  leaf_ ? leaf_->certificate : "", leaf_ ? leaf_->key : ""),
        webhook_([](const test_notify::Received&, std::size_t) { return test_notify::ok(); }) {}

  // Starts the daemon with both targets; outages are told after `outage_ms`.
  void start(int64_t outage_ms) {
    ASSERT_TRUE(leaf_) << "no test certificate";
    ::setenv("QUOLVA_TEST_OUTAGE_NOTICE_MS", std::to_string(outage_ms).c_str(), 1);
    market_.start([&](boost::json::object& settings) {
      ASSERT_TRUE(market_.daemon().write_file("notify-ca.pem", ca_->certificate));
      settings["tls_ca_file"] = market_.daemon().dir() + "/notify-ca.pem";
      settings["notify_telegram_api_url"] = telegram_.url();
      settings["notify_telegram_token"] = "123456:TEST-token";
      settings["notify_telegram_chat"] = "-1001";
      settings["notify_webhook_url"] = webhook_.url() + "/hook";
    });
    ::unsetenv("QUOLVA_TEST_OUTAGE_NOTICE_MS");
  }

  // The trading events each receiver got, in order, by the JSON webhook's "event"
  // names; Telegram's are read from each message's heading.
  std::vector<std::string> webhook_events() const {
    std::vector<std::string> events;
    for (const auto& r : webhook_.received()) {
      const auto event = std::string(boost::json::parse(r.body).at("event").as_string());
      if (is_trading_event(event)) events.push_back(event);
    }
    return events;
  }
  std::vector<std::string> telegram_events() const {
    static const std::pair<const char*, const char*> kHeadings[] = {
        {"Quolva: Fill", "fill"},
        {"Quolva: Order refused", "order_refused"},
        {"Quolva: Pair error", "pair_error"},
        {"Quolva: Depth stream down", "stream_down"},
        {"Quolva: Depth stream back", "stream_back"},
        {"Quolva: Exchange unreachable", "rest_down"},
        {"Quolva: Exchange reachable again", "rest_back"},
        {"Quolva: Balance too small", "balance_low"},
    };
    std::vector<std::string> events;
    for (const auto& r : telegram_.received()) {
      const std::string text(boost::json::parse(r.body).at("text").as_string());
      for (const auto& [heading, event] : kHeadings) {
        if (text.starts_with(std::string("<b>") + heading + "</b>")) events.push_back(event);
      }
    }
    return events;
  }
  // Waits until both receivers got `events` (of the trading events) and no other.
  ::testing::AssertionResult both_got(const std::vector<std::string>& events) {
    if (wait_until([&] { return webhook_events() == events && telegram_events() == events; },
                   std::chrono::seconds(20))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "webhook: " << join(webhook_events())
                                         << "\ntelegram: " << join(telegram_events()) << "\n" << market_.err();
  }

  Market& market() { return market_; }
  const test_notify::LoopbackReceiver& telegram() const { return telegram_; }
  const test_notify::LoopbackReceiver& webhook() const { return webhook_; }

 private:
  static sandbox::CertificateProfile profile() {
    sandbox::CertificateProfile p;
    p.dns_names = {"localhost"};
    p.ip_addresses = {"127.0.0.1"};
    return p;
  }
  static bool is_trading_event(const std::string& event) { return event != "start" && event != "stop"; }
  static std::string join(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& e : events) text += e + " ";
    return text;
  }

  const std::optional<sandbox::PemPair> ca_;
  const std::optional<sandbox::PemPair> leaf_;
  // The receivers outlive the daemon, which flushes its last messages to them.
  test_notify::LoopbackReceiver telegram_;
  test_notify::LoopbackReceiver webhook_;
  Market market_;
};

// The sell side books after a buy, as in the cycle above: they sell at 42650. The
// exchange refuses it when told to.
const std::vector<Book> kSellBooks = {
    {"42000", "42001"}, {"42500", "42501"}, {"43000", "43001"},
    {"42750", "42751"}, {"42700", "42701"}, {"42650", "42651"},
};

TEST(TradingNotifications, AFillAStreamOutageAndItsEndAndARefusalArriveOnceAtEachReceiverInOrder) {
  constexpr int64_t kOutage_ms = 15000;
  NotifiedMarket notified;
  notified.start(kOutage_ms);
  if (::testing::Test::HasFatalFailure()) return;
  Market& market = notified.market();

  int64_t buy_id = 0;
  place_buy(market, buy_id);
  if (::testing::Test::HasFatalFailure()) return;
  // The daemon counts the silence from its last depth event, which this one is or precedes.
  const auto last_event_sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_FALSE(market.wait_for_side("sell").empty()) << market.err();
  ASSERT_TRUE(notified.both_got({"fill"}));
  const auto fill = boost::json::parse(notified.webhook().received().back().body).as_object();
  EXPECT_EQ(fill.at("fields").at("pair"), "BTC/USDT");
  EXPECT_EQ(fill.at("fields").at("side"), "BUY");
  EXPECT_EQ(fill.at("paper"), false);

  // The stream goes silent past the threshold, then delivers again: a connection the
  // daemon dropped meanwhile is opened again, so the book is set until three events
  // came (the third moves the sell side's peak, and later ones at it change nothing).
  ASSERT_EQ(market.sandbox().post_json("/sandbox/fault", R"({"silent":true})").status, 200);
  ASSERT_TRUE(wait_until([&] { return notified.webhook_events().size() == 2; }, std::chrono::seconds(40)));
  EXPECT_GE(std::chrono::steady_clock::now() - last_event_sent_at, std::chrono::milliseconds(kOutage_ms));
  ASSERT_EQ(market.sandbox().post_json("/sandbox/fault", R"({"silent":false})").status, 200);
  const size_t before = market.events();
  ASSERT_TRUE(wait_until(
      [&] {
        (void)market.sandbox().post_json("/sandbox/depth",
                                         R"({"symbol":"BTCUSDT","bids":[["41799","1"]],"asks":[["41800","1"]]})");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return market.events() >= before + 3;
      },
      std::chrono::seconds(30)))
      << market.err();
  ASSERT_TRUE(notified.both_got({"fill", "stream_down", "stream_back"}));

  ASSERT_EQ(market.sandbox()
                .post_json("/sandbox/fault",
                           R"({"rest_fail":{"count":1,"status":400,"path":"/api/v3/order",)"
                           R"("body":{"code":-2010,"msg":"Account has insufficient balance for requested action."}}})")
                .status,
            200);
  for (const Book& book : kSellBooks) ASSERT_TRUE(market.send(book.bid, book.ask));
  ASSERT_TRUE(wait_until([&] { return market.orders().size() == 2; })) << market.err();
  ASSERT_TRUE(notified.both_got({"fill", "stream_down", "stream_back", "order_refused"}));
  const auto refusal = boost::json::parse(notified.webhook().received().back().body).as_object();
  EXPECT_EQ(refusal.at("fields").at("code"), "-2010");
  EXPECT_EQ(notified.telegram().failed_handshakes(), 0u);
}

// Trading never waits on a notification: with a Telegram that never answers, each
// order still reaches the exchange within moments of the book that decided it, and
// the daemon still ends promptly.
TEST(TradingNotifications, ATelegramThatHangsChangesNothingInTrading) {
  NotifiedMarket notified(test_notify::Answer{200, "", "", true});
  notified.start(120000);
  if (::testing::Test::HasFatalFailure()) return;
  Market& market = notified.market();
  // Each order comes within this of the book that triggers it; a trading step that
  // waited on the receiver would take the post's whole time limit.
  constexpr auto kBound = std::chrono::seconds(2);

  for (size_t i = 0; i + 1 < kBuyBooks.size(); ++i) ASSERT_TRUE(market.send(kBuyBooks[i].bid, kBuyBooks[i].ask));
  auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(market.send(kBuyBooks.back().bid, kBuyBooks.back().ask));
  ASSERT_TRUE(wait_until([&] { return market.orders().size() == 1; }, kBound)) << market.err();
  EXPECT_LE(std::chrono::steady_clock::now() - sent_at, kBound);
  ASSERT_TRUE(market.send("41799", "41800"));
  ASSERT_FALSE(market.wait_for_side("sell").empty()) << market.err();
  ASSERT_TRUE(wait_until([&] { return notified.telegram().hanging() == 1; })) << "the fill's post hangs";

  for (size_t i = 0; i + 1 < kSellBooks.size(); ++i) ASSERT_TRUE(market.send(kSellBooks[i].bid, kSellBooks[i].ask));
  sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(market.send(kSellBooks.back().bid, kSellBooks.back().ask));
  ASSERT_TRUE(wait_until([&] { return market.orders().size() == 2; }, kBound)) << market.err();
  EXPECT_LE(std::chrono::steady_clock::now() - sent_at, kBound);
  EXPECT_EQ(notified.telegram().hanging(), 1u) << "still hanging while the sell went out";

  // The stop gives the hanging post at most its few seconds of flushing.
  const auto stop_at = std::chrono::steady_clock::now();
  ::kill(market.daemon().pid(), SIGTERM);
  EXPECT_EQ(market.daemon().wait_exit(std::chrono::seconds(15)), 0);
  EXPECT_LE(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(10));
}

}  // namespace
