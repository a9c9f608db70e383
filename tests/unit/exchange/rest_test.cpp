// Signing, error texts and reply parsing of the REST client, without a network.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange/replies.h"
#include "exchange/rest.h"

namespace quolva::exchange {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The example key of the exchange's documentation on signed endpoints.
constexpr const char* kDocSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

TEST(Signing, QueryStringVectorOfTheDocumentation) {
  EXPECT_EQ(hmac_sha256_hex(kDocSecret,
                            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&"
                            "price=0.1&recvWindow=5000&timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(Signing, QueryPlusBodyVectorOfTheDocumentationIsSignedJoinedWithoutAmpersand) {
  EXPECT_EQ(hmac_sha256_hex(kDocSecret,
                            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC"
                            "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559"),
            "0fd168b8ddb4876a0358a8d14d0c9f3da0e9b20c5d52b2a00fcf7d1c602f9a77");
}

TEST(Signing, SignedQueryAppendsRecvWindowTimestampThenSignature) {
  const QueryParams params = {{"symbol", "LTCBTC"}, {"side", "BUY"}, {"type", "LIMIT"},
                              {"timeInForce", "GTC"}, {"quantity", "1"}, {"price", "0.1"}};
  EXPECT_EQ(signed_query(params, kDocSecret, 1499827319559, 5000),
            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
            "recvWindow=5000&timestamp=1499827319559&"
            "signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

// The test network's documented vector for a symbol beyond ASCII: the text signed is
// the percent-encoded one.
TEST(Signing, AUtf8SymbolIsSignedPercentEncodedAsTheDocumentationsVector) {
  const QueryParams params = {{"symbol", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"},
                              {"side", "BUY"}, {"type", "LIMIT"}, {"timeInForce", "GTC"}, {"quantity", "1"},
                              {"price", "0.1"}};
  EXPECT_EQ(signed_query(params, kDocSecret, 1499827319559, 5000),
            "symbol=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96&side=BUY&type=LIMIT&timeInForce=GTC&"
            "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559&"
            "signature=e1353ec6b14d888f1164ae9af8228a3dbd508bc82eb867db8ab6046442f33ef3");
}

TEST(Signing, ValuesArePercentEncodedAndTheSignatureCoversTheEncodedText) {
  const std::string query = signed_query({{"symbol", "A B&c=d/é"}}, "k", 1, 60000);
  const std::string signed_part = "symbol=A%20B%26c%3Dd%2F%C3%A9&recvWindow=60000&timestamp=1";
  EXPECT_EQ(query, signed_part + "&signature=" + hmac_sha256_hex("k", signed_part));
}

TEST(Signing, EmptyParametersStillCarryWindowAndTimestamp) {
  // Beyond 2^31 ms: the timestamp must travel as a 64-bit value.
  EXPECT_THAT(signed_query({}, "k", 1700000000123, 5000),
              StartsWith("recvWindow=5000&timestamp=1700000000123&signature="));
}

// A private key in a file of its own, removed with the object.
class KeyFile {
 public:
  explicit KeyFile(const std::string& text) {
    char name[] = "/tmp/rest-key-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~KeyFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The first Ed25519 test vector of RFC 8032 (empty message) in PKCS#8 PEM.
constexpr const char* kRfc8032Key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kRfc8032EmptySignature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";

TEST(Signing, Ed25519KeySignsTheVectorOfItsStandardInBase64) {
  KeyFile file(kRfc8032Key);
  auto signer = RequestSigner::from_private_key_file(file.path());
  ASSERT_TRUE(signer.ok()) << signer.error().text;
  EXPECT_EQ(signer.value()->sign(""), kRfc8032EmptySignature);
}

TEST(Signing, Ed25519SignatureIsPercentEncodedInTheQuery) {
  KeyFile file(kRfc8032Key);
  auto signer = RequestSigner::from_private_key_file(file.path());
  ASSERT_TRUE(signer.ok()) << signer.error().text;
  const std::string query = signed_query({{"symbol", "BTCUSDT"}}, *signer.value(), 1, 5000);
  const std::string payload = "symbol=BTCUSDT&recvWindow=5000&timestamp=1";
  ASSERT_THAT(query, StartsWith(payload + "&signature="));
  std::string expected;
  for (char c : signer.value()->sign(payload)) {
    if (c == '+') expected += "%2B";
    else if (c == '/') expected += "%2F";
    else if (c == '=') expected += "%3D";
    else expected += c;
  }
  EXPECT_EQ(query.substr(payload.size() + 11), expected);
}

TEST(Signing, AnUnusableKeyFileIsNamedWithTheReason) {
  KeyFile not_pem("api secret, not a key\n");
  // An X25519 key is valid PEM but cannot sign.
  KeyFile x25519(
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VuBCIEIHcHbQpzGKV9PBbBclGyZkXfTC+H68CZKrF3+6UduSwq\n"
      "-----END PRIVATE KEY-----\n");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/nonexistent/key.pem", "No such file or directory"},
      {not_pem.path(), ""},
      {x25519.path(), "not Ed25519 or RSA"},
  };
  for (const auto& c : cases) {
    auto signer = RequestSigner::from_private_key_file(c.path);
    ASSERT_FALSE(signer.ok()) << c.path;
    EXPECT_THAT(signer.error().text, StartsWith("cannot use the API private key file " + c.path + ": "));
    EXPECT_THAT(signer.error().text, HasSubstr(c.reason));
  }
}

TEST(ParseApiRestrictions, ReadsTheFourFlagsAndRefusesOtherTypes) {
  auto full = parse_api_restrictions(
      R"({"ipRestrict":false,"createTime":1,"enableWithdrawals":true,"enableInternalTransfer":true,)"
      R"("enableSpotAndMarginTrading":true,"enableReading":true})");
  ASSERT_TRUE(full.ok()) << full.error().text;
  EXPECT_FALSE(full.value().ip_restrict);
  EXPECT_TRUE(full.value().enable_withdrawals);
  EXPECT_TRUE(full.value().enable_internal_transfer);
  EXPECT_TRUE(full.value().enable_spot_trading);

  auto safe = parse_api_restrictions(R"({"ipRestrict":true,"enableSpotAndMarginTrading":true})");
  ASSERT_TRUE(safe.ok()) << safe.error().text;
  EXPECT_TRUE(safe.value().ip_restrict);
  EXPECT_FALSE(safe.value().enable_withdrawals);

  for (const char* bad : {"[]", R"({"enableWithdrawals":"false"})", "not json"}) {
    auto parsed = parse_api_restrictions(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_THAT(parsed.error().text, StartsWith("bad reply from /sapi/v1/account/apiRestrictions: ")) << bad;
  }
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  int retry_after_s;
  std::string text;
  int code;
};

class ErrorFromReply : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorFromReply, GivesTextCodeStatusAndRetryAfter) {
  const ErrorCase& c = GetParam();
  const Error error = error_from_reply(c.status, c.body, c.retry_after_s);
  EXPECT_EQ(error.text, c.text);
  EXPECT_EQ(error.code, c.code);
  EXPECT_EQ(error.http_status, c.status);
  EXPECT_EQ(error.retry_after_s, c.retry_after_s);
}

// A proxy's error page: longer than the 200 bytes quoted, with line breaks.
const std::string kHtml502 = "<html>\r\n<body>" + std::string(250, 'x') + "</body></html>\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorFromReply,
    ::testing::Values(
        ErrorCase{"ApiError", 400, R"({"code":-1121,"msg":"Invalid symbol."})", -1,
                  "<APIError> code=-1121, msg=Invalid symbol.", -1121},
        ErrorCase{"FilterFailure", 400, R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})", -1,
                  "<APIError> code=-1013, msg=Filter failure: LOT_SIZE", -1013},
        ErrorCase{"RateLimitKeepsRetryAfter", 429,
                  R"({"code":-1003,"msg":"Too much request weight used."})", 37,
                  "<APIError> code=-1003, msg=Too much request weight used.", -1003},
        ErrorCase{"BannedKeepsRetryAfter", 418,
                  R"({"code":-1003,"msg":"Way too much request weight used; IP banned."})", 120,
                  "<APIError> code=-1003, msg=Way too much request weight used; IP banned.",
                  -1003},
        ErrorCase{"AMsgWithALineBreakStaysOneLine", 400,
                  R"({"code":-2010,"msg":"No balance.\nERROR  : 2024/03/05 09:05:07 x.cpp:1: forged"})", -1,
                  "<APIError> code=-2010, msg=No balance.\\nERROR  : 2024/03/05 09:05:07 x.cpp:1: forged", -2010},
        ErrorCase{"ALongMsgIsCutAt512Characters", 400,
                  R"({"code":-1000,"msg":")" + std::string(3000, 'm') + R"("})", -1,
                  "<APIError> code=-1000, msg=" + std::string(512, 'm') + "...", -1000},
        ErrorCase{"HtmlGatewayErrorIsCutAndKeptOnOneLine", 502, kHtml502, -1,
                  "HTTP 502: <html>  <body>" + std::string(200 - 14, 'x'), 0},
        ErrorCase{"EmptyBody", 503, "", -1, "HTTP 503", 0},
        ErrorCase{"CodeWithoutMsgIsNotAnApiError", 400, R"({"code":-1121})", -1,
                  R"(HTTP 400: {"code":-1121})", 0},
        ErrorCase{"CodeAsTextIsNotAnApiError", 400, R"({"code":"-1121","msg":"x"})", -1,
                  R"(HTTP 400: {"code":"-1121","msg":"x"})", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseAccount, KeepsEveryBalanceAsText) {
  const auto account = parse_account(
      R"({"makerCommission":15,"canTrade":true,"updateTime":123456789,"accountType":"SPOT",
          "balances":[{"asset":"BTC","free":"4723846.89208129","locked":"0.00000000"},
                      {"asset":"LTC","free":"4763368.68006011","locked":"1.50000000"}],
          "permissions":["SPOT"]})");
  ASSERT_TRUE(account.ok()) << account.error().text;
  ASSERT_EQ(account.value().balances.size(), 2u);
  const Balance& ltc = account.value().balances[1];
  EXPECT_EQ(ltc.asset, "LTC");
  EXPECT_EQ(ltc.free, "4763368.68006011");
  EXPECT_EQ(ltc.locked, "1.50000000");
}

TEST(ParseReplies, WrongShapesSayWhichEndpointAndWhat) {
  // Each parser reduced to ok/error so one table covers them all.
  auto as_int = [](auto result) -> Result<int> {
    if (result.ok()) return 0;
    return result.error();
  };
  const struct {
    Result<int> result;
    const char* starts;
    const char* contains;
  } rows[] = {
      {as_int(parse_account("<html>oops</html>")), "bad reply from /api/v3/account: not JSON",
       "<html>oops</html>"},
      {as_int(parse_account(R"({"balances":{}})")), "bad reply from /api/v3/account: ",
       "balances"},
      {as_int(parse_exchange_info("[]")), "bad reply from /api/v3/exchangeInfo: ", "object"},
      {as_int(parse_exchange_info(R"({"symbols":[{"symbol":"BTCUSDT","filters":{}}]})")),
       "bad reply from /api/v3/exchangeInfo: ", "BTCUSDT"},
      {as_int(parse_open_orders(R"({"code":-1121,"msg":"Invalid symbol."})")),
       "bad reply from /api/v3/openOrders: ", "array"},
      {as_int(parse_open_orders(R"([{"orderId":"12"}])")), "bad reply from /api/v3/openOrders: ",
       "orderId"},
      {as_int(parse_order_reply(R"({"symbol":"BTCUSDT","status":"FILLED"})")),
       "bad reply from /api/v3/order: ", R"("status":"FILLED")"},
      {as_int(parse_cancel_reply("")), "bad reply from /api/v3/order: not JSON", ""},
      {as_int(parse_server_time(R"({"serverTime":"soon"})")), "bad reply from /api/v3/time: ",
       "serverTime"},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.result.ok()) << row.starts;
    EXPECT_THAT(row.result.error().text, StartsWith(row.starts));
    EXPECT_THAT(row.result.error().text, HasSubstr(row.contains));
  }
}

// The filters the trading rules read are kept whole, values as text; the rest of the
// exchange's dozen filters per symbol are dropped at the parse.
TEST(ParseExchangeInfo, KeepsTheFiltersReadWholeWithValuesAsText) {
  const auto info = parse_exchange_info(R"({
    "timezone":"UTC","serverTime":1565246363776,"rateLimits":[],"exchangeFilters":[],
    "symbols":[
      {"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT",
       "baseAssetPrecision":8,"orderTypes":["LIMIT","MARKET"],
       "filters":[
         {"filterType":"PRICE_FILTER","minPrice":"0.01000000","maxPrice":"1000000.00000000","tickSize":"0.01000000"},
         {"filterType":"LOT_SIZE","minQty":"0.00001000","maxQty":"9000.00000000","stepSize":"0.00001000"},
         {"filterType":"ICEBERG_PARTS","limit":10},
         {"filterType":"NOTIONAL","minNotional":"5.00000000","applyMinToMarket":true,
          "maxNotional":"9000000.00000000","applyMaxToMarket":false,"avgPriceMins":5},
         {"filterType":"MAX_NUM_ORDERS","maxNumOrders":200},{"limit":3}]},
      {"symbol":"ETHBTC","status":"BREAK","baseAsset":"ETH","quoteAsset":"BTC","filters":[],
       "baseAssetPrecision":5,"quotePrecision":6,"baseCommissionPrecision":3,"quoteCommissionPrecision":12},
      {"symbol":"OLDBTC","status":"TRADING","baseAsset":"OLD","quoteAsset":"BTC",
       "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"5"},
                  {"filterType":"MIN_NOTIONAL","minNotional":"0.0001"},
                  {"filterType":"PRICE_FILTER","tickSize":"1.00000000"}]}]})");
  ASSERT_TRUE(info.ok()) << info.error().text;
  ASSERT_EQ(info.value().symbols.size(), 3u);

  const SymbolInfo& btc = info.value().symbols[0];
  EXPECT_EQ(btc.symbol, "BTCUSDT");
  EXPECT_EQ(btc.status, "TRADING");
  EXPECT_EQ(btc.base_asset, "BTC");
  EXPECT_EQ(btc.quote_asset, "USDT");
  ASSERT_EQ(btc.filters.size(), 2u);
  // The price step's places; the precisions the symbol does not state are 8.
  EXPECT_EQ(btc.places, (AmountPlaces{8, 8, 2, 8, 8}));

  const SymbolFilter& lot = btc.filters[0];
  EXPECT_EQ(lot.filter_type, "LOT_SIZE");
  EXPECT_EQ(lot.get("minQty"), "0.00001000");
  EXPECT_EQ(lot.get("stepSize"), "0.00001000");
  EXPECT_EQ(lot.get("filterType"), "") << "the type is not one of the values";

  const SymbolFilter& notional = btc.filters[1];
  EXPECT_EQ(notional.filter_type, "NOTIONAL");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"minNotional", "5.00000000"},       {"applyMinToMarket", "true"},
      {"maxNotional", "9000000.00000000"}, {"applyMaxToMarket", "false"},
      {"avgPriceMins", "5"}};
  EXPECT_EQ(notional.values, expected);

