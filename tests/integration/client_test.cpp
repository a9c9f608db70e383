// The real exchange client's REST half against quolva-sandbox: every operation,
// the exchange's error replies, injected faults and one client shared by threads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "exchange/client.h"
#include "exchange/rest_figures.h"
#include "sandbox_process.h"

namespace {

using testing_support::ClosedPort;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
namespace json = boost::json;

std::string free_of(const quolva::exchange::AccountInfo& account, const std::string& asset) {
  for (const quolva::exchange::Balance& b : account.balances)
    if (b.asset == asset) return b.free;
  return "<none>";
}

// The pointer looks into `info`, so the reply must outlive it. Null means the symbol is not
// listed; callers assert on that before they read a field.
const quolva::exchange::SymbolInfo* find_symbol(const quolva::exchange::ExchangeInfo& info,
                                        const std::string& symbol) {
  for (const quolva::exchange::SymbolInfo& s : info.symbols)
    if (s.symbol == symbol) return &s;
  return nullptr;
}

// As with find_symbol, the result points into its argument and is null when no filter has that
// type. The first match wins.
const quolva::exchange::SymbolFilter* find_filter(const quolva::exchange::SymbolInfo& symbol,
                                          const std::string& type) {
  for (const quolva::exchange::SymbolFilter& f : symbol.filters)
    if (f.filter_type == type) return &f;
  return nullptr;
}

// GoogleTest builds a new fixture object for each test, so each one gets a sandbox of its own, and
// balances, faults and limits set by one test never reach the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no body meets a null
    // `client_`.
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    client_ = quolva::exchange::make_client(testing_support::client_config(sandbox_));
  }

  // Sends a control request to the sandbox. The ASSERT inside leaves this helper alone: the test
  // is marked as failed, but its body goes on with the next line.
  void post_ok(const std::string& path, const std::string& body) {
    auto r = sandbox_.post_json(path, body);
    ASSERT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
  }

  // Makes a second client for the same sandbox, with the usual configuration altered by `change`.
  // `client_` keeps its own settings, while both see the same balances and orders.
  std::unique_ptr<quolva::exchange::Client> client_with(
      const std::function<void(quolva::exchange::ClientConfig&)>& change) {
    quolva::exchange::ClientConfig config = testing_support::client_config(sandbox_);
    change(config);
    return quolva::exchange::make_client(config);
  }

  // Declared before `client_`, so it is destroyed after it: the client is gone before its server
  // stops.
  SandboxProcess sandbox_;
  std::unique_ptr<quolva::exchange::Client> client_;
};

TEST_F(ClientTest, AccountListsTheScenarioBalances) {
  auto account = client_->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  EXPECT_EQ(account.value().balances.size(), 4u);
  EXPECT_EQ(free_of(account.value(), "BTC"), "0.05000000");
  EXPECT_EQ(free_of(account.value(), "ETH"), "1.00000000");
  EXPECT_EQ(free_of(account.value(), "BNB"), "2.00000000");
  EXPECT_EQ(free_of(account.value(), "USDT"), "1000.00000000");
  for (const quolva::exchange::Balance& b : account.value().balances)
    EXPECT_EQ(b.locked, "0.00000000") << b.asset;
}

TEST_F(ClientTest, ExchangeInfoCarriesSymbolsWithTheirFilters) {
  auto info = client_->exchange_info();
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info.value().symbols.size(), 3u);
  const quolva::exchange::SymbolInfo* btc = find_symbol(info.value(), "BTCUSDT");
  ASSERT_NE(btc, nullptr);
  EXPECT_EQ(btc->status, "TRADING");
  EXPECT_EQ(btc->base_asset, "BTC");
  EXPECT_EQ(btc->quote_asset, "USDT");
  const quolva::exchange::SymbolFilter* lot = find_filter(*btc, "LOT_SIZE");
  ASSERT_NE(lot, nullptr);
  EXPECT_EQ(lot->get("minQty"), "0.00001000");
  EXPECT_EQ(lot->get("stepSize"), "0.00001000");
  const quolva::exchange::SymbolFilter* notional = find_filter(*btc, "NOTIONAL");
  ASSERT_NE(notional, nullptr);
  EXPECT_EQ(notional->get("minNotional"), "5.00000000");
  // A key the filter lacks reads as an empty text, so a caller must tell "absent" from a figure
  // itself.
  EXPECT_EQ(notional->get("noSuchKey"), "");
}

