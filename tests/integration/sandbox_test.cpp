// Smoke tests of quolva-sandbox through its public surface: the exchange's REST
// endpoints (signing, filters, errors as in the exchange's API documentation),
// the depth stream, and the control API.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "http_round_trip.h"
#include "sandbox_process.h"

namespace {

using testing_support::HttpResult;
using testing_support::SandboxProcess;
namespace json = boost::json;

// Runs quolva-sandbox processes as a client would see them and checks replies, stream frames, TLS
// behaviour and exit codes. Signed calls append a fresh timestamp, sign the parameter text with
// HMAC-SHA256 as lower-case hex through this function, and append the signature last. Tests
// prepare the market through /sandbox/ control calls, act through /api/v3/ or a WebSocket, then
// compare replies with balances, trades or request counts. Each test starts its own process or
// processes, so balances, orders and counters do not leak between tests.
std::string hmac_hex(const std::string& secret, const std::string& payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, &length);
  std::string hex;
  // Two hex digits and the terminating NUL fill the three bytes. The width in "%02x" keeps a
  // leading zero, so a digest byte of 10 becomes "0a"; without it the text would be short and no
  // signature containing such a byte would match.
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Takes the system clock rather than a steady one because the timestamps in signed requests are
// milliseconds since the Unix epoch, which the sandbox compares with its own time.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GoogleTest builds a new fixture object for each test, and the sandbox is a member, so each
// TEST_F starts with a fresh process, the built-in scenario and the built-in balances. Expected
// balances in these tests count from that state, such as 1000 USDT and 0.05 BTC.
class SandboxTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the ports
  // without checking for themselves that the process came up.
  void SetUp() override { ASSERT_TRUE(sandbox_.started()) << sandbox_.error(); }

  // A signed request with the parameters in the query (GET) or the body (others).
  HttpResult signed_call(const std::string& method, const std::string& path, std::string params,
                         const std::string& key = "sandbox-key",
                         const std::string& secret = "sandbox-secret") {
    // `params` is a by-value copy, so callers can pass the same text again and get a new timestamp
    // each time. The "&" is added only when there is something before it; an empty list becomes
    // just "timestamp=...".
    params += (params.empty() ? "" : "&") + std::string("timestamp=") + std::to_string(now_ms());
    // The right-hand side is computed before the append, so the signature covers the parameters
    // and timestamp but not itself. Nothing may be added to `params` after this line, or the
    // signature would no longer match the text sent.
    params += "&signature=" + hmac_hex(secret, params);
    std::map<std::string, std::string> headers{{"X-MBX-APIKEY", key}};
    // The signed text goes out unchanged in both branches: in the query string for GET, in a form
    // body for POST and DELETE. Special characters must therefore be percent-encoded by the caller
    // beforehand.
    if (method == "GET") return sandbox_.request(method, path + "?" + params, "", headers);
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return sandbox_.request(method, path, params, headers);
  }

  // Uses the error-code overload so that a body that is not JSON is reported with its text as a
  // test failure instead of a bare exception. The value returned is then null, and a later at() on
  // it throws.
  static json::value parse(const HttpResult& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }

  // Asks the account endpoint anew on each call, so the figure reflects fills made just before.
  // The answer is the text with eight decimals, compared as a string to avoid rounding. An asset
  // that is not listed gives "", which fails a comparison instead of throwing. Each call also adds
  // to the request counts and the used weight.
  std::string free_balance(const std::string& asset) {
    json::value account = parse(signed_call("GET", "/api/v3/account", ""));
    for (const json::value& b : account.at("balances").as_array())
      if (b.at("asset").as_string() == asset) return std::string(b.at("free").as_string());
    return "";
  }

  // The destructor of this member ends the process, so a test that stops early on a failed
  // assertion still leaves no sandbox running.
  SandboxProcess sandbox_;
};

// Checks the unsigned endpoints on an untouched sandbox. The symbol order matters here: the test
// takes entry 0 of exchange information to be BTCUSDT.
TEST_F(SandboxTest, PublicEndpointsAnswerInTheExchangeShapes) {
  HttpResult time = sandbox_.get("/api/v3/time");
  ASSERT_EQ(time.status, 200);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // still accepts a suffix such as a charset.
  EXPECT_EQ(time.headers["content-type"].rfind("application/json", 0), 0u);
  // operator[] yields an empty string for a header that was not sent, so a missing header fails
  // this check just as an empty one does.
  EXPECT_FALSE(time.headers["x-mbx-used-weight-1m"].empty());
  EXPECT_NEAR(parse(time).at("serverTime").as_int64(), now_ms(), 5000);

  json::value info = parse(sandbox_.get("/api/v3/exchangeInfo"));
  const json::value& btc = info.at("symbols").as_array().at(0);
  EXPECT_EQ(btc.at("symbol").as_string(), "BTCUSDT");
  EXPECT_EQ(btc.at("baseAsset").as_string(), "BTC");
  // The loop checks only filters of type LOT_SIZE. The flag makes the test fail if there is none,
  // since the loop would otherwise pass without having compared anything.
  bool saw_lot_size = false;
  for (const json::value& f : btc.at("filters").as_array()) {
    if (f.at("filterType").as_string() != "LOT_SIZE") continue;
    saw_lot_size = true;
    EXPECT_EQ(f.at("minQty").as_string(), "0.00001000");
    EXPECT_EQ(f.at("stepSize").as_string(), "0.00001000");
  }
  EXPECT_TRUE(saw_lot_size);
}

// Sends the same account query with one defect per case, so each error code can be tied to one
// check. The helper is first compared with a known signature; otherwise a mistake in it could pass
// for a refusal by the sandbox.
TEST_F(SandboxTest, SignedRequestsAreCheckedLikeTheExchange) {
  // The helper's signing matches the exchange documentation's test vector.
  ASSERT_EQ(hmac_hex("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                     "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                     "recvWindow=5000&timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");

  // One request with its expected HTTP status and error code. The query is a finished text
  // including the signature, because signed_call would repair the very defects the cases need.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string query;
    int status;
    int code;
  };
  const std::string fresh = "timestamp=" + std::to_string(now_ms());
  // Ten seconds old, which is outside the default receive window. The text is signed correctly, so
  // the refusal can come only from the age of the timestamp.
  const std::string stale = "timestamp=" + std::to_string(now_ms() - 10000);
  // Each row breaks a single thing. The "unknown key" row carries a signature made with the valid
  // secret and "no timestamp" is correctly signed over the empty text, so the codes -2015 and
  // -1102 do not come from a bad signature.
  const Case cases[] = {
      {"no key", {}, fresh + "&signature=" + hmac_hex("sandbox-secret", fresh), 401, -2014},
      {"unknown key", {{"X-MBX-APIKEY", "other-key"}},
       fresh + "&signature=" + hmac_hex("sandbox-secret", fresh), 401, -2015},
      {"wrong secret", {{"X-MBX-APIKEY", "sandbox-key"}},
       fresh + "&signature=" + hmac_hex("other-secret", fresh), 400, -1022},
      {"stale timestamp", {{"X-MBX-APIKEY", "sandbox-key"}},
       stale + "&signature=" + hmac_hex("sandbox-secret", stale), 400, -1021},
      {"no timestamp", {{"X-MBX-APIKEY", "sandbox-key"}},
       "signature=" + hmac_hex("sandbox-secret", ""), 400, -1102},
  };
  for (const Case& c : cases) {
    HttpResult r = sandbox_.request("GET", "/api/v3/account?" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(parse(r).at("code").as_int64(), c.code) << c.name << ": " << r.body;
  }
  // The counterpart to the refusals: the same endpoint with a valid key, signature and timestamp
  // answers 200, so the cases above did not fail for some reason common to all of them.
  EXPECT_EQ(signed_call("GET", "/api/v3/account", "").status, 200);
}

// Follows one market buy through its reply and the balances, then sends orders that must be
// refused without moving anything. The order of steps counts: the balance left after the first buy
// decides the insufficient-balance case, and the log is compared with the number of order requests
// made.
TEST_F(SandboxTest, MarketOrdersFillMoveBalancesAndApplyFilters) {
  // Sets a book with one level a side, so fill prices are known exactly: a buy takes the ask of
  // 50010 and a sell the bid of 50000.
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT",
      "bids":[["50000","1"]],"asks":[["50010","1"]]})").status, 200);

  json::value buy = parse(signed_call("POST", "/api/v3/order",
                                      "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01"));
  EXPECT_EQ(buy.at("status").as_string(), "FILLED");
  // An id of 2^31 or more does not fit a signed 32-bit integer, so clients that narrow order ids
  // show the mistake against this sandbox.
  EXPECT_GE(buy.at("orderId").as_int64(), int64_t{1} << 31);
  EXPECT_EQ(buy.at("fills").as_array().at(0).at("price").as_string(), "50010.00000000");
  EXPECT_EQ(buy.at("cummulativeQuoteQty").as_string(), "500.10000000");
  // The fee, 0.1 % of what the buy receives, comes out of the BTC bought.
  EXPECT_EQ(buy.at("fills").as_array().at(0).at("commission").as_string(), "0.00001000");
  EXPECT_EQ(buy.at("fills").as_array().at(0).at("commissionAsset").as_string(), "BTC");
  // 0.05 BTC at the start, plus 0.01 bought, less the fee of 0.00001, gives 0.05999. The USDT side
  // pays 0.01 * 50010 = 500.10 out of 1000 and leaves 499.90.
  EXPECT_EQ(free_balance("BTC"), "0.05999000");
  EXPECT_EQ(free_balance("USDT"), "499.90000000");

  struct Case {
    std::string params;
    int code;
    std::string msg;
  };
  // The quantities single out one rule each: 0.000015 is not a multiple of the step 0.00001,
  // 0.000001 is below the minimum quantity, and 0.00009 * 50000 = 4.5 is under the minimum
  // notional of 5. Buying 1 BTC would need 50010 USDT while 499.90 is left.
  const Case rejected[] = {
      {"symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.000015", -1013, "Filter failure: LOT_SIZE"},
      {"symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.000001", -1013, "Filter failure: LOT_SIZE"},
      {"symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.00009", -1013, "Filter failure: NOTIONAL"},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1", -2010,
       "Account has insufficient balance for requested action."},
      {"symbol=DOGEUSDT&side=BUY&type=MARKET&quantity=1", -1121, "Invalid symbol."},
      {"symbol=BTCUSDT&side=BUY&type=MARKET", -1102,
       "Param 'quantity' or 'quoteOrderQty' must be sent, but both were empty/null!"},
  };
  for (const Case& c : rejected) {
    HttpResult r = signed_call("POST", "/api/v3/order", c.params);
    EXPECT_EQ(r.status, 400) << c.params;
    json::value body = parse(r);
    EXPECT_EQ(body.at("code").as_int64(), c.code) << c.params;
    EXPECT_EQ(body.at("msg").as_string(), c.msg) << c.params;
  }
  // Exactly the minimum notional passes: 0.0001 * 50000 = 5.
  EXPECT_EQ(signed_call("POST", "/api/v3/order",
                        "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.0001").status, 200);

  // Order ids here start at 2^31 or above, so 42 cannot belong to an order, and the cancel must be
  // refused.
  HttpResult cancel = signed_call("DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=42");
  EXPECT_EQ(parse(cancel).at("code").as_int64(), -2011);

  // The control API's log holds every order request with the reply given.
  json::array log = parse(sandbox_.get("/sandbox/orders")).as_array();
  // One filled buy, the six refused orders, the sell at the minimum notional and the cancel make
  // nine entries. Refused requests count as well, so a new order request added to this test has to
  // be added to this sum.
  ASSERT_EQ(log.size(), 1u + std::size(rejected) + 2u);
  EXPECT_EQ(log[0].at("method").as_string(), "POST");
  EXPECT_EQ(log[0].at("params").at("quantity").as_string(), "0.01");
  EXPECT_EQ(log[0].at("reply").at("status").as_int64(), 200);
  EXPECT_EQ(log[0].at("reply").at("body").at("status").as_string(), "FILLED");
  EXPECT_EQ(log.back().at("method").as_string(), "DELETE");
  EXPECT_EQ(log.back().at("reply").at("body").at("code").as_int64(), -2011);
}