  const SymbolInfo& eth = info.value().symbols[1];
  EXPECT_EQ(eth.status, "BREAK");
  EXPECT_TRUE(eth.filters.empty());
  // The older "quotePrecision" stands in for "quoteAssetPrecision"; more than 8 is 8.
  EXPECT_EQ(eth.places, (AmountPlaces{5, 6, 8, 3, 8}));

  const SymbolInfo& old = info.value().symbols[2];
  ASSERT_EQ(old.filters.size(), 1u);
  EXPECT_EQ(old.places.price, 0) << "a price step of 1";
  EXPECT_EQ(old.filters[0].filter_type, "MIN_NOTIONAL");
  EXPECT_EQ(old.filters[0].get("minNotional"), "0.0001");
}

TEST(ParseOpenOrders, FullRecordFillsEveryField) {
  const auto orders = parse_open_orders(R"([{
    "symbol":"LTCBTC","orderId":4294967297,"orderListId":-1,"clientOrderId":"myOrder1",
    "price":"0.1","origQty":"1.0","executedQty":"0.2","cummulativeQuoteQty":"0.02",
    "status":"PARTIALLY_FILLED","timeInForce":"GTC","type":"LIMIT","side":"BUY",
    "stopPrice":"0.0","icebergQty":"0.5","time":1499827319559,"updateTime":1499827319999,
    "isWorking":true,"isIsolated":true,"origQuoteOrderQty":"0.000000",
    "workingTime":1499827319559,"selfTradePreventionMode":"NONE"}])");
  ASSERT_TRUE(orders.ok()) << orders.error().text;
  ASSERT_EQ(orders.value().size(), 1u);
  const Order& o = orders.value()[0];
  EXPECT_EQ(o.symbol, "LTCBTC");
  EXPECT_EQ(o.order_id, int64_t{4294967297});
  EXPECT_EQ(o.order_list_id, -1);
  EXPECT_EQ(o.client_order_id, "myOrder1");
  EXPECT_EQ(o.price, "0.1");
  EXPECT_EQ(o.orig_qty, "1.0");
  EXPECT_EQ(o.executed_qty, "0.2");
  EXPECT_EQ(o.cummulative_quote_qty, "0.02");
  EXPECT_EQ(o.status, "PARTIALLY_FILLED");
  EXPECT_EQ(o.time_in_force, "GTC");
  EXPECT_EQ(o.type, "LIMIT");
  EXPECT_EQ(o.side, "BUY");
  EXPECT_EQ(o.stop_price, "0.0");
  EXPECT_EQ(o.iceberg_qty, "0.5");
  EXPECT_EQ(o.time, int64_t{1499827319559});
  EXPECT_EQ(o.update_time, int64_t{1499827319999});
  EXPECT_TRUE(o.is_working);
  EXPECT_TRUE(o.is_isolated);
  EXPECT_EQ(o.orig_quote_order_qty, "0.000000");
}