TEST_F(ClientTest, MarketOrderIsSentAsGivenAndMovesTheBalances) {
  // One level on each side fixes the prices the sums below rest on: the buy fills at 50000, the
  // later sell at 49990.
  post_ok("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["49990","1"]],"asks":[["50000","1"]]})");
  auto order = client_->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001", "qv-buy-1");
  ASSERT_TRUE(order.ok()) << order.error().text;
  // Ids beyond 32 bits must survive the trip.
  EXPECT_GT(order.value().order_id, int64_t{1} << 31);
  // The id is read again from the raw reply, so a parser that cut it short would show up as a
  // difference between the two.
  json::value reply = json::parse(order.value().raw);
  EXPECT_EQ(reply.at("orderId").as_int64(), order.value().order_id);
  EXPECT_EQ(reply.at("status").as_string(), "FILLED");

  json::array log = json::parse(sandbox_.get("/sandbox/orders").body).as_array();
  // The log lists the order requests that arrived, so a size of one also shows that the order was
  // not sent twice.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("method").as_string(), "POST");
  const json::value& params = log[0].at("params");
  EXPECT_EQ(params.at("symbol").as_string(), "BTCUSDT");
  EXPECT_EQ(params.at("side").as_string(), "BUY");
  EXPECT_EQ(params.at("type").as_string(), "MARKET");
  // The quantity goes out as the very text the caller gave. It comes back from the query below in
  // eight places, as 0.00100000.
  EXPECT_EQ(params.at("quantity").as_string(), "0.001");
  EXPECT_EQ(params.at("newClientOrderId").as_string(), "qv-buy-1");
  EXPECT_EQ(log[0].at("reply").at("status").as_int64(), 200);

  // The order's fate by the name we gave it, and the exchange's word for a name it never saw.
  auto queried = client_->query_order("BTCUSDT", "qv-buy-1");
  ASSERT_TRUE(queried.ok()) << queried.error().text;
  EXPECT_EQ(queried.value().order_id, order.value().order_id);
  EXPECT_EQ(queried.value().status, "FILLED");
  EXPECT_EQ(queried.value().executed_qty, "0.00100000");
  auto unknown = client_->query_order("BTCUSDT", "qv-never-sent");
  ASSERT_FALSE(unknown.ok());
  // An order the exchange never saw has its own code, which sets it apart from a query that merely
  // failed.
  EXPECT_EQ(unknown.error().code, quolva::exchange::kUnknownOrder) << unknown.error().text;

  auto account = client_->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  // The exchange's fee, 0.1 % of what an order receives, is taken from it.
  EXPECT_EQ(free_of(account.value(), "BTC"), "0.05099900");
  // 0.001 BTC at 50000 costs 50 USDT, and 1000 - 50 = 950. The fee of this buy is taken in BTC:
  // 0.05 + 0.001 - 0.000001 = 0.050999.
  EXPECT_EQ(free_of(account.value(), "USDT"), "950.00000000");

  auto sell = client_->new_market_order("BTCUSDT", quolva::Side::kSell, "0.001", "qv-sell-1");
  ASSERT_TRUE(sell.ok()) << sell.error().text;
  EXPECT_GT(sell.value().order_id, order.value().order_id);
  account = client_->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  // The sale takes exactly what was sold, 0.050999 - 0.001 = 0.049999, since its fee comes out of
  // the USDT.
  EXPECT_EQ(free_of(account.value(), "BTC"), "0.04999900");
  // 0.001 BTC at 49990 brings 49.99 USDT, less the fee of 0.04999: 950 + 49.99 - 0.04999 =
  // 999.94001.
  EXPECT_EQ(free_of(account.value(), "USDT"), "999.94001000");
}

TEST_F(ClientTest, ServerTimeSyncKeepsSignedCallsWorking) {
  auto synced = client_->sync_server_time();
  ASSERT_TRUE(synced.ok()) << synced.error().text;
  // A signed call carries a timestamp that the server checks against its own clock, so an offset
  // applied wrongly would be refused here.
  auto account = client_->account();
  EXPECT_TRUE(account.ok()) << account.error().text;
}