// Covers orders given as an amount of quote currency. The sandbox divides the amount by the best
// price, cuts the result down to the quantity step, and only then applies the filters, which is
// why the amount spent can be less than the amount asked for.
TEST_F(SandboxTest, QuoteOrderQtySpendsAtMostTheAmountAtTheBestPrice) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT",
      "bids":[["29990","1"]],"asks":[["30000","1"]]})").status, 200);
  struct Case {
    std::string params;
    int status;
    std::string orig_qty;  // or the error code's message
    std::string quote_spent;
    int code;
  };
  // 0.00333 * 30000 spends 99.90 of the 100 offered. The sell divides by the bid instead: 59.98 /
  // 29990 is exactly 0.002. An amount of 3 gives 0.0001 BTC, a valid quantity worth less than the
  // minimum notional of 5; an amount of 0.0001 is cut to zero and already fails LOT_SIZE.
  const Case cases[] = {
      // 100 / 30000 = 0.0033333..., cut to the step 0.00001.
      {"side=BUY&quoteOrderQty=100", 200, "0.00333000", "99.90000000", 0},
      {"side=SELL&quoteOrderQty=59.98", 200, "0.00200000", "59.98000000", 0},
      {"side=BUY&quoteOrderQty=3", 400, "Filter failure: NOTIONAL", "", -1013},
      {"side=BUY&quoteOrderQty=0.0001", 400, "Filter failure: LOT_SIZE", "", -1013},
      {"side=BUY&quantity=0.001&quoteOrderQty=100", 400,
       "Parameter 'quoteOrderQty' sent when not required.", "", -1106},
  };
  for (const Case& c : cases) {
    HttpResult r = signed_call("POST", "/api/v3/order", "symbol=BTCUSDT&type=MARKET&" + c.params);
    EXPECT_EQ(r.status, c.status) << c.params << ": " << r.body;
    json::value body = parse(r);
    // For refused rows the orig_qty column holds the expected message, and the reply has none of
    // the order fields read below, so the loop must move on here.
    if (c.status != 200) {
      EXPECT_EQ(body.at("code").as_int64(), c.code) << c.params;
      EXPECT_EQ(body.at("msg").as_string(), c.orig_qty) << c.params;
      continue;
    }
    EXPECT_EQ(body.at("status").as_string(), "FILLED") << c.params;
    EXPECT_EQ(body.at("origQty").as_string(), c.orig_qty) << c.params;
    EXPECT_EQ(body.at("executedQty").as_string(), c.orig_qty) << c.params;
    EXPECT_EQ(body.at("cummulativeQuoteQty").as_string(), c.quote_spent) << c.params;
  }
  // What was spent and received, less the fees of 0.1 % of what each received:
  // 1000 - 99.9 + 59.98 - 0.05998 USDT, 0.05 + 0.00333 - 0.00000333 - 0.002 BTC.
  EXPECT_EQ(free_balance("USDT"), "960.02002000");
  EXPECT_EQ(free_balance("BTC"), "0.05132667");
}

// Places one buy with a client id of its own and one sell with a generated id, then looks both up
// by either id and through the trade list. The two differ in side, quantity and price, so a mix-up
// between them shows in the checks.
TEST_F(SandboxTest, OrdersAreFoundByIdOrClientIdAndTheirFillsListedAsTrades) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"ETHUSDT",
      "bids":[["2000","10"]],"asks":[["2001","10"]]})").status, 200);
  json::value buy = parse(signed_call("POST", "/api/v3/order",
      "symbol=ETHUSDT&side=BUY&type=MARKET&quantity=0.1&newClientOrderId=my-order_1"));
  ASSERT_EQ(buy.at("clientOrderId").as_string(), "my-order_1");
  json::value sell = parse(signed_call("POST", "/api/v3/order",
      "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.2&newOrderRespType=ACK"));
  // Copied into a string of its own, because as_string() refers to storage inside `sell` and the
  // id is built into a query further down.
  const std::string generated(sell.at("clientOrderId").as_string());
  EXPECT_FALSE(generated.empty());
  EXPECT_FALSE(sell.as_object().contains("fills")) << "ACK replies carry no fills";
  const std::string buy_id = std::to_string(buy.at("orderId").as_int64());
  const std::string sell_id = std::to_string(sell.at("orderId").as_int64());

  struct Case {
    std::string query;
    int code;               // 0: found
    std::string order_id;   // when found
  };
  // The BTCUSDT row uses an existing id under the wrong symbol and gets the same -2013 as an
  // unknown id, so a lookup is bound to its symbol. Sending neither id is a missing parameter
  // (-1102), and an unknown symbol is reported as -1121 even though the id exists.
  const Case cases[] = {
      {"symbol=ETHUSDT&orderId=" + buy_id, 0, buy_id},
      {"symbol=ETHUSDT&origClientOrderId=my-order_1", 0, buy_id},
      {"symbol=ETHUSDT&origClientOrderId=" + generated, 0, sell_id},
      {"symbol=ETHUSDT&orderId=42", -2013, ""},
      {"symbol=ETHUSDT&origClientOrderId=nope", -2013, ""},
      {"symbol=BTCUSDT&orderId=" + buy_id, -2013, ""},
      {"symbol=ETHUSDT", -1102, ""},
      {"symbol=DOGEUSDT&orderId=" + buy_id, -1121, ""},
  };
  for (const Case& c : cases) {
    HttpResult r = signed_call("GET", "/api/v3/order", c.query);
    json::value body = parse(r);
    if (c.code != 0) {
      EXPECT_EQ(r.status, 400) << c.query;
      EXPECT_EQ(body.at("code").as_int64(), c.code) << c.query << ": " << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(std::to_string(body.at("orderId").as_int64()), c.order_id) << c.query;
    EXPECT_EQ(body.at("status").as_string(), "FILLED") << c.query;
  }
  EXPECT_EQ(parse(signed_call("GET", "/api/v3/order", "symbol=ETHUSDT&orderId=42"))
                .at("msg")
                .as_string(),
            "Order does not exist.");

  json::array trades = parse(signed_call("GET", "/api/v3/myTrades", "symbol=ETHUSDT")).as_array();
  // Both orders filled against a single level, so there is one trade per order, listed oldest
  // first: entry 0 is the buy at the ask of 2001 and entry 1 the sell at the bid of 2000. The
  // buy's quote amount is 0.1 * 2001 = 200.10.
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(std::to_string(trades[0].at("orderId").as_int64()), buy_id);
  EXPECT_EQ(trades[0].at("price").as_string(), "2001.00000000");
  EXPECT_EQ(trades[0].at("qty").as_string(), "0.10000000");
  EXPECT_EQ(trades[0].at("quoteQty").as_string(), "200.10000000");
  EXPECT_TRUE(trades[0].at("isBuyer").as_bool());
  EXPECT_FALSE(trades[1].at("isBuyer").as_bool());
  EXPECT_EQ(trades[1].at("price").as_string(), "2000.00000000");
  // Narrowing by order id must return just the sell's trade; the quantity 0.2 tells it apart from
  // the buy's 0.1.
  json::array one = parse(signed_call("GET", "/api/v3/myTrades",
                                      "symbol=ETHUSDT&orderId=" + sell_id)).as_array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].at("qty").as_string(), "0.20000000");
  EXPECT_EQ(parse(signed_call("GET", "/api/v3/myTrades", "symbol=BTCUSDT")).as_array().size(), 0u);

  // The body is sent as written, so "%20" reaches the sandbox encoded and stands for a space, a
  // character that a client order id may not contain.
  HttpResult illegal = signed_call("POST", "/api/v3/order",
      "symbol=ETHUSDT&side=BUY&type=MARKET&quantity=0.1&newClientOrderId=not%20legal");
  EXPECT_EQ(parse(illegal).at("code").as_int64(), -1100);
}

// Sets three bids and two asks of different sizes, so the depth limit, the order of levels and the
// number format can be told from one another in the answer.
TEST_F(SandboxTest, DepthEndpointAnswersTheCurrentBook) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT",
      "bids":[["101","1"],["100","2"],["99","3"]],"asks":[["102","1"],["103","2"]]})").status, 200);
  // With limit=2 the bid at 99 must be cut off while the best two stay, best first, so index 1 is
  // 100. The request without a limit further down returns all three.
  json::value two = parse(sandbox_.get("/api/v3/depth?symbol=BTCUSDT&limit=2"));
  ASSERT_EQ(two.at("bids").as_array().size(), 2u);
  EXPECT_EQ(two.at("bids").at(1), json::parse(R"(["100.00000000","2.00000000"])"));
  EXPECT_EQ(two.at("asks").at(0), json::parse(R"(["102.00000000","1.00000000"])"));
  EXPECT_GT(two.at("lastUpdateId").as_int64(), 0);
  EXPECT_EQ(parse(sandbox_.get("/api/v3/depth?symbol=BTCUSDT")).at("bids").as_array().size(), 3u);

  struct Case {
    std::string query;
    int code;
  };
  // A missing symbol, an unknown symbol and a limit that is not a number each get their own code.
  // The empty query is sent without a "?" so that the plain path is covered too.
  const Case refused[] = {{"", -1102}, {"?symbol=NOPEUSDT", -1121}, {"?symbol=BTCUSDT&limit=x", -1100}};
  for (const Case& c : refused) {
    HttpResult r = sandbox_.get("/api/v3/depth" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(parse(r).at("code").as_int64(), c.code) << c.query;
  }
}

// The expiryReason of an order reply, empty when it has none.
std::string expiry_reason(const json::value& order) {
  const json::value* reason = order.as_object().if_contains("expiryReason");
  return reason ? std::string(reason->as_string()) : "";
}

// The reason the sandbox reports when an "expire" fate names none; the cases and the ACK/RESULT
// loop compare against it.
constexpr const char* kPriceRange = "EXECUTION_RULE_PRICE_RANGE_EXCEEDED";

