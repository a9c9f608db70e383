// The real daemon against symbols as the sandbox lists them: a symbol whose status
// stops trading gets no order while its trigger fires and trades again once it is
// TRADING, a delisted pair is left out while the others trade on, and a pair with a
// base asset in Chinese script trades with its name intact everywhere it shows.
//
// The daemon reads the exchange information every 200 ms here
// (QUOLVA_TEST_EXCHANGE_INFO_REFRESH_MS), and the sandbox's market moves only by the
// books a test sets, each sent once the daemon logged the one before.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "buy_books.h"
#include "client_support.h"
#include "daemon_process.h"
#include "engine/pair_list.h"
#include "loopback_receiver.h"
#include "metrics_parser.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::kBuyBooks;
using testing_support::wait_until;

constexpr const char* kToken = "metrics-token-for-the-tests";
constexpr const char* kChinese = "这是测试币";  // the test network's own example of a UTF-8 asset

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A symbol at 43000 with BTC's rules, so that kBuyBooks trades it.
std::string symbol_json(const std::string& base) {
  return R"({"symbol":")" + base + R"(USDT","base":")" + base +
         R"(","quote":"USDT","price":"43000","minQty":"0.00001","minNotional":"5"})";
}

// A pair-list row on the buy side, last sell 43000.
std::string buying_row(const std::string& base) {
  return R"({"cur0":")" + base +
         R"(","cur1":"USDT","progress":"buy","sellvalue":43000,"profit":1,"noise":0.5,"amountbuy":50,"amountsell":100})";
}

// A quiet sandbox listing `bases` (each against USDT) and a daemon buying each of them,
// with a webhook that hears its notifications.
class ListedMarket {
 public:
  explicit ListedMarket(const std::vector<std::string>& bases)
      : bases_(bases),
        scenario_(scenario(bases)),
        sandbox_(scenario_.path()),
        webhook_([](const test_notify::Received&, std::size_t) { return test_notify::ok(); }) {}

  void start() {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    auto settings = daemon_.sandbox_settings(sandbox_);
    settings["metrics_token"] = kToken;
    settings["notify_webhook_url"] = webhook_.url() + "/hook";
    ASSERT_TRUE(daemon_.write_config(settings));
    std::string rows;
    for (const std::string& base : bases_) rows += (rows.empty() ? "" : ",") + buying_row(base);
    ASSERT_TRUE(daemon_.write_exchange_cfg("[" + rows + "]"));
    daemon_.set_extra_environment({"QUOLVA_TEST_EXCHANGE_INFO_REFRESH_MS=200"});
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    ASSERT_TRUE(wait_subscribed(bases_)) << err();
  }

  // Waits until the one connection streams exactly these pairs' books.
  bool wait_subscribed(const std::vector<std::string>& bases) {
    std::vector<std::string> names;
    for (const std::string& base : bases) names.push_back(lower_ascii(base) + "usdt@depth5");
    std::sort(names.begin(), names.end());
    boost::json::array streams;
    for (const std::string& name : names) streams.emplace_back(name);
    const std::string expected =
        R"({"connections":1,"streams":)" + boost::json::serialize(boost::json::array{streams}) + "}";
    return wait_until([&] {
      const auto reply = sandbox_.get("/sandbox/streams");
      return reply.status == 200 && reply.body == expected;
    });
  }