TEST(ClientOpenOrders, AreListedWithTheirFieldsAndCanBeCancelledOnce) {
  // Orders stay open far longer than the test runs.
  ScenarioFile scenario(R"({"order_open_ms":600000,"balances":{"BTC":"1","USDT":"100000"}})");
  // The scenario file is declared first and so is removed only after this sandbox has ended.
  SandboxProcess sandbox(scenario.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  auto client = quolva::exchange::make_client(testing_support::client_config(sandbox));

  // An empty symbol asks for the open orders of all pairs.
  auto none = client->open_orders("");
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_TRUE(none.value().empty());

  auto placed = client->new_market_order("ETHUSDT", quolva::Side::kBuy, "0.5", "qv-1");
  ASSERT_TRUE(placed.ok()) << placed.error().text;
  auto placed_btc = client->new_market_order("BTCUSDT", quolva::Side::kSell, "0.01", "qv-2");
  ASSERT_TRUE(placed_btc.ok()) << placed_btc.error().text;

  auto eth = client->open_orders("ETHUSDT");
  ASSERT_TRUE(eth.ok()) << eth.error().text;
  ASSERT_EQ(eth.value().size(), 1u);
  // A reference into the result held by `eth`, which must stay unchanged while the fields are
  // checked.
  const quolva::exchange::Order& o = eth.value()[0];
  EXPECT_EQ(o.symbol, "ETHUSDT");
  EXPECT_EQ(o.order_id, placed.value().order_id);
  // -1 marks an order that belongs to no order list.
  EXPECT_EQ(o.order_list_id, -1);
  EXPECT_FALSE(o.client_order_id.empty());
  // A market order names no price, and nothing has been filled yet, so the price and the executed
  // amounts are zeros in full eight places, not empty texts.
  EXPECT_EQ(o.price, "0.00000000");
  EXPECT_EQ(o.orig_qty, "0.50000000");
  EXPECT_EQ(o.executed_qty, "0.00000000");
  EXPECT_EQ(o.cummulative_quote_qty, "0.00000000");
  EXPECT_EQ(o.status, "NEW");
  EXPECT_EQ(o.time_in_force, "GTC");
  EXPECT_EQ(o.type, "MARKET");
  EXPECT_EQ(o.side, "BUY");
  EXPECT_EQ(o.stop_price, "0.00000000");
  EXPECT_EQ(o.iceberg_qty, "0.00000000");
  EXPECT_GT(o.time, 0);
  EXPECT_GE(o.update_time, o.time);
  EXPECT_TRUE(o.is_working);
  EXPECT_FALSE(o.is_isolated);
  EXPECT_EQ(o.orig_quote_order_qty, "0.00000000");

  auto all = client->open_orders("");
  ASSERT_TRUE(all.ok()) << all.error().text;
  ASSERT_EQ(all.value().size(), 2u);
  std::vector<std::string> symbols{all.value()[0].symbol, all.value()[1].symbol};
  // The test does not depend on the order in which the exchange lists the pairs, so the names are
  // sorted before they are compared.
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));

  auto cancelled = client->cancel_order("ETHUSDT", placed.value().order_id);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text;
  auto eth_after = client->open_orders("ETHUSDT");
  ASSERT_TRUE(eth_after.ok()) << eth_after.error().text;
  EXPECT_TRUE(eth_after.value().empty());
  auto all_after = client->open_orders("");
  ASSERT_TRUE(all_after.ok()) << all_after.error().text;
  // Cancelling is by symbol and id: the BTC order placed beside it must still be open.
  ASSERT_EQ(all_after.value().size(), 1u);
  EXPECT_EQ(all_after.value()[0].order_id, placed_btc.value().order_id);

  // The first cancel closed the order, so a second one is refused like that of an unknown order.
  // The refusal must keep the exchange's code, its message and the HTTP status.
  auto again = client->cancel_order("ETHUSDT", placed.value().order_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "<APIError> code=-2011, msg=Unknown order sent.");
  EXPECT_EQ(again.error().code, -2011);
  EXPECT_EQ(again.error().http_status, 400);
}