// Uses /sandbox/next_orders to decide what becomes of the following order, and then /sandbox/order
// or an ordinary cancel to finish a held one. Each case checks the reply to the placement, then
// the order query, the balances and the open-order list, which have to agree on the outcome.
TEST_F(SandboxTest, ControlledFatesTakeOrdersThroughEveryStatus) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"ETHUSDT",
      "bids":[["2000","10"]],"asks":[["2001","10"]]})").status, 200);
  // One path of an order from placement to its end. All cases sell 0.5 ETH at the bid of 2000 from
  // a balance of 1 ETH and 0 USDT, so the amounts in the table follow from the executed quantity
  // alone.
  struct Case {
    const char* name;
    const char* fate;
    const char* then;  // "", "fill", "cancel", "expire" or a /sandbox/order body's tail
    const char* placed_status;
    const char* placed_executed;
    const char* final_status;
    const char* final_executed;
    const char* eth_left;
    const char* usdt_got;   // executed * 2000, and what cummulativeQuoteQty says
    const char* usdt_free;  // less the fee of 0.1 %
    const char* placed_reason;  // expiryReason of the reply, "" for none
    const char* final_reason;   // expiryReason of the order query
  };
  // "fill" is a share of the order, not a quantity: 0.4 of 0.5 ETH executes 0.2, which brings 400
  // USDT, less 0.40 in fees, so 399.60, and leaves 0.8 ETH. With a share of 0.5 the order executes
  // 0.25 for 500 USDT and keeps 499.50.
  const Case cases[] = {
      {"held, then filled", R"({"fate":"hold"})", "fill", "NEW", "0.00000000", "FILLED",
       "0.50000000", "0.50000000", "1000.00000000", "999.00000000", "", ""},
      {"partly filled, then cancelled", R"({"fate":"hold","fill":"0.4"})", "cancel",
       "PARTIALLY_FILLED", "0.20000000", "CANCELED", "0.20000000", "0.80000000", "400.00000000", "399.60000000",
       "", ""},
      {"partly filled, then expired", R"({"fate":"hold","fill":"0.4"})", "expire",
       "PARTIALLY_FILLED", "0.20000000", "EXPIRED", "0.20000000", "0.80000000", "400.00000000", "399.60000000",
       "", ""},
      {"partly filled, then expired by a rule", R"({"fate":"hold","fill":"0.4"})",
       R"("expire":true,"reason":"EXECUTION_RULE_PRICE_RANGE_EXCEEDED")", "PARTIALLY_FILLED", "0.20000000",
       "EXPIRED", "0.20000000", "0.80000000", "400.00000000", "399.60000000", "", kPriceRange},
      {"partly filled, the rest expired by the price range", R"({"fate":"expire","fill":"0.5"})", "",
       "EXPIRED", "0.25000000", "EXPIRED", "0.25000000", "0.75000000", "500.00000000", "499.50000000",
       kPriceRange, kPriceRange},
      {"expired unfilled for a reason given", R"({"fate":"expire","reason":"INSUFFICIENT_LIQUIDITY"})", "",
       "EXPIRED", "0.00000000", "EXPIRED", "0.00000000", "1.00000000", "0.00000000", "0.00000000",
       "INSUFFICIENT_LIQUIDITY", "INSUFFICIENT_LIQUIDITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets both balances before each order. Without this the proceeds of earlier cases would add
    // up and the absolute figures in the table would hold for the first case only.
    ASSERT_EQ(sandbox_.post_json("/sandbox/balances", R"({"ETH":"1","USDT":"0"})").status, 200);
    // Must come before the order it is meant for; the fate is used up by the next order placed.
    ASSERT_EQ(sandbox_.post_json("/sandbox/next_orders", c.fate).status, 200);
    json::value placed = parse(signed_call("POST", "/api/v3/order",
                                           "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.5"));
    EXPECT_EQ(placed.at("status").as_string(), c.placed_status);
    EXPECT_EQ(placed.at("executedQty").as_string(), c.placed_executed);
    EXPECT_EQ(expiry_reason(placed), c.placed_reason);
    // There is one price level, so anything executed makes exactly one fill, and an order that
    // executed nothing carries an empty list.
    EXPECT_EQ(placed.at("fills").as_array().size(), std::string(c.placed_executed) == "0.00000000" ? 0u : 1u);
    const std::string id = std::to_string(placed.at("orderId").as_int64());
    const std::string then = c.then;
    // A leading quote marks `then` as a ready-made tail of JSON members, used as it is. "fill" and
    // "expire" are short forms for the two common tails; "cancel" goes through the exchange's own
    // endpoint; an empty text means the order already ended when it was placed.
    if (then == "fill" || then == "expire" || then.starts_with("\"")) {
      const std::string tail = then == "fill" ? R"("fill":"1")" : then == "expire" ? R"("expire":true)" : then;
      // Builds a body such as {"orderId":N,"fill":"1"}. The tail has no braces of its own, which
      // is why the comma and the closing brace are added here.
      EXPECT_EQ(sandbox_.post_json("/sandbox/order", R"({"orderId":)" + id + "," + tail + "}").status, 200);
    } else if (then == "cancel") {
      EXPECT_EQ(parse(signed_call("DELETE", "/api/v3/order", "symbol=ETHUSDT&orderId=" + id))
                    .at("status")
                    .as_string(),
                "CANCELED");
    }
    // Read back after the step above, since a placement reply shows only the state at that moment.
    // For cases without a further step the two states have to be the same.
    json::value order = parse(signed_call("GET", "/api/v3/order", "symbol=ETHUSDT&orderId=" + id));
    EXPECT_EQ(order.at("status").as_string(), c.final_status);
    EXPECT_EQ(order.at("executedQty").as_string(), c.final_executed);
    EXPECT_EQ(expiry_reason(order), c.final_reason);
    EXPECT_EQ(order.at("cummulativeQuoteQty").as_string(), c.usdt_got);
    EXPECT_EQ(free_balance("ETH"), c.eth_left);
    EXPECT_EQ(free_balance("USDT"), c.usdt_free);
    EXPECT_EQ(parse(signed_call("GET", "/api/v3/openOrders", "symbol=ETHUSDT")).as_array().size(),
              0u);
  }

  // A held order keeps its client id busy; with the fates used up, orders fill again.
  ASSERT_EQ(sandbox_.post_json("/sandbox/balances", R"({"ETH":"1"})").status, 200);
  ASSERT_EQ(sandbox_.post_json("/sandbox/next_orders", R"({"fate":"hold"})").status, 200);
  const std::string params = "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.1&newClientOrderId=twice";
  EXPECT_EQ(parse(signed_call("POST", "/api/v3/order", params)).at("status").as_string(), "NEW");
  // Same text as the order just held, so the only thing against it is the client id. After the
  // cancel the identical request goes through, which shows that the id is blocked only while an
  // order with it is open.
  json::value duplicate = parse(signed_call("POST", "/api/v3/order", params));
  EXPECT_EQ(duplicate.at("msg").as_string(), "Duplicate order sent.");
  EXPECT_EQ(parse(signed_call("DELETE", "/api/v3/order", "symbol=ETHUSDT&origClientOrderId=twice"))
                .at("status")
                .as_string(),
            "CANCELED");
  // The status is FILLED and not NEW because the single "hold" fate was spent on the first order;
  // the refused duplicate did not bring it back.
  EXPECT_EQ(parse(signed_call("POST", "/api/v3/order", params)).at("status").as_string(), "FILLED");

  // An ACK reply names no reason, a RESULT reply does; the order query always.
  for (const char* type : {"ACK", "RESULT"}) {
    // Needed on each pass, as one fate serves one order. It names no reason, so the price-range
    // reason is expected wherever a reason is shown.
    ASSERT_EQ(sandbox_.post_json("/sandbox/next_orders", R"({"fate":"expire","fill":"0.4"})").status, 200);
    json::value placed = parse(signed_call(
        "POST", "/api/v3/order", "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.1&newOrderRespType=" + std::string(type)));
    EXPECT_EQ(expiry_reason(placed), std::string(type) == "ACK" ? "" : kPriceRange) << type;
    const std::string id = std::to_string(placed.at("orderId").as_int64());
    EXPECT_EQ(expiry_reason(parse(signed_call("GET", "/api/v3/order", "symbol=ETHUSDT&orderId=" + id))), kPriceRange)
        << type;
  }

  // Covers an unknown fate, a reason given with a fate other than "expire", two reason names the
  // sandbox does not know, and a reason that is not a string. The last check addresses an order id
  // that no order has.
  for (const char* refused : {R"({"fate":"later"})", R"({"fate":"hold","reason":"INSUFFICIENT_LIQUIDITY"})",
                              R"({"fate":"expire","reason":"NONE"})", R"({"fate":"expire","reason":"PRICE_RANGE"})",
                              R"({"fate":"expire","reason":7})"})
    EXPECT_EQ(sandbox_.post_json("/sandbox/next_orders", refused).status, 400) << refused;
  EXPECT_EQ(sandbox_.post_json("/sandbox/order", R"({"orderId":1,"fill":"1"})").status, 400);
}

// Injects a fixed error reply for a limited number of exchange calls, with body, status and
// Retry-After chosen by the test.
TEST_F(SandboxTest, RestFailFaultAnswersTheNextCallsThenRecovers) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"rest_fail":{"count":2,"status":429,
      "body":"{\"code\":-1003,\"msg\":\"Too much request weight used\"}","retry_after":7}})").status,
            200);
  for (int i = 0; i < 2; ++i) {
    HttpResult r = sandbox_.get("/api/v3/time");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.headers["retry-after"], "7");
    EXPECT_EQ(parse(r).at("code").as_int64(), -1003);
    // Placed between the two faulted calls on purpose: if control calls used up the count of 2,
    // the second pass of the loop would already see a 200.
    EXPECT_EQ(sandbox_.get("/sandbox/streams").status, 200) << "control calls are not faulted";
  }
  EXPECT_EQ(sandbox_.get("/api/v3/time").status, 200);
}

// Sends broken JSON, an unknown fault name and an unknown path in turn. The final call on a
// working endpoint shows that the process is still alive and serving after them.
TEST_F(SandboxTest, MalformedRequestsGetAnAnswerNotACrash) {
  EXPECT_EQ(sandbox_.post_json("/sandbox/depth", "{not json").status, 400);
  EXPECT_EQ(sandbox_.post_json("/sandbox/fault", R"({"unknown":1})").status, 400);
  EXPECT_EQ(sandbox_.request("GET", "/api/v3/nothing").status, 404);
  EXPECT_EQ(sandbox_.get("/api/v3/time").status, 200);
}

// Reads stream messages until one satisfies `wanted` (the walk may come first).
json::value read_until(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws,
                       const std::function<bool(const json::value&)>& wanted) {
  // Gives up after 20 frames and returns null, which callers recognise with is_object(). This read
  // has no error code, so a closed connection throws and ends the test. The buffer is new on each
  // pass because read() appends to what the buffer already holds.
  for (int i = 0; i < 20; ++i) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    json::value message = json::parse(boost::beast::buffers_to_string(buffer.data()));
    if (wanted(message)) return message;
  }
  return nullptr;
}

// Follows one connection from its handshake to the server's close. The control call that sets the
// book and the one that starts the shutdown go over HTTP while their effect is read from the
// WebSocket.
TEST_F(SandboxTest, StreamCarriesSetDepthAndTheShutdownNotice) {
  namespace net = boost::asio;
  net::io_context ioc;
  boost::beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), sandbox_.stream_port()});
  ws.handshake("127.0.0.1", "/stream?streams=btcusdt@depth5");

  // Wait until the sandbox has registered the connection.
  json::value streams;
  // Polls up to 200 times with pauses of 5 ms, so about one second at least, and stops as soon as
  // the count is 1. The client's handshake can return before the sandbox counts the connection, so
  // a single query would not be enough.
  for (int i = 0; i < 200; ++i) {
    streams = parse(sandbox_.get("/sandbox/streams"));
    if (streams.at("connections").as_int64() == 1) break;
    usleep(5000);
  }
  ASSERT_EQ(streams.at("connections").as_int64(), 1);
  EXPECT_EQ(streams.at("streams").at(0).at(0).as_string(), "btcusdt@depth5");

  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT",
      "bids":[["101","1"]],"asks":[["101.5","2"]]})").status, 200);
  // The bid of 101 is the mark by which the set book is recognised among others on the stream. The
  // numbers come back with eight decimals, so the comparison uses "101.00000000" and not the "101"
  // that was posted.
  json::value depth = read_until(ws, [](const json::value& m) {
    return m.at("data").at("bids").as_array().at(0).at(0).as_string() == "101.00000000";
  });
  ASSERT_TRUE(depth.is_object());
  EXPECT_EQ(depth.at("stream").as_string(), "btcusdt@depth5");
  EXPECT_EQ(depth.at("data").at("asks").as_array().at(0).at(1).as_string(), "2.00000000");

  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"shutdown_notice":true})").status, 200);
  // Books may still arrive ahead of the notice, and they are skipped by their stream name. After
  // the notice the next read must end with a proper WebSocket close, which is the meaning of
  // error::closed; a dropped TCP connection would give a different error.
  json::value notice = read_until(ws, [](const json::value& m) {
    return m.at("stream").as_string() == "!serverShutdown";
  });
  ASSERT_TRUE(notice.is_object());
  EXPECT_EQ(notice.at("data").at("e").as_string(), "serverShutdown");
  boost::beast::flat_buffer buffer;
  boost::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
}

// Uses a scenario in which market orders stay open, to check the open-order list and cancelling.
// It does not use the fixture class, since that class starts the built-in scenario.
TEST(SandboxScenario, OpenOrdersAreListedAndCanBeCancelled) {
  char path[] = "/tmp/sandbox-scenario-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is wanted from mkstemp, so the descriptor is closed and the file is
  // written through a stream. That stream is a temporary, so it is flushed and closed at the end
  // of its statement, before the sandbox starts.
  close(fd);
  // Orders stay open far longer than the test runs, so nothing depends on timing.
  std::ofstream(path) << R"({"order_open_ms":600000,"balances":{"BTC":"1","USDT":"100000"}})";
  SandboxProcess sandbox(path);
  // The constructor returns once the sandbox has printed its port line or failed, so the scenario
  // is no longer needed. Removing it before the assertion keeps a failed start from leaving the
  // file behind.
  std::remove(path);
  ASSERT_TRUE(sandbox.started()) << sandbox.error();

  // Signs like signed_call but for the local process. It puts "&" in front of the timestamp
  // unconditionally, so `params` must not be empty; calls without a real parameter pass
  // recvWindow=5000 instead.
  auto call = [&](const std::string& method, const std::string& route, std::string params) {
    params += "&timestamp=" + std::to_string(now_ms());
    params += "&signature=" + hmac_hex("sandbox-secret", params);
    std::map<std::string, std::string> headers{{"X-MBX-APIKEY", "sandbox-key"}};
    HttpResult r = method == "GET" ? sandbox.request(method, route + "?" + params, "", headers)
                                   : sandbox.request(method, route, params, headers);
    return json::parse(r.body);
  };

  json::value placed = call("POST", "/api/v3/order", "symbol=ETHUSDT&side=BUY&type=MARKET&quantity=0.5");
  // The scenario keeps orders open for 600000 ms, ten minutes, so the reply must say NEW and the
  // order has to appear in the list below.
  EXPECT_EQ(placed.at("status").as_string(), "NEW");
  int64_t id = placed.at("orderId").as_int64();

  json::value open = call("GET", "/api/v3/openOrders", "symbol=ETHUSDT");
  ASSERT_EQ(open.as_array().size(), 1u);
  const json::value& record = open.at(0);
  EXPECT_EQ(record.at("orderId").as_int64(), id);
  // Checks that the members are present, not what they hold, so that a client reading a full order
  // record finds each of them.
  for (const char* field : {"clientOrderId", "origQty", "executedQty", "cummulativeQuoteQty",
                            "timeInForce", "side", "stopPrice", "icebergQty", "time",
                            "updateTime", "isWorking", "workingTime", "selfTradePreventionMode"})
    EXPECT_TRUE(record.as_object().contains(field)) << field;
  // Without a symbol the list covers the whole account, so the ETHUSDT order appears; with
  // symbol=BTCUSDT it must not.
  EXPECT_EQ(call("GET", "/api/v3/openOrders", "recvWindow=5000").as_array().size(), 1u);
  EXPECT_EQ(call("GET", "/api/v3/openOrders", "symbol=BTCUSDT").as_array().size(), 0u);

  std::string cancel = "symbol=ETHUSDT&orderId=" + std::to_string(id);
  EXPECT_EQ(call("DELETE", "/api/v3/order", cancel).at("status").as_string(), "CANCELED");
  // The same cancel a second time meets an order that is no longer open and gets -2011, the code
  // used for an unknown order as well.
  EXPECT_EQ(call("DELETE", "/api/v3/order", cancel).at("code").as_int64(), -2011);
  EXPECT_EQ(call("GET", "/api/v3/openOrders", "recvWindow=5000").as_array().size(), 0u);
}