  // Sets `base`USDT's book to one level a side and waits for the daemon to log it.
  ::testing::AssertionResult send(const std::string& base, const std::string& bid, const std::string& ask) {
    const std::string marker = "\t" + base + "USDT\tbest ask: ";
    const size_t before = count_of(err(), marker);
    const auto reply = sandbox_.post_json("/sandbox/depth", R"({"symbol":")" + base + R"(USDT","bids":[[")" + bid +
                                                                R"(","1"]],"asks":[[")" + ask + R"(","1"]]})");
    if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
    if (!wait_until([&] { return count_of(err(), marker) > before; }))
      return ::testing::AssertionFailure() << "no event logged for " << base << " ask " << ask << "\n" << err();
    return ::testing::AssertionSuccess();
  }
  // Every book of kBuyBooks from `from` on.
  ::testing::AssertionResult send_buy_books(const std::string& base, size_t from = 0) {
    for (size_t at = from; at < kBuyBooks.size(); ++at) {
      if (auto sent = send(base, kBuyBooks[at].bid, kBuyBooks[at].ask); !sent) return sent;
    }
    return ::testing::AssertionSuccess();
  }

  // Pair p's dashboard record ("vars" of getval).
  boost::json::object record(int p) {
    if (cookie_.empty()) cookie_ = DaemonProcess::session_cookie(daemon_.log_in());
    const auto reply = daemon_.request("POST", "/values?c=getval&p=" + std::to_string(p), "", {{"Cookie", cookie_}});
    boost::system::error_code ec;
    auto value = boost::json::parse(reply.body, ec);
    if (ec || !value.is_object() || !value.as_object().contains("vars") || !value.at("vars").is_object()) {
      ADD_FAILURE() << "getval: " << reply.status << " " << reply.body;
      return {};
    }
    return value.at("vars").as_object();
  }
  ::testing::AssertionResult post_values(const std::string& query) {
    if (cookie_.empty()) cookie_ = DaemonProcess::session_cookie(daemon_.log_in());
    const auto reply = daemon_.request("POST", "/values?" + query, "", {{"Cookie", cookie_}});
    if (reply.status != 200) return ::testing::AssertionFailure() << query << ": " << reply.status << reply.body;
    return ::testing::AssertionSuccess();
  }

  // quolva_symbol_trading of `symbol`, read by the reference parser; nullopt when absent.
  std::optional<double> symbol_trading(const std::string& symbol) {
    const auto reply = daemon_.request("GET", "/metrics", "", {{"Authorization", std::string("Bearer ") + kToken}});
    std::string why;
    auto families = testing_support::parse_metrics(reply.body, why);
    if (!families) {
      ADD_FAILURE() << why << reply.body;
      return std::nullopt;
    }
    return testing_support::metric_value(*families, "quolva_symbol_trading", "quolva_symbol_trading",
                                         {{"symbol", symbol}});
  }

  // The webhook's messages of `event`, each as its "fields".
  std::vector<boost::json::object> heard(const std::string& event) const {
    std::vector<boost::json::object> found;
    for (const auto& r : webhook_.received()) {
      const auto message = boost::json::parse(r.body).as_object();
      if (message.at("event") == boost::json::string(event)) found.push_back(message.at("fields").as_object());
    }
    return found;
  }

  bool logged(const std::string& text) {
    return wait_until([&] { return daemon_.read_file("logs/status.txt").value_or("").find(text) != std::string::npos; });
  }
  // config/exchange.cfg as the daemon reads it; empty when it does not read.
  std::vector<quolva::PairConfig> pair_list() const {
    auto rows = quolva::parse_pair_list(daemon_.read_file("config/exchange.cfg").value_or(""));
    return rows.ok() ? rows.value() : std::vector<quolva::PairConfig>{};
  }
  std::string status_log() const { return daemon_.read_file("logs/status.txt").value_or(""); }
  std::string err() const { return daemon_.output(DaemonProcess::kStderr); }
  boost::json::array orders() const { return sandbox_.orders(); }
  DaemonProcess& daemon() { return daemon_; }
  testing_support::SandboxProcess& sandbox() { return sandbox_; }

 private:
  static std::string scenario(const std::vector<std::string>& bases) {
    std::string symbols;
    std::string balances = R"("USDT":"1000","BNB":"1")";
    for (const std::string& base : bases) {
      symbols += (symbols.empty() ? "" : ",") + symbol_json(base);
      balances += R"(,")" + base + R"(":"0")";
    }
    return R"({"tick_ms":3600000,"ping_ms":20000,"symbols":[)" + symbols + R"(],"balances":{)" + balances + "}}";
  }
  static std::string lower_ascii(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  const std::vector<std::string> bases_;
  testing_support::ScenarioFile scenario_;
  testing_support::SandboxProcess sandbox_;
  test_notify::LoopbackReceiver webhook_;
  DaemonProcess daemon_;
  std::string cookie_;
};

std::string param(const boost::json::value& order, const char* name) {
  return std::string(order.at("params").at(name).as_string());
}

// One table row per status that stops trading: the daemon learns it from its next read
// of the exchange information, sends nothing while the trigger fires and refuses a
// Buy NOW in the same words; TRADING again resumes its orders.
TEST(ExchangeListing, ASymbolThatIsNotTradingGetsNoOrderSaysWhyAndTradesAgainAfterTrading) {
  const char* const statuses[] = {"BREAK", "CANCEL_ONLY"};
  for (const char* status : statuses) {
    SCOPED_TRACE(status);
    ListedMarket market({"BTC"});
    market.start();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string why = "BTCUSDT: the exchange has halted trading (" + std::string(status) +
                            "); waiting for it to resume";
    ASSERT_EQ(market.sandbox()
                  .post_json("/sandbox/symbol_status", R"({"symbol":"BTCUSDT","status":")" + std::string(status) + "\"}")
                  .status,
              200);
    ASSERT_TRUE(market.logged(why)) << market.status_log();

    ASSERT_TRUE(market.send_buy_books("BTC"));
    ASSERT_TRUE(market.daemon().wait_for_output(DaemonProcess::kStderr, "BUY ORDER: not sent: " + why)) << market.err();
    ASSERT_TRUE(market.post_values("c=buynow&p=0"));
    ASSERT_TRUE(market.send("BTC", "41899", "41900"));
    ASSERT_TRUE(market.logged(why + " (manual)")) << market.status_log();
    EXPECT_TRUE(market.orders().empty()) << boost::json::serialize(market.orders());
    const auto record = market.record(0);
    EXPECT_EQ(record.at("waiting_for"), boost::json::string(why));
    EXPECT_NE(std::string(record.at("log_err").as_string()).find(why), std::string::npos) << record;
    EXPECT_EQ(market.symbol_trading("BTCUSDT"), 0);
    EXPECT_TRUE(wait_until([&] { return market.heard("pair_error").size() == 1; }));
    EXPECT_EQ(market.heard("pair_error").at(0).at("error"), boost::json::string(why));

    ASSERT_EQ(market.sandbox().post_json("/sandbox/symbol_status", R"({"symbol":"BTCUSDT","status":"TRADING"})").status,
              200);
    ASSERT_TRUE(market.logged("BTCUSDT: the exchange trades it again; orders resume")) << market.status_log();
    EXPECT_EQ(market.symbol_trading("BTCUSDT"), 1);
    // The trough stands: three asks above it fire the trigger again.
    ASSERT_TRUE(market.send_buy_books("BTC", kBuyBooks.size() - 3));
    ASSERT_TRUE(wait_until([&] { return !market.orders().empty(); })) << market.err();
    EXPECT_EQ(param(market.orders()[0], "side"), "BUY");
    EXPECT_EQ(market.heard("pair_error").size(), 1u) << "the halt is told once";
  }
}