TEST_F(ClientTest, ExchangeErrorsKeepTheirCodeAndMessage) {
  // One order that must be refused, with the credentials and quantity it is sent with and the code
  // and status expected back.
  struct Case {
    const char* name;
    std::string key;
    std::string secret;
    std::string quantity;
    int code;
    int http_status;
  };
  // Each row breaks one rule. 0.000001 is under the minimum quantity of 0.00001. 0.00001 just
  // meets that minimum, but its value would reach the 5 USDT of NOTIONAL only at a price of
  // 500000.
  const Case cases[] = {
      {"unknown key", "other-key", "sandbox-secret", "0.001", -2015, 401},
      {"wrong secret", "sandbox-key", "other-secret", "0.001", -1022, 400},
      {"below LOT_SIZE", "sandbox-key", "sandbox-secret", "0.000001", -1013, 400},
      {"below NOTIONAL", "sandbox-key", "sandbox-secret", "0.00001", -1013, 400},
  };
  for (const Case& c : cases) {
    auto client = client_with([&](quolva::exchange::ClientConfig& config) {
      config.api_key = c.key;
      config.api_secret = c.secret;
    });
    auto order = client->new_market_order("BTCUSDT", quolva::Side::kBuy, c.quantity, "qv-3");
    ASSERT_FALSE(order.ok()) << c.name;
    const quolva::Error& e = order.error();
    // rfind with position 0 looks at the start of the text alone, so this is a prefix check. What
    // follows "msg=" is the exchange's wording and is left open.
    EXPECT_EQ(e.text.rfind("<APIError> code=" + std::to_string(c.code) + ", msg=", 0), 0u)
        << c.name << ": " << e.text;
    // The expected codes are all five characters long, so one sample prefix gives the length for
    // every row. A longer text means that the message is not empty.
    EXPECT_GT(e.text.size(), std::string("<APIError> code=-1013, msg=").size()) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.http_status, c.http_status) << c.name;
    // -1 stands for a reply that asked for no wait; zero or more would be a number of seconds.
    EXPECT_EQ(e.retry_after_s, -1) << c.name;
  }
  // Unsigned calls do not need the key; signed ones fail the same way.
  auto bad_key = client_with([](quolva::exchange::ClientConfig& config) { config.api_key = "other"; });
  EXPECT_TRUE(bad_key->exchange_info().ok());
  EXPECT_TRUE(bad_key->sync_server_time().ok());
  auto account_error = bad_key->account();
  ASSERT_FALSE(account_error.ok());
  EXPECT_EQ(account_error.error().code, -2015);
  auto orders_error = bad_key->open_orders("");
  ASSERT_FALSE(orders_error.ok());
  EXPECT_EQ(orders_error.error().code, -2015);
  // Nothing was filled: the balances are those of the scenario.
  auto account = client_->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  EXPECT_EQ(free_of(account.value(), "BTC"), "0.05000000");
}