// Runs the binary through the shell and looks at how it ended. The exact code 2 separates a
// refused command line from a crash, and from the shell's own 127 for a program that cannot be
// found.
TEST(SandboxArguments, BadArgumentsExitWithCodeTwo) {
  // The rows cover a port that is no number, an unknown certificate fault, a certificate without
  // its key, files that do not exist, --tls combined with a given certificate, and API keys with a
  // missing part, an unknown type or an unusable file. /etc/hostname stands for a file that can be
  // read but holds no public key.
  const char* cases[] = {
      "--rest-port nope",
      "--rest-port 0 --stream-port 0 --tls-bad=sideways",
      "--rest-port 0 --stream-port 0 --tls-cert /nonexistent/cert.pem",
      "--rest-port 0 --stream-port 0 --tls-cert /nonexistent/cert.pem --tls-key /nonexistent/key.pem",
      "--rest-port 0 --stream-port 0 --tls --tls-cert a.pem --tls-key b.pem",
      "--rest-port 0 --stream-port 0 --api-key only-a-name",
      "--rest-port 0 --stream-port 0 --api-key name:dsa:/etc/hostname",
      "--rest-port 0 --stream-port 0 --api-key name:ed25519:/nonexistent/public.pem",
      "--rest-port 0 --stream-port 0 --api-key name:ed25519:/etc/hostname",
  };
  for (const char* arguments : cases) {
    std::string command = std::string(QUOLVA_SANDBOX_BIN) + " " + arguments + " 2>/dev/null";
    int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code. WEXITSTATUS is meaningful only if the
    // process ended by itself, so this has to be checked first; a process ended by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status)) << arguments;
    EXPECT_EQ(WEXITSTATUS(status), 2) << arguments;
  }
}

// Reads the usage text through a pipe. Standard error is discarded and popen passes on standard
// output only, so the text must come on standard output for the test to see it.
TEST(SandboxArguments, HelpPrintsTheUsageAndExitsWithZero) {
  // Also beside other options, and before a value that would otherwise be missing.
  for (const char* arguments : {"--help", "--rest-port 0 --help", "--seed --help"}) {
    const std::string command = std::string(QUOLVA_SANDBOX_BIN) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // The pipe is read to its end first, so that the process is not cut off while writing. pclose
    // then waits for it and returns its wait status, in the same form as std::system.
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << arguments;
    EXPECT_EQ(WEXITSTATUS(status), 0) << arguments << ": " << output;
    EXPECT_TRUE(output.starts_with("usage: quolva-sandbox --rest-port N")) << arguments << ": " << output;
  }
}

}  // namespace

namespace {

// A scenario file that lives as long as the object.
class ScenarioFile {
 public:
  // mkstemp replaces the X's in `name` with a unique suffix, so the path is copied only after the
  // call. The text is complete on disk when the constructor returns, as the temporary stream
  // closes itself.
  explicit ScenarioFile(const std::string& text) {
    char name[] = "/tmp/sandbox-scenario-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) close(fd);
    std::ofstream(path_) << text;
  }
  // Tests declare the scenario before the sandbox. Locals are destroyed in reverse order, so the
  // process has ended by the time its file is removed.
  ~ScenarioFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Makes the TCP connection and then the WebSocket upgrade, both with the throwing overloads, so a
// refusal ends the test. Tests that expect a refusal call handshake() with an error code
// themselves.
void connect(WebSocket& ws, uint16_t port, const std::string& target) {
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", target);
}

// Reads one whole message. Failure is reported only through `ec`; the text is then whatever had
// arrived, so callers look at `ec` before they use it.
std::string read_text(WebSocket& ws, boost::beast::error_code& ec) {
  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);
  return boost::beast::buffers_to_string(buffer.data());
}

// Fees as the exchange charges them: in the asset received, or in BNB at a quarter
// off while the account holds enough BNB, shown alike in the order's reply and in the
// trade list.
TEST(SandboxMarket, FillsPayTheirFeeInTheAssetReceivedOrInBnb) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* params;
    const char* commission;
    const char* asset;
  };
  // A trade of 0.01 BTC at 50000 is worth 500 USDT, so 0.1 % is 0.00001 BTC on a buy and 0.50 USDT
  // on a sell. In BNB the discounted 0.375 USDT becomes 0.375 / 300 = 0.00125. Balances without
  // BNB bring the full fee in USDT back, and a rate of 0 still names the asset.
  const Case cases[] = {
      {"a buy pays in the base", R"({"fee_pct":"0.1"})", "side=BUY&quantity=0.01", "0.00001000", "BTC"},
      {"a sell pays in the quote", R"({"fee_pct":"0.1"})", "side=SELL&quantity=0.01", "0.50000000", "USDT"},
      // 500 USDT * 0.1 % * 0.75 = 0.375 USDT, at BNB's bid of 300.
      {"in BNB at a quarter off", R"({"fee_pct":"0.1","pay_fees_in_bnb":true})", "side=SELL&quantity=0.01",
       "0.00125000", "BNB"},
      {"in the quote when BNB runs short", R"({"fee_pct":"0.1","pay_fees_in_bnb":true,"balances":{"BTC":"1","USDT":"0"}})",
       "side=SELL&quantity=0.01", "0.50000000", "USDT"},
      {"no fee at 0", R"({"fee_pct":"0"})", "side=SELL&quantity=0.01", "0.00000000", "USDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioFile scenario(c.scenario);
    SandboxProcess sandbox(scenario.path(), 7);
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    // Bid and ask are both 50000, so buys and sells share the same figures. For BNB they differ,
    // 300 against 301, so a conversion at the wrong side would give about 0.00124585 and be
    // noticed.
    ASSERT_EQ(sandbox.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["50000","1"]],"asks":[["50000","1"]]})").status, 200);
    ASSERT_EQ(sandbox.post_json("/sandbox/depth", R"({"symbol":"BNBUSDT","bids":[["300","1"]],"asks":[["301","1"]]})").status, 200);
    // Returns the finished query text with the timestamp and signature appended. The order is sent
    // here with its parameters in the query of a POST and an empty body, the other form the
    // sandbox accepts.
    auto signed_query = [](std::string params) {
      params += "&timestamp=" + std::to_string(now_ms());
      return params + "&signature=" + hmac_hex("sandbox-secret", params);
    };
    std::map<std::string, std::string> key{{"X-MBX-APIKEY", "sandbox-key"}};
    HttpResult placed = sandbox.request(
        "POST", "/api/v3/order?" + signed_query(std::string("symbol=BTCUSDT&type=MARKET&") + c.params), "", key);
    ASSERT_EQ(placed.status, 200) << placed.body;
    const json::value order = json::parse(placed.body);
    const json::value& fill = order.at("fills").as_array().at(0);
    EXPECT_EQ(fill.at("commission").as_string(), c.commission);
    EXPECT_EQ(fill.at("commissionAsset").as_string(), c.asset);
    const std::string id = std::to_string(order.at("orderId").as_int64());
    const json::value trades = json::parse(
        sandbox.request("GET", "/api/v3/myTrades?" + signed_query("symbol=BTCUSDT&orderId=" + id), "", key).body);
    ASSERT_EQ(trades.as_array().size(), 1u);
    EXPECT_EQ(trades.as_array()[0].at("commission").as_string(), c.commission);
    EXPECT_EQ(trades.as_array()[0].at("commissionAsset").as_string(), c.asset);
  }
}

// Runs the moving market: a tick of 20 ms makes books arrive quickly, and orders stay open for 150
// ms, long enough to be seen open first and filled later.
TEST(SandboxMarket, WalkPublishesOrderedBooksAndOpenOrdersFillLater) {
  ScenarioFile scenario(R"({"tick_ms":20,"order_open_ms":150})");
  SandboxProcess sandbox(scenario.path(), 7);
  ASSERT_TRUE(sandbox.started()) << sandbox.error();

  boost::asio::io_context ioc;
  WebSocket ws(ioc);
  connect(ws, sandbox.stream_port(), "/stream?streams=ethusdt@depth5");
  // Starting at 0 makes the first book prove that its id is positive, and each further book that
  // ids rise strictly. A client uses this order to recognise outdated books.
  int64_t last_id = 0;
  for (int i = 0; i < 3; ++i) {
    boost::beast::error_code ec;
    json::value m = json::parse(read_text(ws, ec));
    ASSERT_FALSE(ec);
    EXPECT_EQ(m.at("stream").as_string(), "ethusdt@depth5");
    const json::object& data = m.at("data").as_object();
    EXPECT_GT(data.at("lastUpdateId").as_int64(), last_id);
    last_id = data.at("lastUpdateId").as_int64();
    const json::array& bids = data.at("bids").as_array();
    const json::array& asks = data.at("asks").as_array();
    ASSERT_EQ(bids.size(), 5u);
    ASSERT_EQ(asks.size(), 5u);
    auto price = [](const json::value& level) {
      return std::stod(std::string(level.at(0).as_string()));
    };
    // Best levels come first on both sides: the best bid lies below the best ask, bids fall and
    // asks rise with the index. Prices are text in the message and turned into numbers here only
    // for comparing.
    EXPECT_LT(price(bids[0]), price(asks[0]));
    EXPECT_GT(price(bids[0]), price(bids[4]));
    EXPECT_LT(price(asks[0]), price(asks[4]));
    // The walk has to stay within 5 % of 2300 for the first books, so between 2185 and 2415. The
    // seed of 7 given at the start fixes the random sequence.
    EXPECT_NEAR(price(bids[0]), 2300, 2300 * 0.05);
  }

  auto signed_query = [](std::string params) {
    params += "&timestamp=" + std::to_string(now_ms());
    return params + "&signature=" + hmac_hex("sandbox-secret", params);
  };
  std::map<std::string, std::string> key{{"X-MBX-APIKEY", "sandbox-key"}};
  HttpResult placed = sandbox.request(
      "POST", "/api/v3/order?" + signed_query("symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.5"),
      "", key);
  EXPECT_EQ(json::parse(placed.body).at("status").as_string(), "NEW");

  // Reads the free ETH from a new account query each time it is called. recvWindow=5000 is there
  // so that the parameter text is not empty, as signed_query puts an "&" in front of the
  // timestamp.
  auto eth_free = [&] {
    json::value account = json::parse(
        sandbox.request("GET", "/api/v3/account?" + signed_query("recvWindow=5000"), "", key).body);
    for (const json::value& b : account.at("balances").as_array())
      if (b.at("asset").as_string() == "ETH") return std::string(b.at("free").as_string());
    return std::string();
  };
  EXPECT_EQ(eth_free(), "1.00000000") << "an open order moves nothing yet";
  // Poll until the order has filled; the sandbox fills it after order_open_ms.
  size_t open = 1;
  // Tries up to 300 times with 10 ms between, at least three seconds against the 150 ms an order
  // stays open. Running out leaves `open` at 1 and fails the check below instead of hanging. The
  // sale of 0.5 then takes the balance from 1 to 0.5 ETH.
  for (int i = 0; i < 300 && open != 0; ++i) {
    usleep(10000);
    open = json::parse(sandbox.request("GET", "/api/v3/openOrders?" + signed_query("symbol=ETHUSDT"),
                                       "", key).body)
               .as_array()
               .size();
  }
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(eth_free(), "0.50000000");
}