TEST(ParseOpenOrders, MissingFieldsStayEmptyZeroOrFalse) {
  const auto orders =
      parse_open_orders(R"([{"symbol":"BTCUSDT","orderId":7,"side":"SELL"},{}])");
  ASSERT_TRUE(orders.ok()) << orders.error().text;
  ASSERT_EQ(orders.value().size(), 2u);
  const Order& o = orders.value()[0];
  EXPECT_EQ(o.symbol, "BTCUSDT");
  EXPECT_EQ(o.order_id, 7);
  EXPECT_EQ(o.side, "SELL");
  EXPECT_EQ(o.price, "");
  EXPECT_EQ(o.status, "");
  EXPECT_EQ(o.order_list_id, 0);
  EXPECT_EQ(o.time, 0);
  EXPECT_EQ(o.update_time, 0);
  EXPECT_FALSE(o.is_working);
  EXPECT_FALSE(o.is_isolated);
  EXPECT_EQ(orders.value()[1].order_id, 0);
}

TEST(ParseOpenOrders, EmptyListIsNoOrders) {
  const auto orders = parse_open_orders("[]");
  ASSERT_TRUE(orders.ok()) << orders.error().text;
  EXPECT_TRUE(orders.value().empty());
}

TEST(ParseOrderReply, KeepsOrderIdAbove2To31AndTheRawBody) {
  const std::string body =
      R"({"symbol":"BTCUSDT","orderId":8589934593,"orderListId":-1,"clientOrderId":"x",)"
      R"("transactTime":1507725176595,"status":"FILLED","type":"MARKET","side":"SELL",)"
      R"("fills":[{"price":"4000.00000000","qty":"1.00000000","tradeId":56}]})";
  const auto reply = parse_order_reply(body);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply.value().order_id, int64_t{8589934593});
  EXPECT_EQ(reply.value().raw, body);
}