// Each kind of key signs GET and POST requests the sandbox checks for real; a
// signature by another key of the same kind, or of the wrong kind, is refused.
TEST(ClientKeyKinds, EachKeyKindSignsAndAnotherKeyIsRefusedWithSignatureError) {
  // Two pairs of each kind: the sandbox is told of the first one only, so the other makes
  // well-formed signatures that must still fail.
  const testing_support::KeyPairFiles ed25519("ED25519"), other_ed25519("ED25519");
  const testing_support::KeyPairFiles rsa("RSA"), other_rsa("RSA");
  // Each --api-key value holds the key's name, its kind, and then the file of the public key or,
  // for HMAC, the secret itself.
  SandboxProcess sandbox("", -1,
                         {"--api-key", "ed-key:ed25519:" + ed25519.public_path(), "--api-key",
                          "rsa-key:rsa:" + rsa.public_path(), "--api-key", "hmac-key:hmac:hmac-secret"});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  struct Case {
    const char* name;
    std::string key;
    std::string secret;
    std::string private_key_file;
    int code;  // 0: accepted
  };
  const Case cases[] = {
      {"HMAC key of the scenario", "sandbox-key", "sandbox-secret", "", 0},
      {"HMAC key of the command line", "hmac-key", "hmac-secret", "", 0},
      {"Ed25519 key", "ed-key", "", ed25519.private_path(), 0},
      {"RSA key", "rsa-key", "", rsa.private_path(), 0},
      {"another Ed25519 key", "ed-key", "", other_ed25519.private_path(), -1022},
      {"another RSA key", "rsa-key", "", other_rsa.private_path(), -1022},
      {"an RSA key for an Ed25519 one", "ed-key", "", rsa.private_path(), -1022},
      {"an HMAC secret for an Ed25519 key", "ed-key", "sandbox-secret", "", -1022},
      {"an Ed25519 key for an HMAC one", "hmac-key", "", ed25519.private_path(), -1022},
  };
  // Numbers the orders across the cases, qv-key-1 to qv-key-9, so that no case repeats the client
  // order id of an earlier one.
  int order = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quolva::exchange::ClientConfig config = testing_support::client_config(sandbox);
    config.api_key = c.key;
    config.api_secret = c.secret;
    config.api_private_key_file = c.private_key_file;
    auto client = quolva::exchange::make_client(config);
    auto account = client->account();
    auto placed = client->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001",
                                           "qv-key-" + std::to_string(++order));
    if (c.code == 0) {
      EXPECT_TRUE(account.ok()) << account.error().text;
      EXPECT_TRUE(placed.ok()) << placed.error().text;
    } else {
      // An ASSERT ends the whole test, not just this case; it has to, since the next line reads
      // the error of a result that must be a failure.
      ASSERT_FALSE(account.ok());
      EXPECT_EQ(account.error().code, c.code) << account.error().text;
      ASSERT_FALSE(placed.ok());
      EXPECT_EQ(placed.error().code, c.code) << placed.error().text;
    }
  }
}

TEST(ClientKeyKinds, AnUnreadableKeyFileFailsEverySignedCallWithItsName) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  quolva::exchange::ClientConfig config = testing_support::client_config(sandbox);
  config.api_private_key_file = "/nonexistent/api-key.pem";
  // Making the client succeeds even though the key file cannot be read; the failure comes out in
  // the signed call below.
  auto client = quolva::exchange::make_client(config);
  auto account = client->account();
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(account.error().text.rfind("cannot use the API private key file /nonexistent/api-key.pem: ", 0), 0u)
      << account.error().text;
  EXPECT_TRUE(client->exchange_info().ok());  // unsigned calls need no key
}

TEST_F(ClientTest, ANonExchangeErrorReplyKeepsItsStatus) {
  // With a count of 1 the first request uses up the fault, which is why the second call at the end
  // succeeds.
  post_ok("/sandbox/fault", R"({"rest_fail":{"count":1,"status":503,"body":"busy"}})");
  auto unavailable = client_->exchange_info();
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().http_status, 503);
  // The body "busy" holds no exchange code, so the code stays 0 and the text is built from the
  // status and the body instead.
  EXPECT_EQ(unavailable.error().code, 0);
  EXPECT_EQ(unavailable.error().retry_after_s, -1);
  EXPECT_EQ(unavailable.error().text, "HTTP 503: busy");
  EXPECT_TRUE(client_->exchange_info().ok());
}

// The sandbox's count of the exchange API requests it received, refused ones included.
int64_t requests_received(const SandboxProcess& sandbox) {
  const auto reply = sandbox.get("/sandbox/requests");
  // -1 cannot be a real count, so a failed read stays apart from "no requests yet".
  if (reply.status != 200) return -1;
  return json::parse(reply.body).at("total").to_number<int64_t>();
}