// Injects two stream faults one after the other on the same connection, a frame that is not JSON
// and a dropped connection, and then connects again to show that the sandbox goes on serving.
TEST(SandboxFaults, StreamFaultsReachTheClientAndItCanReconnect) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  auto connections = [&] {
    return json::parse(sandbox.get("/sandbox/streams").body).at("connections").as_int64();
  };
  // Polls for about a second and returns the last count instead of true or false, so that a failed
  // comparison prints the number actually reached.
  auto wait_for_connections = [&](int64_t wanted) {
    for (int i = 0; i < 200 && connections() != wanted; ++i) usleep(5000);
    return connections();
  };

  boost::asio::io_context ioc;
  // Held by pointer because a WebSocket stream is not reused once its connection has ended; the
  // reconnect below replaces the whole object.
  auto ws = std::make_unique<WebSocket>(ioc);
  connect(*ws, sandbox.stream_port(), "/stream?streams=btcusdt@depth5");
  ASSERT_EQ(wait_for_connections(1), 1);

  ASSERT_EQ(sandbox.post_json("/sandbox/fault", R"({"garbage":true})").status, 200);
  boost::beast::error_code ec;
  std::string text = read_text(*ws, ec);
  ASSERT_FALSE(ec);
  boost::system::error_code parse_error;
  // The error-code overload is needed because failing to parse is the expected outcome here; the
  // other overload would throw.
  json::parse(text, parse_error);
  EXPECT_TRUE(parse_error) << "expected a non-JSON frame, got " << text;

  ASSERT_EQ(sandbox.post_json("/sandbox/fault", R"({"drop_streams":true})").status, 200);
  read_text(*ws, ec);
  EXPECT_TRUE(ec) << "the dropped connection must end the read";
  EXPECT_EQ(wait_for_connections(0), 0);

  ws = std::make_unique<WebSocket>(ioc);
  connect(*ws, sandbox.stream_port(), "/stream?streams=btcusdt@depth5");
  EXPECT_EQ(wait_for_connections(1), 1);
}

// Reads text frames until one satisfies `wanted`; null when none does within 30.
json::value read_json_until(WebSocket& ws, const std::function<bool(const json::object&)>& wanted) {
  for (int i = 0; i < 30; ++i) {
    boost::beast::error_code ec;
    std::string text = read_text(ws, ec);
    if (ec) return nullptr;
    json::value message = json::parse(text);
    if (message.is_object() && wanted(message.as_object())) return message;
  }
  return nullptr;
}

// Sends one control request and takes the next message that has an "id" member as its reply,
// passing over books, which have none. It does not compare the id, so requests must be made one at
// a time. Error replies have to contain the member too, or this returns null.
json::value reply_to(WebSocket& ws, const std::string& request) {
  ws.write(boost::asio::buffer(request));
  return read_json_until(ws, [](const json::object& m) { return m.contains("id"); });
}

// Drives the live subscription protocol on one raw connection, where each step builds on the
// subscriptions left by the one before, and then opens a combined connection. Books arrive every
// 50 ms in between, so replies are picked out by reply_to.
TEST(SandboxStreams, RawAndCombinedStreamsWithLiveSubscriptions) {
  ScenarioFile scenario(R"({"tick_ms":50})");
  SandboxProcess sandbox(scenario.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  boost::asio::io_context ioc;

  // A raw stream carries the payload itself, without the stream's name around it.
  WebSocket raw(ioc);
  connect(raw, sandbox.stream_port(), "/ws/btcusdt@depth5");
  json::value depth = read_json_until(raw, [](const json::object& m) { return m.contains("bids"); });
  ASSERT_TRUE(depth.is_object());
  EXPECT_FALSE(depth.as_object().contains("stream"));
  EXPECT_EQ(depth.at("bids").as_array().size(), 5u);

  // The id comes back with the type it was sent in, here a number and in the next request a
  // string. The whole reply is compared, so additional members would fail the test too.
  EXPECT_EQ(reply_to(raw, R"({"method":"SUBSCRIBE","params":["ethusdt@depth10@100ms"],"id":1})"),
            json::parse(R"({"result":null,"id":1})"));
  EXPECT_EQ(reply_to(raw, R"({"method":"UNSUBSCRIBE","params":["btcusdt@depth5"],"id":"a2"})"),
            json::parse(R"({"result":null,"id":"a2"})"));
  // After adding the ETH stream and removing the BTC stream named in the URL, just the ETH stream
  // is left. This list is also the state that the refused requests below must not change.
  EXPECT_EQ(reply_to(raw, R"({"method":"LIST_SUBSCRIPTIONS","id":3})"),
            json::parse(R"({"result":["ethusdt@depth10@100ms"],"id":3})"));
  EXPECT_EQ(reply_to(raw, R"({"method":"GET_PROPERTY","params":["combined"],"id":4})"),
            json::parse(R"({"result":false,"id":4})"));

  struct Case {
    const char* request;
    int code;
  };
  // Code 2 covers an unknown symbol, a stream type not served, an upper-case symbol, an id that is
  // an object and an unknown method. An unknown property gives 0, a property value of the wrong
  // type 1, and text that breaks off before it is complete JSON gives 3.
  const Case refused[] = {
      {R"({"method":"SUBSCRIBE","params":["nosuch@depth5"],"id":10})", 2},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@trade"],"id":11})", 2},
      {R"({"method":"SUBSCRIBE","params":["BTCUSDT@depth5"],"id":12})", 2},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@depth5"],"id":{}})", 2},
      {R"({"method":"RESUBSCRIBE","id":13})", 2},
      {R"({"method":"GET_PROPERTY","params":["speed"],"id":14})", 0},
      {R"({"method":"SET_PROPERTY","params":["combined","yes"],"id":15})", 1},
      {R"({"method":"SUBSCRIBE",)", 3},
  };
  for (const Case& c : refused) {
    json::value reply = reply_to(raw, c.request);
    ASSERT_TRUE(reply.is_object()) << c.request;
    EXPECT_EQ(reply.at("error").at("code").as_int64(), c.code) << c.request << " -> " << reply;
  }
  EXPECT_EQ(reply_to(raw, R"({"method":"LIST_SUBSCRIPTIONS","id":20})").at("result"),
            json::parse(R"(["ethusdt@depth10@100ms"])"))
      << "a refused request changes nothing";

  // Switched to combined payloads, the same connection wraps them with the name.
  EXPECT_EQ(reply_to(raw, R"({"method":"SET_PROPERTY","params":["combined",true],"id":21})"),
            json::parse(R"({"result":null,"id":21})"));
  // Frames sent before the switch have no "stream" member and are skipped, so the one returned is
  // already in the wrapped form.
  json::value wrapped = read_json_until(raw, [](const json::object& m) { return m.contains("stream"); });
  ASSERT_TRUE(wrapped.is_object());
  EXPECT_EQ(wrapped.at("stream").as_string(), "ethusdt@depth10@100ms");
  EXPECT_TRUE(wrapped.at("data").as_object().contains("lastUpdateId"));

  WebSocket combined(ioc);
  connect(combined, sandbox.stream_port(), "/stream?streams=bnbusdt@depth5/btcusdt@depth20");
  // JSON arrays compare in order, so the list has to name the streams as they stand in the URL.
  EXPECT_EQ(reply_to(combined, R"({"method":"LIST_SUBSCRIPTIONS","id":1})").at("result"),
            json::parse(R"(["bnbusdt@depth5","btcusdt@depth20"])"));
  json::value bnb = read_json_until(combined, [](const json::object& m) {
    return m.contains("stream") && m.at("stream").as_string() == "bnbusdt@depth5";
  });
  EXPECT_TRUE(bnb.is_object());
}

// Checks the answer to a WebSocket upgrade that is turned down. A path the sandbox serves with a
// bad stream name gives 400, a path it does not serve gives 404.
TEST(SandboxStreams, TargetsItDoesNotServeAreRefusedAtTheHandshake) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  struct Case {
    const char* target;
    unsigned status;
  };
  // Two rows pair a valid stream with an invalid one: a single bad name refuses the whole
  // connection, and the good stream is not served by itself.
  const Case cases[] = {
      {"/ws/nosuch@depth5", 400},
      {"/ws/btcusdt@depth5/btcusdt@trade", 400},
      {"/stream?streams=btcusdt@depth7", 400},
      {"/stream?streams=btcusdt@depth5/nosuch@depth5", 400},
      {"/websocket", 404},
      {"/", 404},
  };
  for (const Case& c : cases) {
    boost::asio::io_context ioc;
    WebSocket ws(ioc);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), sandbox.stream_port()});
    boost::beast::websocket::response_type response;
    boost::beast::error_code ec;
    // This overload hands back the HTTP response, without which only the general upgrade_declined
    // error would be known. Status and body are then checked from it.
    ws.handshake(response, "127.0.0.1", c.target, ec);
    EXPECT_EQ(ec, boost::beast::websocket::error::upgrade_declined) << c.target;
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(response.body()).at("msg").as_string(), "Invalid request: invalid stream")
          << c.target;
    }
  }
}