TEST(ParseOrderReply, ReadsEveryFillWithItsFee) {
  const auto reply = parse_order_reply(
      R"({"orderId":28,"transactTime":1507725176595,"status":"FILLED","fills":[)"
      R"({"price":"4000.00000000","qty":"1.00000000","commission":"4.00000000","commissionAsset":"USDT","tradeId":56},)"
      R"({"price":"3999.00000000","qty":"2.00000000","commission":"0.00150000","commissionAsset":"BNB","tradeId":57}]})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply.value().status, "FILLED");
  EXPECT_EQ(reply.value().transact_time_ms, 1507725176595);
  ASSERT_EQ(reply.value().fills.size(), 2u);
  const TradeFill& second = reply.value().fills[1];
  EXPECT_EQ(second.price, "3999.00000000");
  EXPECT_EQ(second.qty, "2.00000000");
  EXPECT_EQ(second.commission, "0.00150000");
  EXPECT_EQ(second.commission_asset, "BNB");
  EXPECT_EQ(second.trade_id, 57);

  // An acknowledgement alone has no fills; a fill that is no object is a bad reply.
  const auto ack = parse_order_reply(R"({"orderId":28,"transactTime":1})");
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(ack.value().fills.empty());
  EXPECT_FALSE(parse_order_reply(R"({"orderId":28,"fills":[1]})").ok());
  EXPECT_FALSE(parse_order_reply(R"({"orderId":28,"fills":{}})").ok());
}

TEST(ParseMyTrades, ReadsEachTradeOfTheList) {
  const auto trades = parse_my_trades(
      R"([{"symbol":"BNBBTC","id":28457,"orderId":100234,"orderListId":-1,"price":"4.00000100","qty":"12.00000000",)"
      R"("quoteQty":"48.000012","commission":"10.10000000","commissionAsset":"BNB","time":1499865549590,)"
      R"("isBuyer":true,"isMaker":false,"isBestMatch":true}])");
  ASSERT_TRUE(trades.ok()) << trades.error().text;
  ASSERT_EQ(trades.value().size(), 1u);
  const TradeFill& t = trades.value()[0];
  EXPECT_EQ(t.trade_id, 28457);
  EXPECT_EQ(t.price, "4.00000100");
  EXPECT_EQ(t.qty, "12.00000000");
  EXPECT_EQ(t.commission, "10.10000000");
  EXPECT_EQ(t.commission_asset, "BNB");
  EXPECT_EQ(t.time_ms, 1499865549590);
  for (const char* bad : {"{}", "[1]", "not json"}) EXPECT_FALSE(parse_my_trades(bad).ok()) << bad;
}

TEST(ParseServerTime, ReadsMillisecondsBeyond2To31) {
  const auto time = parse_server_time(R"({"serverTime":1499827319559})");
  ASSERT_TRUE(time.ok()) << time.error().text;
  EXPECT_EQ(time.value(), int64_t{1499827319559});
}

}  // namespace
}  // namespace quolva::exchange