// Past the weight limit (the sandbox's own 429), or banned outright (a 418 the sandbox
// is told to give): the client sends nothing, orders included, until Retry-After has
// run, and then works again.
TEST(ClientRequestWeight, NothingIsSentWhileAWaitRunsAndCallsWorkAfterIt) {
  // One way to make the client wait: the control request that sets it up, the status the refusal
  // must have, and how the client's own refusals then begin.
  struct Case {
    const char* name;
    const char* control_path;
    const char* control_body;
    int status;
    const char* text_start;
  };
  const Case cases[] = {
      {"past the limit", "/sandbox/weight", R"({"limit":45,"window_s":2,"ban_s":1})", 429,
       "not sent: the exchange asked to wait until "},
      {"banned", "/sandbox/fault",
       R"({"rest_fail":{"count":1,"status":418,"retry_after":1,)"
       R"("body":"{\"code\":-1003,\"msg\":\"Way too much request weight used; IP banned\"}"}})",
       418, "not sent: the exchange banned this address until "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so that neither the used weight nor the order log of the first
    // one carries over.
    SandboxProcess sandbox;
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    auto client = quolva::exchange::make_client(testing_support::client_config(sandbox));
    ASSERT_EQ(sandbox.post_json(c.control_path, c.control_body).status, 200);

    // Weight 20 a call: the third passes 45 and is refused; a 418 comes at once.
    quolva::Error refusal;
    // Stops at the first refusal that came as an HTTP reply. Five calls are a bound, so a limit
    // that is never applied fails the check below instead of looping on.
    for (int call = 0; call < 5 && refusal.http_status == 0; ++call) {
      auto account = client->account();
      if (!account.ok()) refusal = account.error();
    }
    ASSERT_EQ(refusal.http_status, c.status) << refusal.text;
    EXPECT_EQ(refusal.code, -1003);
    EXPECT_GE(refusal.retry_after_s, 1);
    const auto* figures = client->rest_figures();
    ASSERT_NE(figures, nullptr);
    EXPECT_EQ(figures->hold().status, c.status);
    EXPECT_GT(figures->hold().until_wall_ms, 0);

    // Counted before the held calls, to be compared once they have been made.
    const int64_t received = requests_received(sandbox);
    auto order = client->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001", "held-order-1");
    ASSERT_FALSE(order.ok());
    // The client made this refusal itself: it has its own code, and the HTTP status is 0 because
    // no reply was received.
    EXPECT_EQ(order.error().code, quolva::exchange::kRequestHeldCode);
    EXPECT_EQ(order.error().http_status, 0);
    EXPECT_EQ(order.error().text.rfind(c.text_start, 0), 0u) << order.error().text;
    // The wait covers signed and unsigned calls alike.
    EXPECT_FALSE(client->account().ok());
    EXPECT_FALSE(client->exchange_info().ok());
    EXPECT_FALSE(client->sync_server_time().ok());
    EXPECT_EQ(requests_received(sandbox), received);
    // The log would show an order the exchange refused as well, so an empty one means that none
    // arrived.
    EXPECT_TRUE(sandbox.orders().empty());

    // While the wait runs, a poll is turned away inside the client and adds no weight at the
    // sandbox.
    ASSERT_TRUE(testing_support::wait_until([&] { return client->account().ok(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(client->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001", "held-order-2").ok());
    // Just the new order is there: the held one was dropped, not kept and sent after the wait.
    EXPECT_EQ(sandbox.orders().size(), 1u);
  }
}

// Every reply's X-MBX-USED-WEIGHT-1M is the used weight the figures show, and the limit
// comes from exchange information's rateLimits.
TEST_F(ClientTest, TheUsedWeightIsTakenFromEveryReplyAndTheLimitFromExchangeInformation) {
  post_ok("/sandbox/weight", R"({"limit":1200})");
  auto info = client_->exchange_info();
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info.value().request_weight_per_minute, 1200);
  // The figure is the running total the exchange reports: 20 for exchange information, then 40
  // once the account call has added its 20.
  EXPECT_EQ(client_->rest_figures()->used_weight(), 20);
  ASSERT_TRUE(client_->account().ok());
  EXPECT_EQ(client_->rest_figures()->used_weight(), 40);
}

// A request stamped by a clock the server no longer agrees with (-1021) is sent once
// more after the server time is read again, an order too; the exchange keeps one order.
TEST_F(ClientTest, ARequestOutsideTheTimestampWindowGoesThroughOnTheSecondTry) {
  // Reads the clock first, so the client holds an offset that the next line makes wrong by 10
  // seconds.
  ASSERT_TRUE(client_->sync_server_time().ok());
  post_ok("/sandbox/clock", R"({"offset_ms":10000})");
  auto order = client_->new_market_order("BTCUSDT", quolva::Side::kBuy, "0.001", "late-clock-1");
  ASSERT_TRUE(order.ok()) << order.error().text;
  const auto sent = sandbox_.orders();
  // The log holds both tries, the refused one and the accepted one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("reply").at("body").at("code"), -1021);
  EXPECT_EQ(sent[1].at("reply").at("status"), 200);
  // The second try keeps the client order id, so the caller can still ask after the order by the
  // name it gave.
  EXPECT_EQ(sent[1].at("params").at("newClientOrderId"), "late-clock-1");

  // Behind by as much: the clock was read at the first refusal, so the next call passes
  // at once, and a server whose time cannot be read leaves the refusal as it was.
  post_ok("/sandbox/clock", R"({"offset_ms":-10000})");
  post_ok("/sandbox/fault", R"({"rest_fail":{"path":"/api/v3/time","status":503,"body":"down"}})");
  // The client still follows the clock that ran 10 seconds ahead, so this call is refused; reading
  // the time then fails with 503, and the caller must see the -1021, not the 503.
  auto refused = client_->account();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -1021);
}

TEST_F(ClientTest, RefusedConnectionNamesThePlaceItCouldNotReach) {
  ClosedPort closed;
  // Port 0 means that the helper could not reserve one.
  ASSERT_NE(closed.port(), 0);
  auto client = client_with([&](quolva::exchange::ClientConfig& config) {
    config.api_url = "http://127.0.0.1:" + std::to_string(closed.port());
  });
  auto account = client->account();
  ASSERT_FALSE(account.ok());
  const quolva::Error& e = account.error();
  // No reply came, so there is no status, no exchange code and no wait; the text alone says what
  // happened.
  EXPECT_EQ(e.http_status, 0);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.retry_after_s, -1);
  EXPECT_EQ(e.text, "cannot connect to 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused");
  auto time = client->sync_server_time();
  EXPECT_FALSE(time.ok());
}

TEST_F(ClientTest, HungReplyFailsAfterTheStallTimeout) {
  // The reply would take 5000 ms, well past the 1000 ms stall timeout of the test configuration.
  post_ok("/sandbox/fault", R"({"delay_ms":5000})");
  auto hung = client_->account();
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().http_status, 0);
  EXPECT_FALSE(hung.error().text.empty());
  // With the delay gone the same client must work again: the reply it gave up on must not spoil
  // the next call.
  post_ok("/sandbox/fault", R"({"delay_ms":0})");
  auto next = client_->account();
  EXPECT_TRUE(next.ok()) << next.error().text;
}