namespace ssl = boost::asio::ssl;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context that trusts `ca_file` only and checks the peer, as the
// daemon's client does.
ssl::context verifying_context(const std::string& ca_file) {
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(ca_file);
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

// Connects and shakes hands with SNI and host-name checking for `host`; the
// verify result says which check failed.
long tls_handshake(TlsStream& stream, uint16_t port, const std::string& host,
                   boost::beast::error_code& ec) {
  // The server name extension is defined for host names and not for IP addresses, so it is left
  // out for 127.0.0.1. Both settings have to be made before the handshake, since that is when they
  // are used.
  if (host != "127.0.0.1") SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  SSL_set1_host(stream.native_handle(), host.c_str());
  boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  boost::beast::get_lowest_layer(stream).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(ssl::stream_base::client, ec);
  // Read even if the handshake failed, because `ec` gives only a general TLS error while this
  // value names the check that failed. OpenSSL also reports X509_V_OK when no certificate was
  // received, so callers look at both values.
  return SSL_get_verify_result(stream.native_handle());
}

// The request goes through the fixture, which opens a TLS connection of its own for it. Reading
// the record therefore raises the handshake count it reports, and the tests allow for that.
json::object tls_record(const SandboxProcess& sandbox) {
  return json::parse(sandbox.get("/sandbox/tls").body).as_object();
}

// Starts one sandbox per certificate option and connects to both ports with a client that
// verifies. The faulty options must fail for exactly the reason asked for, as a different verify
// error would mean another fault was being tested.
TEST(SandboxTls, ServesTheCertificateAskedForOnBothPorts) {
  struct Case {
    const char* option;
    long verify_result;  // what a verifying client's check says
  };
  const Case cases[] = {
      {"--tls", X509_V_OK},
      {"--tls-bad=wrong-host", X509_V_ERR_HOSTNAME_MISMATCH},
      {"--tls-bad=expired", X509_V_ERR_CERT_HAS_EXPIRED},
      {"--tls-bad=unknown-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    SandboxProcess sandbox("", -1, {c.option});
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    ASSERT_FALSE(sandbox.ca_file().empty());
    EXPECT_EQ(sandbox.rest_url(), "https://localhost:" + std::to_string(sandbox.rest_port()));
    for (uint16_t port : {sandbox.rest_port(), sandbox.stream_port()}) {
      boost::asio::io_context ioc;
      ssl::context context = verifying_context(sandbox.ca_file());
      TlsStream stream(ioc, context);
      boost::beast::error_code ec;
      EXPECT_EQ(tls_handshake(stream, port, "localhost", ec), c.verify_result) << port;
      // The handshake may succeed only if the verification did. Comparing the two as booleans
      // covers good and faulty certificates in one line.
      EXPECT_EQ(!ec, c.verify_result == X509_V_OK) << port << ": " << ec.message();
    }
    // The refused handshakes are on record; each request for the record adds one.
    int64_t failed = c.verify_result == X509_V_OK ? 0 : 2;
    json::object record;
    int64_t record_requests = 0;
    // The client can give up before the sandbox has recorded the failure, so the record is read
    // again up to 100 times with 10 ms between. `record_requests` counts the readings because each
    // is a successful handshake of its own.
    for (int i = 0; i < 100; ++i, usleep(10000)) {
      record = tls_record(sandbox);
      ++record_requests;
      if (record.at("failed").as_int64() == failed) break;
    }
    EXPECT_EQ(record.at("failed").as_int64(), failed);
    // With a good certificate the two port checks and one reading make 3. With a faulty one both
    // checks count as failed instead, so only the readings remain: 2 - 2 + n.
    EXPECT_EQ(record.at("handshakes").as_int64(), 2 - failed + record_requests) << record;
  }
  SandboxProcess plain;
  EXPECT_EQ(plain.get("/sandbox/tls").status, 400) << "a plain sandbox has no TLS record";
}

// Opens connections of different kinds and adds them up in the sandbox's TLS record at the end.
// Each handshake made here changes the totals, including the one needed to fetch the record.
TEST(SandboxTls, RecordsServerNamesAndCountsReusedConnectionsAndSessions) {
  SandboxProcess sandbox("", -1, {"--tls"});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  boost::asio::io_context ioc;
  ssl::context context = verifying_context(sandbox.ca_file());

  // Three requests on one kept-alive connection: one handshake.
  TlsStream first(ioc, context);
  boost::beast::error_code ec;
  ASSERT_EQ(tls_handshake(first, sandbox.rest_port(), "localhost", ec), X509_V_OK);
  ASSERT_FALSE(ec) << ec.message();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testing_support::http_round_trip(first, "GET", "/api/v3/time", "", {}).status, 200);
  // Taken after the three replies have been read, because in TLS 1.3 the server sends session
  // tickets after the handshake and the client picks them up while reading. get1 returns a
  // reference that the caller has to free.
  SSL_SESSION* session = SSL_get1_session(first.native_handle());
  ASSERT_NE(session, nullptr);

  // A new connection that offers the session resumes it.
  TlsStream second(ioc, context);
  // Has to be set before the handshake, which is where the session is offered. SSL_set_session
  // keeps a reference of its own, so the one from get1 can be released straight away.
  SSL_set_session(second.native_handle(), session);
  SSL_SESSION_free(session);
  ASSERT_EQ(tls_handshake(second, sandbox.rest_port(), "localhost", ec), X509_V_OK);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(testing_support::http_round_trip(second, "GET", "/api/v3/time", "", {}).status, 200);
  EXPECT_EQ(SSL_session_reused(second.native_handle()), 1);

  // By address, a client sends no server name; the certificate names 127.0.0.1 too.
  TlsStream by_address(ioc, context);
  ASSERT_EQ(tls_handshake(by_address, sandbox.rest_port(), "127.0.0.1", ec), X509_V_OK);
  ASSERT_FALSE(ec) << ec.message();

  // The stream port speaks WSS with the same record.
  boost::beast::websocket::stream<TlsStream> wss(ioc, context);
  ASSERT_EQ(tls_handshake(wss.next_layer(), sandbox.stream_port(), "localhost", ec), X509_V_OK);
  ASSERT_FALSE(ec) << ec.message();
  wss.handshake("localhost", "/ws/btcusdt@depth5");
  wss.write(boost::asio::buffer(std::string(R"({"method":"LIST_SUBSCRIPTIONS","id":1})")));
  // A book may arrive before the reply, so up to five frames are read and those without an "id"
  // are skipped. The reply shows that the stream named in the URL was subscribed over TLS as well.
  for (int i = 0; i < 5; ++i) {
    boost::beast::flat_buffer buffer;
    wss.read(buffer);
    json::value reply = json::parse(boost::beast::buffers_to_string(buffer.data()));
    if (!reply.as_object().contains("id")) continue;
    EXPECT_EQ(reply, json::parse(R"({"result":["btcusdt@depth5"],"id":1})"));
    break;
  }

  // first, by_address, wss and the record's own request: four full handshakes.
  json::object record = tls_record(sandbox);
  EXPECT_EQ(record.at("handshakes").as_int64(), 4) << record;
  // The resumed connection is counted here and not among the four full handshakes. The server
  // names hold "localhost" once although several connections sent it, and nothing for the
  // connection made by address.
  EXPECT_EQ(record.at("resumed").as_int64(), 1) << record;
  EXPECT_EQ(record.at("failed").as_int64(), 0) << record;
  EXPECT_EQ(record.at("server_names"), json::parse(R"(["localhost"])"));
}

// Makes a throwaway self-signed certificate with the openssl command and hands it to the sandbox.
// The test is skipped where that command fails, as the sandbox itself is not at fault then.
TEST(SandboxTls, ServesAGivenCertificateAndKey) {
  char dir[] = "/tmp/sandbox-cert-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 1 -keyout " +
                        key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
  {
    // The inner block ends the sandbox and the client connection before the files are deleted. The
    // directory goes last, since rmdir removes only an empty one.
    SandboxProcess sandbox("", -1, {"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    EXPECT_TRUE(sandbox.ca_file().empty()) << "nothing made, so no CA to print";
    boost::asio::io_context ioc;
    ssl::context context = verifying_context(cert);  // self-signed: its own CA
    TlsStream stream(ioc, context);
    boost::beast::error_code ec;
    EXPECT_EQ(tls_handshake(stream, sandbox.rest_port(), "localhost", ec), X509_V_OK);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(testing_support::http_round_trip(stream, "GET", "/api/v3/time", "", {}).status, 200);
  }
  std::remove(cert.c_str());
  std::remove(key.c_str());
  rmdir(dir);
}

// --- the exchange as it is since 2024: statuses, delistings, UTF-8 names, weight, clock

// Each byte outside the URL's unreserved characters as %XX, as a client encodes a
// parameter's value before it signs.
std::string percent_encoded(const std::string& text) {
  std::string out;
  char byte[4];
  for (char c : text) {
    // Bytes of UTF-8 text above 127 are negative where char is signed, and std::isalnum is
    // undefined for such values; the cast also makes "%02X" print two digits instead of a
    // sign-extended number.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      std::snprintf(byte, sizeof byte, "%%%02X", u);
      out += byte;
    }
  }
  return out;
}

// A signed call on `sandbox` with the built-in key: `params` go on the wire as given
// (in the query for GET, else in the body) with a fresh timestamp, signed over exactly
// that text.
HttpResult signed_request(const SandboxProcess& sandbox, const std::string& method, const std::string& path,
                          std::string params) {
  params += (params.empty() ? "" : "&") + std::string("timestamp=") + std::to_string(now_ms());
  params += "&signature=" + hmac_hex("sandbox-secret", params);
  std::map<std::string, std::string> headers{{"X-MBX-APIKEY", "sandbox-key"}};
  if (method == "GET") return sandbox.request(method, path + "?" + params, "", headers);
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  return sandbox.request(method, path, params, headers);
}

json::object request_counts(const SandboxProcess& sandbox) {
  return json::parse(sandbox.get("/sandbox/requests").body).as_object();
}

// A key that has not been counted yet is absent from the group and read as 0, so tests can ask for
// a status that never occurred. A group that does not exist still throws, which shows a misspelt
// name.
int64_t count_of(const json::object& counts, const char* group, const std::string& key) {
  const json::value* found = counts.at(group).as_object().if_contains(key);
  return found ? found->as_int64() : 0;
}

// The status of each symbol in exchange information, by symbol.
std::map<std::string, std::string> listed_statuses(const SandboxProcess& sandbox, const std::string& query = "") {
  std::map<std::string, std::string> statuses;
  const json::value info = json::parse(sandbox.get("/api/v3/exchangeInfo" + query).body);
  for (const json::value& symbol : info.at("symbols").as_array())
    statuses[std::string(symbol.at("symbol").as_string())] = std::string(symbol.at("status").as_string());
  return statuses;
}

// Every status shows in exchange information; a new order fills only on TRADING and
// is refused with the exchange's -2010 text otherwise, after the filters; cancels and
// queries go on in every status; each refused request is counted.
TEST_F(SandboxTest, OnlyATradingSymbolTakesOrdersAndEveryStatusShowsInExchangeInfo) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"ETHUSDT",
      "bids":[["2000","10"]],"asks":[["2001","10"]]})").status, 200);
  ASSERT_EQ(sandbox_.post_json("/sandbox/next_orders", R"({"fate":"hold"})").status, 200);
  const json::value held = parse(signed_call("POST", "/api/v3/order", "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.1"));
  ASSERT_EQ(held.at("status").as_string(), "NEW");
  const std::string held_id = std::to_string(held.at("orderId").as_int64());

  struct Case {
    const char* status;
    const char* refusal;  // "": the order fills
  };
  const Case cases[] = {
      {"BREAK", "Market is closed."},
      {"HALT", "Market is closed."},
      {"END_OF_DAY", "Market is closed."},
      {"CANCEL_ONLY", "Market is closed."},
      {"PRE_TRADING", "This order type is not possible in this trading phase."},
      {"AUCTION_MATCH", "This order type is not possible in this trading phase."},
      {"POST_TRADING", "This order type is not possible in this trading phase."},
      {"TRADING", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Setting the status again on each pass replaces the previous one, so the cases do not depend
    // on each other. BTCUSDT is checked next to it to show that the change is limited to one
    // symbol.
    ASSERT_EQ(sandbox_.post_json("/sandbox/symbol_status", R"({"symbol":"ETHUSDT","status":")" +
                                                               std::string(c.status) + R"("})").status, 200);
    EXPECT_EQ(listed_statuses(sandbox_, "?symbol=ETHUSDT")["ETHUSDT"], c.status);
    EXPECT_EQ(listed_statuses(sandbox_)["BTCUSDT"], "TRADING") << "other symbols keep theirs";
    HttpResult order = signed_call("POST", "/api/v3/order", "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.01");
    if (*c.refusal == '\0') {
      EXPECT_EQ(order.status, 200) << order.body;
      EXPECT_EQ(parse(order).at("status").as_string(), "FILLED");
    } else {
      EXPECT_EQ(order.status, 400);
      EXPECT_EQ(parse(order).at("code").as_int64(), -2010) << order.body;
      EXPECT_EQ(parse(order).at("msg").as_string(), c.refusal);
    }
    // A filter failure is the API's own check and comes first.
    HttpResult off_step = signed_call("POST", "/api/v3/order", "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.00001");
    EXPECT_EQ(parse(off_step).at("msg").as_string(), "Filter failure: LOT_SIZE");
    EXPECT_EQ(signed_call("GET", "/api/v3/order", "symbol=ETHUSDT&orderId=" + held_id).status, 200);
  }

  ASSERT_EQ(sandbox_.post_json("/sandbox/symbol_status", R"({"symbol":"ETHUSDT","status":"BREAK"})").status, 200);
  EXPECT_EQ(parse(signed_call("DELETE", "/api/v3/order", "symbol=ETHUSDT&orderId=" + held_id)).at("status").as_string(),
            "CANCELED")
      << "a halted market still takes cancels";
  const json::object counts = request_counts(sandbox_);
  // The held order and two orders per status make 1 + 2 * 8 = 17 placements. Of these the 8
  // off-step orders and the 7 in a status other than TRADING were refused, which is the 15
  // expected as status 400.
  EXPECT_EQ(count_of(counts, "by_endpoint", "POST /api/v3/order"), 1 + 2 * int64_t{std::size(cases)});
  EXPECT_EQ(count_of(counts, "by_status", "400"), 2 * int64_t{std::size(cases)} - 1);

  // An unknown status, a missing status, an unknown symbol and a missing symbol are each refused.
  // They come after the counts were taken, so they play no part in those sums.
  for (const char* refused : {R"({"symbol":"ETHUSDT","status":"OPEN"})", R"({"symbol":"ETHUSDT"})",
                              R"({"symbol":"DOGEUSDT","status":"BREAK"})", R"({"status":"BREAK"})"})
    EXPECT_EQ(sandbox_.post_json("/sandbox/symbol_status", refused).status, 400) << refused;
}

// Text frames until `count` satisfy `wanted`; every other one goes to `others`.
std::vector<json::value> read_stream_messages(WebSocket& ws, size_t count,
                                             const std::function<bool(const json::object&)>& wanted,
                                             std::vector<json::value>* others = nullptr) {
  std::vector<json::value> found;
  for (int i = 0; i < 2000 && found.size() < count; ++i) {
    boost::beast::error_code ec;
    const std::string text = read_text(ws, ec);
    if (ec) break;
    json::value message = json::parse(text);
    if (message.is_object() && wanted(message.as_object())) found.push_back(std::move(message));
    else if (others) others->push_back(std::move(message));
  }
  return found;
}