// The exchange delists BTCUSDT: the daemon says so once, follows ETHUSDT alone in a
// new pass and trades it, and leaves BTCUSDT's row in config/exchange.cfg as it was.
TEST(ExchangeListing, ADelistedPairIsLeftOutAndTheOthersTradeOn) {
  ListedMarket market({"BTC", "ETH"});
  market.start();
  if (::testing::Test::HasFatalFailure()) return;
  const auto rows_before = market.pair_list();
  ASSERT_EQ(rows_before.size(), 2u);

  ASSERT_EQ(market.sandbox().post_json("/sandbox/delist", R"({"symbol":"BTCUSDT"})").status, 200);
  const std::string why = "BTCUSDT is no longer listed by the exchange";
  ASSERT_TRUE(market.logged(why)) << market.status_log();
  ASSERT_TRUE(market.wait_subscribed({"ETH"})) << market.err();
  EXPECT_EQ(market.record(0).at("waiting_for"), boost::json::string(why));

  ASSERT_TRUE(market.send_buy_books("ETH"));
  ASSERT_TRUE(wait_until([&] { return !market.orders().empty(); })) << market.err();
  EXPECT_EQ(param(market.orders()[0], "symbol"), "ETHUSDT");
  ASSERT_TRUE(market.send("ETH", "41899", "41900")) << "the order wait runs at the next event";
  ASSERT_TRUE(wait_until([&] {
    const auto rows = boost::json::parse(market.daemon().read_file("config/exchange.cfg").value_or("[]"));
    return rows.at(1).at("progress") == boost::json::string("sell");
  })) << "ETHUSDT's buy filled";
  const auto rows_after = market.pair_list();
  ASSERT_EQ(rows_after.size(), 2u);
  EXPECT_EQ(rows_after[0], rows_before[0]) << "BTCUSDT's trading state is kept as it was";
  EXPECT_EQ(market.heard("pair_error").size(), 1u);
  EXPECT_EQ(market.heard("pair_error").at(0).at("error"), boost::json::string(why));
  EXPECT_EQ(count_of(market.status_log(), "is not listed by the exchange"), 0u) << market.status_log();
}

// A base asset in Chinese script, as the exchange's test network lists one: its stream
// opens, its order is signed and sent, and the ledger row, the dashboard record, the
// fill's notification and the metrics carry the name as it is.
TEST(ExchangeListing, APairWithAUtf8BaseAssetTradesWithItsNameIntact) {
  const std::string base = kChinese;
  const std::string symbol = base + "USDT";
  ListedMarket market({base});
  market.start();
  if (::testing::Test::HasFatalFailure()) return;

  ASSERT_TRUE(market.send_buy_books(base));
  ASSERT_TRUE(wait_until([&] { return !market.orders().empty(); })) << market.err();
  const auto order = market.orders()[0];
  EXPECT_EQ(param(order, "symbol"), symbol);
  ASSERT_EQ(order.at("reply").at("status"), 200) << boost::json::serialize(order);
  ASSERT_TRUE(market.send(base, "41899", "41900")) << "the order wait runs at the next event";

  ASSERT_TRUE(wait_until([&] { return market.heard("fill").size() == 1; })) << market.err();
  EXPECT_EQ(market.heard("fill")[0].at("pair"), boost::json::string(base + "/USDT"));
  std::string ledger;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(market.daemon().dir() + "/ledger", ec))
      if (entry.path().extension() == ".csv")
        ledger = market.daemon().read_file("ledger/" + entry.path().filename().string()).value_or("");
    return ledger.find(base + "/USDT,BUY,") != std::string::npos;
  })) << ledger;
  const auto record = market.record(0);
  EXPECT_EQ(record.at("CURR"), boost::json::string(symbol));
  EXPECT_EQ(record.at("c1name"), boost::json::string(base));
  EXPECT_NE(std::string(record.at("log_info").as_string()).find(symbol + " Making BUY order"), std::string::npos)
      << record;
  EXPECT_EQ(market.symbol_trading(symbol), 1);
  const std::string order_log = market.daemon().read_file("logs/orders.txt").value_or("");
  EXPECT_NE(order_log.find(symbol + " Making BUY order"), std::string::npos) << order_log;
}

}  // namespace