TEST_F(ClientTest, OneClientServesSeveralThreads) {
  // Shared use is the point here, not the stall limit: a slow machine (or a sanitizer
  // build) must not turn a queued reply into a failure.
  auto config = testing_support::client_config(sandbox_);
  // Ten times the usual 1000 ms of the test configuration.
  config.stall_timeout_ms = 10000;
  const auto client = quolva::exchange::make_client(config);
  constexpr int kThreads = 4;
  constexpr int kCalls = 15;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  // Called from the worker threads. A success returns before the lock, so good calls do not wait
  // for each other.
  auto note = [&](bool ok, const std::string& text) {
    if (ok) return;
    std::lock_guard lock(failure_mutex);
    // The increment gives the old count, so the text of the first failure alone is kept; the lock
    // makes the count and the text one step.
    if (failures++ == 0) first_failure = text;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run. The rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Adding `t` staggers the threads, so different calls overlap: thread 0 starts with the
        // account, thread 1 with the open orders. Over 15 calls each thread makes each kind 5
        // times.
        switch ((t + i) % 3) {
          case 0: {
            auto r = client->account();
            // The count of balances catches a reply that went to the wrong call. The value is read
            // only when the result is good.
            note(r.ok() && r.value().balances.size() == 4u, r.ok() ? "balances" : r.error().text);
            break;
          }
          case 1: {
            // Odd threads ask for one pair, even ones for all.
            auto r = client->open_orders(t % 2 ? "BTCUSDT" : "");
            note(r.ok(), r.ok() ? "" : r.error().text);
            break;
          }
          default: {
            // Renews the clock reading that the signed calls of the other threads use at the same
            // time.
            auto r = client->sync_server_time();
            note(r.ok(), r.ok() ? "" : r.error().text);
          }
        }
      }
    });
  }
  // After the joins nobody writes any more, so `first_failure` can be read without the lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

}  // namespace