// The contains() check comes first because at() throws on a missing member, and raw payloads and
// control replies have no "stream".
bool names_stream(const json::object& message, const char* name) {
  return message.contains("stream") && message.at("stream").as_string() == name;
}

// A delisted symbol leaves exchange information and every request naming it meets
// -1121; its open order ends; its stream carries nothing more while the others on the
// same connection go on, and a new connection naming it is accepted and gets nothing
// for it, as a stream of a symbol that no longer trades.
TEST(SandboxSymbols, ADelistedSymbolLeavesExchangeInfoAndItsStreamGoesQuiet) {
  ScenarioFile scenario(R"({"tick_ms":20})");
  SandboxProcess sandbox(scenario.path(), 7);
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  boost::asio::io_context ioc;
  WebSocket before(ioc);
  connect(before, sandbox.stream_port(), "/stream?streams=btcusdt@depth5/ethusdt@depth5");
  // Waits for a BTC book first. Without this, silence on that stream after the delisting would
  // prove nothing, since it might not have carried anything before either.
  ASSERT_EQ(read_stream_messages(before, 1, [](const json::object& m) { return names_stream(m, "btcusdt@depth5"); })
                .size(),
            1u);
  ASSERT_EQ(sandbox.post_json("/sandbox/next_orders", R"({"fate":"hold"})").status, 200);
  const json::value held = json::parse(
      signed_request(sandbox, "POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001").body);
  const std::string held_id = std::to_string(held.at("orderId").as_int64());

  ASSERT_EQ(sandbox.post_json("/sandbox/delist", R"({"symbol":"BTCUSDT"})").status, 200);
  // Compares the complete map, so BTCUSDT must be gone and the other two must still be listed as
  // TRADING.
  EXPECT_EQ(listed_statuses(sandbox), (std::map<std::string, std::string>{{"BNBUSDT", "TRADING"}, {"ETHUSDT", "TRADING"}}));
  struct Case {
    const char* method;
    const char* path;
    std::string params;
    bool is_signed;
  };
  // The second row names a good symbol together with the delisted one and is refused as a whole.
  // The order rows use the id of the held order, so the refusal is due to the symbol and not to an
  // unknown id.
  const Case naming_it[] = {
      {"GET", "/api/v3/exchangeInfo", "symbol=BTCUSDT", false},
      {"GET", "/api/v3/exchangeInfo", "symbols=" + percent_encoded(R"(["ETHUSDT","BTCUSDT"])"), false},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT", false},
      {"POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001", true},
      {"GET", "/api/v3/order", "symbol=BTCUSDT&orderId=" + held_id, true},
      {"DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=" + held_id, true},
      {"GET", "/api/v3/openOrders", "symbol=BTCUSDT", true},
      {"GET", "/api/v3/myTrades", "symbol=BTCUSDT", true},
  };
  for (const Case& c : naming_it) {
    HttpResult r = c.is_signed ? signed_request(sandbox, c.method, c.path, c.params)
                               : sandbox.request(c.method, std::string(c.path) + "?" + c.params);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.params;
    EXPECT_EQ(json::parse(r.body).at("code").as_int64(), -1121) << c.path << ": " << r.body;
  }
  EXPECT_EQ(json::parse(signed_request(sandbox, "GET", "/api/v3/openOrders", "").body).as_array().size(), 0u)
      << "the exchange takes a delisted symbol's open orders off the book";
  EXPECT_EQ(signed_request(sandbox, "POST", "/api/v3/order", "symbol=ETHUSDT&side=SELL&type=MARKET&quantity=0.01").status,
            200);
  for (const char* path : {"/sandbox/delist", "/sandbox/depth", "/sandbox/walk", "/sandbox/symbol_status"}) {
    // One body with the members of all four control calls serves for each of them, so what they
    // have in common to object to is the symbol. A delisted symbol cannot be brought back with a
    // status of TRADING.
    EXPECT_EQ(sandbox.post_json(path, R"({"symbol":"BTCUSDT","status":"TRADING","on":true})").status, 400) << path;
  }

  // Update ids count across the symbols, and a tick holds the market while it runs: every
  // BTC book sent before the delisting has an id below ETH's last one now. A slow reader
  // may still find such books queued; none comes after.
  const int64_t last_before =
      json::parse(sandbox.get("/api/v3/depth?symbol=ETHUSDT").body).at("lastUpdateId").as_int64();
  auto id_of = [](const json::value& m) { return m.at("data").at("lastUpdateId").as_int64(); };
  // Only ETH books with an id above `last_before` count, so five of them prove that the market has
  // gone on ticking since the delisting. Any BTC book met on the way ends up in `others` and is
  // checked by its id.
  auto eth_after = [&](const json::object& m) {
    return names_stream(m, "ethusdt@depth5") && m.at("data").at("lastUpdateId").as_int64() > last_before;
  };
  std::vector<json::value> others;
  EXPECT_EQ(read_stream_messages(before, 5, eth_after, &others).size(), 5u);
  for (const json::value& m : others) {
    if (names_stream(m.as_object(), "btcusdt@depth5")) {
      EXPECT_LE(id_of(m), last_before) << json::serialize(m);
    }
  }
  WebSocket after(ioc);
  connect(after, sandbox.stream_port(), "/stream?streams=btcusdt@depth5/ethusdt@depth5");
  others.clear();
  auto eth = [](const json::object& m) { return names_stream(m, "ethusdt@depth5"); };
  // This connection was opened after the delisting, so nothing old can be queued on it. While five
  // ETH books arrive, no other frame of any kind may come.
  EXPECT_EQ(read_stream_messages(after, 5, eth, &others).size(), 5u);
  EXPECT_EQ(others.size(), 0u) << json::serialize(others.front());
}

// A symbol whose base asset is written in Chinese script, as the exchange lists some
// since 2025-12: listed, traded, signed and streamed with its name intact. A signature
// counts over the percent-encoded text, so one made over the raw UTF-8 is refused.
TEST(SandboxUnicode, AUtf8SymbolIsListedSignedAndStreamedAsTheExchangeDoes) {
  const std::string symbol = "这是测试币USDT", base = "这是测试币";
  const std::string encoded = percent_encoded(symbol);
  // The exchange documentation's example of a UTF-8 symbol, percent-encoded, and its signature.
  const std::string documented = "symbol=" + percent_encoded("１２３４５６") +
                                 "&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000"
                                 "&timestamp=1499827319559";
  ASSERT_TRUE(documented.starts_with("symbol=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96&side=BUY&"));
  ASSERT_EQ(hmac_hex("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j", documented),
            "e1353ec6b14d888f1164ae9af8228a3dbd508bc82eb867db8ab6046442f33ef3");

  // A tick of 3600000 ms is one hour, so the walk does not move the book during the test. At a
  // price of 2 the orders of 10 units are worth 20, above the minimum notional of 5.
  ScenarioFile scenario(R"({"tick_ms":3600000,"symbols":[
      {"symbol":"BTCUSDT","base":"BTC","quote":"USDT","price":"43000","minQty":"0.00001","minNotional":"5"},
      {"symbol":")" + symbol + R"(","base":")" + base + R"(","quote":"USDT","price":"2","minQty":"1","minNotional":"5"}],
      "balances":{"USDT":"1000",")" + base + R"(":"100"}})");
  SandboxProcess sandbox(scenario.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  ASSERT_EQ(sandbox.post_json("/sandbox/depth", R"({"symbol":")" + symbol +
                                                    R"(","bids":[["2","1000"]],"asks":[["2.01","1000"]]})").status, 200);

  json::value info = json::parse(sandbox.get("/api/v3/exchangeInfo?symbol=" + encoded).body);
  ASSERT_EQ(info.at("symbols").as_array().size(), 1u) << info;
  EXPECT_EQ(info.at("symbols").at(0).at("symbol").as_string(), symbol);
  EXPECT_EQ(info.at("symbols").at(0).at("baseAsset").as_string(), base);

  struct Case {
    const char* name;
    std::string sent;    // the parameters on the wire
    std::string signed_text;  // what the signature is made over
    bool in_body;
    int status;
    int code;
  };
  // All cases share one timestamp, so the encoded and the raw text differ in the symbol alone and
  // a signature mismatch can have no other cause.
  const std::string order = "side=SELL&type=MARKET&quantity=10&timestamp=" + std::to_string(now_ms());
  const std::string as_encoded = "symbol=" + encoded + "&" + order, as_raw = "symbol=" + symbol + "&" + order;
  // The last row sends the raw name with a signature over its encoded form and is accepted, while
  // the raw name signed raw is not: the signature is checked over the percent-encoded text
  // whichever form was sent. Rows 1 and 2, and 3 and 4, show that query and body are treated
  // alike.
  const Case cases[] = {
      {"percent-encoded, signed so, in the query", as_encoded, as_encoded, false, 200, 0},
      {"percent-encoded, signed so, in the body", as_encoded, as_encoded, true, 200, 0},
      {"raw, signed raw", as_raw, as_raw, false, 400, -1022},
      {"raw in the body, signed raw", as_raw, as_raw, true, 400, -1022},
      {"percent-encoded, signed over the raw text", as_encoded, as_raw, false, 400, -1022},
      {"raw, signed over its percent-encoding", as_raw, as_encoded, false, 200, 0},
  };
  std::map<std::string, std::string> key{{"X-MBX-APIKEY", "sandbox-key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string params = c.sent + "&signature=" + hmac_hex("sandbox-secret", c.signed_text);
    HttpResult r = c.in_body ? sandbox.request("POST", "/api/v3/order", params,
                                               {{"X-MBX-APIKEY", "sandbox-key"},
                                                {"Content-Type", "application/x-www-form-urlencoded"}})
                             : sandbox.request("POST", "/api/v3/order?" + params, "", key);
    ASSERT_EQ(r.status, c.status) << r.body;
    const json::value body = json::parse(r.body);
    if (c.code != 0) {
      EXPECT_EQ(body.at("code").as_int64(), c.code);
      continue;
    }
    EXPECT_EQ(body.at("symbol").as_string(), symbol);
    EXPECT_EQ(body.at("status").as_string(), "FILLED");
    EXPECT_EQ(body.at("fills").at(0).at("price").as_string(), "2.00000000");
  }
  EXPECT_EQ(count_of(request_counts(sandbox), "by_status", "400"), 3) << "refused requests are counted";

  const json::value account = json::parse(signed_request(sandbox, "GET", "/api/v3/account", "").body);
  std::string base_free;
  for (const json::value& balance : account.at("balances").as_array())
    if (balance.at("asset").as_string() == base) base_free = std::string(balance.at("free").as_string());
  // Three of the six cases fill, each selling 10 of the 100 held, which leaves 70. The fee of a
  // sale comes out of the USDT received, so the base balance stays a round number.
  EXPECT_EQ(base_free, "70.00000000") << account;
  const json::value trades = json::parse(signed_request(sandbox, "GET", "/api/v3/myTrades", "symbol=" + encoded).body);
  ASSERT_EQ(trades.as_array().size(), 3u) << trades;
  EXPECT_EQ(trades.at(0).at("symbol").as_string(), symbol);

  // Streams: the lower-cased symbol, percent-encoded in the URL; raw UTF-8 there is refused.
  const std::string stream = "这是测试币usdt@depth5";
  const std::string book = R"({"symbol":")" + symbol + R"(","bids":[["1.99","5"]],"asks":[["2","5"]]})";
  boost::asio::io_context ioc;
  for (const std::string& target : {"/stream?streams=" + percent_encoded(stream) + "/btcusdt@depth5",
                                   "/ws/" + percent_encoded(stream)}) {
    SCOPED_TRACE(target);
    WebSocket ws(ioc);
    connect(ws, sandbox.stream_port(), target);
    // Asking for the subscriptions does two things: it shows the name decoded again, and its reply
    // proves that the connection is being served before the book is set.
    json::value names = reply_to(ws, R"({"method":"LIST_SUBSCRIPTIONS","id":1})");
    EXPECT_EQ(names.at("result").at(0).as_string(), stream) << names;
    ASSERT_EQ(sandbox.post_json("/sandbox/depth", book).status, 200);
    // The combined target wraps the book in "data" while the raw one sends "bids" at the top
    // level, so the condition accepts both. Only the combined form names the stream, which is why
    // that is checked for one target.
    json::value depth = read_json_until(ws, [](const json::object& m) { return m.contains("data") || m.contains("bids"); });
    ASSERT_TRUE(depth.is_object());
    if (target.starts_with("/stream")) {
      EXPECT_EQ(depth.at("stream").as_string(), stream);
    }
  }
  WebSocket raw(ioc);
  raw.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), sandbox.stream_port()});
  boost::beast::websocket::response_type response;
  boost::beast::error_code ec;
  raw.handshake(response, "127.0.0.1", "/stream?streams=" + stream, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::upgrade_declined);
  EXPECT_EQ(response.result_int(), 400u);
  EXPECT_NE(response.body().find("percent-encode"), std::string::npos) << response.body();
}

// Each name goes into a scenario that is otherwise plain, so the name is what makes the sandbox
// stop with code 2. "/" separates streams in a combined target, "@" separates the symbol from the
// stream type, and "&" separates parameters in a query.
TEST(SandboxArguments, ScenarioNamesThatWouldBreakAQueryOrAStreamNameAreRefused) {
  for (const char* name : {"btcusdt", "BTC/USDT", "BTC USDT", "BTC@USDT", "BTC&X=1"}) {
    ScenarioFile scenario(R"({"symbols":[{"symbol":")" + std::string(name) +
                          R"(","base":"BTC","quote":"USDT","price":"1","minQty":"1","minNotional":"1"}]})");
    const std::string command = std::string(QUOLVA_SANDBOX_BIN) + " --rest-port 0 --stream-port 0 --scenario " +
                                scenario.path() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 2) << name;
  }
}

// Each request adds the weight the exchange documents for it, whatever its answer,
// except an order placed or cancelled successfully, which weighs nothing.
TEST_F(SandboxTest, EveryRequestWeighsWhatTheExchangeDocuments) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["50000","1"]],"asks":[["50010","1"]]})")
                .status, 200);
  const json::value filled = parse(signed_call("POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001"));
  const std::string id = std::to_string(filled.at("orderId").as_int64());
  struct Case {
    const char* method;
    const char* path;
    std::string params;
    bool is_signed;
    int weight;
  };
  // The depth weight grows with the limit, from 5 without one to 250 at 5000. Open orders cost 6
  // for one symbol and 80 for the account, and trades cost 20, or 5 when narrowed to one order.
  // The same order request weighs 0 when it fills and 1 when it is refused.
  const Case cases[] = {
      {"GET", "/api/v3/ping", "", false, 1},
      {"GET", "/api/v3/time", "", false, 1},
      {"GET", "/api/v3/exchangeInfo", "", false, 20},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT", false, 5},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=500", false, 25},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=1000", false, 50},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=5000", false, 250},
      {"GET", "/api/v3/account", "", true, 20},
      {"GET", "/api/v3/order", "symbol=BTCUSDT&orderId=" + id, true, 4},
      {"GET", "/api/v3/openOrders", "symbol=BTCUSDT", true, 6},
      {"GET", "/api/v3/openOrders", "", true, 80},
      {"GET", "/api/v3/myTrades", "symbol=BTCUSDT", true, 20},
      {"GET", "/api/v3/myTrades", "symbol=BTCUSDT&orderId=" + id, true, 5},
      {"POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001", true, 0},
      {"POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1", true, 1},  // refused: balance
      {"DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=" + id, true, 1},                  // refused: filled
      {"GET", "/api/v3/account", "signature=0", false, 20},                                 // refused: no key
      {"GET", "/sapi/v1/account/apiRestrictions", "", true, 1},
      {"GET", "/api/v3/nothing", "", false, 1},
  };
  for (const Case& c : cases) {
    // Without this reset the header would show the running total of the window instead of the
    // single request. An empty object also puts the default rules back, which is why the limit of
    // 6000 can be checked after the loop.
    ASSERT_EQ(sandbox_.post_json("/sandbox/weight", "{}").status, 200);  // a fresh window
    HttpResult r = c.is_signed ? signed_call(c.method, c.path, c.params)
                               : sandbox_.request(c.method, std::string(c.path) + (c.params.empty() ? "" : "?") + c.params);
    EXPECT_EQ(r.headers["x-mbx-used-weight-1m"], std::to_string(c.weight)) << c.method << " " << c.path << " " << c.params
                                                                           << " -> " << r.status << " " << r.body;
  }
  EXPECT_EQ(sandbox_.get("/sandbox/requests").headers.count("x-mbx-used-weight-1m"), 0u) << "control calls weigh nothing";
  const json::value info = parse(sandbox_.get("/api/v3/exchangeInfo"));
  // An object comparison covers all members at once, so the interval and its count have to be
  // right as well as the limit.
  EXPECT_EQ(info.at("rateLimits").at(0), json::parse(R"({"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE",
      "intervalNum":1,"limit":6000})"));
}

// Past the limit a request gets 429 until the window ends; waiting that out is fine,
// going on is an IP ban (418) for every request, orders included, until it ends; a
// second ban lasts twice the first. Every refused request is counted, and the control
// API answers throughout.
TEST_F(SandboxTest, PastTheWeightLimitA429ThenABanForAClientThatGoesOn) {
  ASSERT_EQ(sandbox_.post_json("/sandbox/weight", R"({"limit":45,"window_s":2,"ban_s":1})").status, 200);
  EXPECT_EQ(parse(sandbox_.get("/api/v3/exchangeInfo")).at("rateLimits").at(0).at("limit").as_int64(), 45);
  auto weigh_in = [&] {  // 20 each: in a fresh window the third is past 45
    HttpResult r;
    // `r.status` starts at 0, so the first request is made in any case. Ten attempts leave room
    // for a window that ends partway, which sets the sum back to zero and takes three more
    // requests.
    for (int i = 0; i < 10 && r.status != 429; ++i) r = sandbox_.get("/api/v3/exchangeInfo");
    return r;
  };
  // Retry-After is in seconds; 50 ms are added so that the next request falls safely after the
  // end. at() is used because operator[] does not work on a const map, and it throws if the header
  // is missing.
  const auto pause = [](const HttpResult& r) { usleep(std::stoi(r.headers.at("retry-after")) * 1000000 + 50000); };

  HttpResult too_much = weigh_in();
  ASSERT_EQ(too_much.status, 429) << too_much.body;
  const int wait_s = std::stoi(too_much.headers["retry-after"]);
  EXPECT_TRUE(wait_s == 1 || wait_s == 2) << "until the window of 2 s ends: " << wait_s;
  // The refused request is weighed too: 20 + 20 + 20 = 60, above the limit of 45. The message
  // names the limit in force and not the default one.
  EXPECT_EQ(too_much.headers["x-mbx-used-weight-1m"], "60");
  EXPECT_EQ(parse(too_much).at("code").as_int64(), -1003);
  EXPECT_EQ(parse(too_much).at("msg").as_string(),
            "Too much request weight used; current limit is 45 request weight per 1 MINUTE. Please use WebSocket "
            "Streams for live updates to avoid polling the API.");
  pause(too_much);
  EXPECT_EQ(sandbox_.get("/api/v3/time").status, 200) << "a client that waited is not banned";

  ASSERT_EQ(weigh_in().status, 429);
  const json::object before = request_counts(sandbox_);
  // Sent at once, without waiting for the time in Retry-After, and that is what turns the 429 into
  // a ban. The same call after pause() above was answered with 200.
  HttpResult banned = sandbox_.get("/api/v3/time");
  ASSERT_EQ(banned.status, 418) << banned.body;
  EXPECT_EQ(banned.headers["retry-after"], "1");
  EXPECT_EQ(parse(banned).at("code").as_int64(), -1003);
  EXPECT_TRUE(std::string(parse(banned).at("msg").as_string()).starts_with("Way too much request weight used; IP banned until "))
      << banned.body;
  HttpResult order = signed_call("POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001");
  EXPECT_EQ(order.status, 418) << "an order during the ban is refused unplaced";
  EXPECT_EQ(sandbox_.orders().back().at("reply").at("status").as_int64(), 418);
  EXPECT_EQ(signed_call("GET", "/api/v3/account", "").status, 418) << "the account is out of reach during the ban too";
  const json::object during = request_counts(sandbox_);
  // The time, order and account calls made since `before` add three. The control calls in between
  // do not count, or the total would be higher. The 429 count of 2 stands for the two times the
  // limit was passed.
  EXPECT_EQ(during.at("total").as_int64(), before.at("total").as_int64() + 3);
  EXPECT_EQ(count_of(during, "by_status", "418"), 3);
  EXPECT_EQ(count_of(during, "by_endpoint", "POST /api/v3/order"), 1);
  EXPECT_EQ(count_of(during, "by_status", "429"), 2);

  pause(banned);
  EXPECT_EQ(sandbox_.get("/api/v3/time").status, 200) << "the ban is over";
  // Still the 0.05 BTC of the start, so the order sent during the ban sold nothing.
  EXPECT_EQ(free_balance("BTC"), "0.05000000");
  ASSERT_EQ(weigh_in().status, 429);
  HttpResult again = sandbox_.get("/api/v3/time");
  EXPECT_EQ(again.status, 418);
  // The first ban lasted 1 s, so this one is 2 s. The new rules set next lift it at once, without
  // a wait, and a limit of 0 does not refuse the call that follows.
  EXPECT_EQ(again.headers["retry-after"], "2") << "a second ban lasts twice the first";
  ASSERT_EQ(sandbox_.post_json("/sandbox/weight", R"({"limit":0})").status, 200);
  EXPECT_EQ(sandbox_.get("/api/v3/time").status, 200) << "new rules start afresh";

  for (const char* refused : {R"({"limit":-1})", R"({"window_s":0})", R"({"ban_s":"2"})", R"({"limit":1.5})"})
    EXPECT_EQ(sandbox_.post_json("/sandbox/weight", refused).status, 400) << refused;
}

// The server's clock moved by the control API: its time and every signed request's
// window follow it, so a client that synchronised before the move meets -1021 until
// it synchronises again.
TEST_F(SandboxTest, SignedRequestsOutsideTheWindowOfAMovedServerClockMeetMinus1021) {
  struct Case {
    int64_t offset_ms;
    bool server_timestamp;  // false: the box's clock, as a client that has not synchronised
    const char* more;       // further parameters
    int code;               // 0: answered
    const char* msg;
  };
  // With the server 10 s ahead, the box's timestamp looks 10 s old and fails, but passes with a
  // window of 20 s. With the server 10 s behind, it lies 10 s in the future and fails. Taking the
  // timestamp from the server's own time passes in both directions.
  const Case cases[] = {
      {10000, false, "", -1021, "Timestamp for this request is outside of the recvWindow."},
      {10000, false, "recvWindow=20000&", 0, ""},
      {10000, true, "", 0, ""},
      {-10000, false, "", -1021, "Timestamp for this request was 1000ms ahead of the server's time."},
      {-10000, true, "", 0, ""},
      {0, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset_ms) + (c.server_timestamp ? " server time " : " box time ") + c.more);
    ASSERT_EQ(sandbox_.post_json("/sandbox/clock", R"({"offset_ms":)" + std::to_string(c.offset_ms) + "}").status, 200);
    // Read after the clock was moved, as a client does when it synchronises. The difference to the
    // box's clock must be the offset, with 2 s allowed for the time the calls take.
    const int64_t server = parse(sandbox_.get("/api/v3/time")).at("serverTime").as_int64();
    EXPECT_NEAR(server - now_ms(), c.offset_ms, 2000);
    // `more` ends in "&" when it is not empty, so it can be put straight in front. The signature
    // is made afterwards and covers the additional parameter too.
    std::string params = std::string(c.more) + "timestamp=" + std::to_string(c.server_timestamp ? server : now_ms());
    params += "&signature=" + hmac_hex("sandbox-secret", params);
    HttpResult r = sandbox_.request("GET", "/api/v3/account?" + params, "", {{"X-MBX-APIKEY", "sandbox-key"}});
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NEAR(parse(r).at("updateTime").as_int64(), server, 2000);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(parse(r).at("code").as_int64(), c.code) << r.body;
      EXPECT_EQ(parse(r).at("msg").as_string(), c.msg);
    }
  }
  // Two rows expect a refusal, so two replies with status 400 are on record. The bodies refused
  // below, a string, a missing member and an offset out of range, are sent after this count.
  EXPECT_EQ(count_of(request_counts(sandbox_), "by_status", "400"), 2);
  for (const char* refused : {R"({"offset_ms":"1"})", R"({})", R"({"offset_ms":99999999999999})"})
    EXPECT_EQ(sandbox_.post_json("/sandbox/clock", refused).status, 400) << refused;
}

}  // namespace
