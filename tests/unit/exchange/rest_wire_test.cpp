// RestApi against a tiny scripted HTTP server on loopback: what goes on the wire
// (method, path, query, signature, headers), how replies and failures come back,
// and that concurrent callers share warm connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange/rest.h"
#include "scripted_http_server.h"

namespace quolva::exchange {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::answering;
using testing_support::ScriptedServer;

// Each test starts a ScriptedServer whose handler turns a request head into a canned reply, points
// a RestApi at it through loopback_config, makes calls, and then checks both the returned result
// and the heads the server recorded. Heads are read by index in order of arrival, so tests that do
// this make their calls one after another. expect_validly_signed recomputes the signature with the
// secret that loopback_config sets, so the two literals must change together.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// `extra` must hold whole header lines, each ending in CRLF, because it is pasted between two
// other headers. Content-Length counts the body's bytes, so the client knows where the reply ends
// while the connection stays open: the body "[]" gives 2.
std::string http_reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ClientConfig loopback_config(const std::string& url) {
  ClientConfig config;
  config.api_key = "test-key";
  config.api_secret = "test-secret";
  config.api_url = url;
  // One-second limits keep the failure tests short. The silent-server test expects "1000 ms" in
  // its error text, so a change here must be made there too.
  config.connect_timeout_ms = 1000;
  config.stall_timeout_ms = 1000;
  return config;
}

// The request line's target, e.g. "/api/v3/order?symbol=...".
std::string target_of(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  // For "GET /api/v3/time HTTP/1.1" the target starts at 4 and the next space is at 16, so 12
  // characters are taken.
  return head.substr(start, head.find(' ', start) - start);
}

// The query of a signed target must end in a valid signature of everything before it.
void expect_validly_signed(const std::string& target) {
  const std::string query = target.substr(target.find('?') + 1);
  // The signature is searched from the end because it must be the last parameter. The 11 added
  // below is the length of "&signature=", and the signed text is the query without its '?'.
  const size_t at = query.rfind("&signature=");
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_NE(at, std::string::npos) << target;
  EXPECT_EQ(query.substr(at + 11), hmac_sha256_hex("test-secret", query.substr(0, at)));
}

TEST(RestWire, SignedPostSendsEverythingInTheQueryWithAnEmptyBody) {
  ScriptedServer server(answering([](const std::string&) {
    // The order id is 2^33 + 1, which does not fit in 32 bits: cut to 32 bits it would read back
    // as 1.
    return http_reply(200, R"({"symbol":"BTCUSDT","orderId":8589934593,"status":"FILLED"})");
  }));
  RestApi api(loopback_config(server.origin()));
  const auto reply = api.new_market_order("BTCUSDT", Side::kSell, "0.00120", "qv-k2x-7");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply.value().order_id, int64_t{8589934593});

  const std::string head = server.heads().at(0);
  // The prefix pins the order of the parameters and the quantity exactly as passed, trailing zero
  // included. It stops at "timestamp=" because the value depends on the clock.
  EXPECT_THAT(head, StartsWith("POST /api/v3/order?symbol=BTCUSDT&side=SELL&type=MARKET&"
                               "quantity=0.00120&newClientOrderId=qv-k2x-7&newOrderRespType=FULL&"
                               "recvWindow=5000&timestamp="));
  EXPECT_THAT(head, HasSubstr("\r\nX-MBX-APIKEY: test-key\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 0\r\n"));
  expect_validly_signed(target_of(head));
}

TEST(RestWire, EachCallUsesItsMethodPathAndParameters) {
  ScriptedServer server(answering([](const std::string& head) {
    if (head.find("/api/v3/exchangeInfo") != std::string::npos) {
      return http_reply(200, R"({"symbols":[]})");
    }
    if (head.find("/api/v3/openOrders") != std::string::npos) return http_reply(200, "[]");
    // Matching the method as well keeps the DELETE on the same path out of this branch. The cancel
    // gets the balances reply below, so the test also expects a cancel to succeed without order
    // fields in the reply.
    if (head.starts_with("GET /api/v3/order")) {
      return http_reply(200, R"({"symbol":"ETHBTC","orderId":4294967298,"status":"EXPIRED","executedQty":"0.5"})");
    }
    return http_reply(200, R"({"balances":[]})");
  }));
  RestApi api(loopback_config(server.origin()));
  // 4294967298 is 2^32 + 2, so an id narrowed to 32 bits would go out as 2.
  ASSERT_TRUE(api.cancel_order("ETHBTC", 4294967298).ok());
  // An empty symbol asks for all pairs: the parameter must be left out, not sent empty, which the
  // check of heads[1] shows.
  ASSERT_TRUE(api.open_orders("").ok());
  ASSERT_TRUE(api.open_orders("ETHBTC").ok());
  ASSERT_TRUE(api.account().ok());
  ASSERT_TRUE(api.exchange_info().ok());
  const auto queried = api.query_order("ETHBTC", "qv-k2x-7");
  ASSERT_TRUE(queried.ok()) << queried.error().text;
  EXPECT_EQ(queried.value().order_id, int64_t{4294967298});
  EXPECT_EQ(queried.value().status, "EXPIRED");
  EXPECT_EQ(queried.value().executed_qty, "0.5");

  const auto heads = server.heads();
  // This has to be an ASSERT, since the indexing below would run past the end if a call had sent
  // nothing.
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_THAT(heads[0], StartsWith("DELETE /api/v3/order?symbol=ETHBTC&orderId=4294967298&"
                                   "recvWindow=5000&timestamp="));
  EXPECT_THAT(heads[1], StartsWith("GET /api/v3/openOrders?recvWindow=5000&timestamp="));
  EXPECT_THAT(heads[2], StartsWith("GET /api/v3/openOrders?symbol=ETHBTC&recvWindow="));
  EXPECT_THAT(heads[3], StartsWith("GET /api/v3/account?recvWindow=5000&timestamp="));
  for (int i = 0; i < 4; ++i) expect_validly_signed(target_of(heads[i]));
  // The head goes from the path straight to the HTTP version, so this public call carries no
  // query, hence no timestamp or signature, and no key header.
  EXPECT_THAT(heads[4], AllOf(StartsWith("GET /api/v3/exchangeInfo HTTP/1.1\r\n"),
                              Not(HasSubstr("X-MBX-APIKEY"))));
  EXPECT_THAT(heads[5], StartsWith("GET /api/v3/order?symbol=ETHBTC&origClientOrderId=qv-k2x-7&recvWindow="));
  expect_validly_signed(target_of(heads[5]));
}

TEST(RestWire, ATrailingSlashOfTheApiUrlIsNotDoubledInThePath) {
  ScriptedServer server(answering(
      [](const std::string&) { return http_reply(200, R"({"serverTime":1499827319559})"); }));
  // With the slash kept, the path would come out as "//api/v3/time".
  RestApi api(loopback_config(server.origin() + "/"));
  ASSERT_TRUE(api.sync_server_time().ok());
  EXPECT_EQ(target_of(server.heads().at(0)), "/api/v3/time");
}

TEST(RestWire, AnUnusableCaFileFailsEveryCallNamingTheFileAndSendsNothing) {
  // The stream written below is a temporary that closes at the end of its statement, so the text
  // is on disk before a RestApi reads the file.
  const std::string not_pem = ::testing::TempDir() + "rest_wire_not_a_ca.pem";
  { std::ofstream(not_pem) << "not a certificate\n"; }
  ScriptedServer server(answering([](const std::string&) { return http_reply(200, R"({"balances":[]})"); }));
  // The first file exists but holds no certificate; the second is never created. Both must give
  // the same kind of error.
  for (const std::string& ca_file : {not_pem, ::testing::TempDir() + "rest_wire_missing.pem"}) {
    SCOPED_TRACE(ca_file);
    ClientConfig config = loopback_config(server.origin());
    config.ca_file = ca_file;
    RestApi api(config);
    // The second call shows that the error stays with the client and is not reported just once.
    for (int call = 0; call < 2; ++call) {
      const auto result = api.account();
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().text, StartsWith("cannot use CA file " + ca_file + ": "));
    }
  }
  // Checked after four calls over both files: a client with an unusable CA file must stop before
  // it even connects.
  EXPECT_EQ(server.connections(), 0);
  std::remove(not_pem.c_str());
}

TEST(RestWire, ServerTimeOffsetStampsLaterRequests) {
  // One hour is far more than the 1000 ms tolerance below, so a stamp without the offset cannot
  // pass.
  constexpr int64_t kServerAhead_ms = 3600 * 1000;
  ScriptedServer server(answering([](const std::string& head) {
    if (head.find("/api/v3/time") != std::string::npos) {
      return http_reply(200, R"({"serverTime":)" + std::to_string(now_ms() + kServerAhead_ms) +
                                 "}");
    }
    return http_reply(200, R"({"balances":[]})");
  }));
  RestApi api(loopback_config(server.origin()));
  ASSERT_TRUE(api.sync_server_time().ok());
  EXPECT_NEAR(double(api.time_offset_ms()), double(kServerAhead_ms), 1000.0);

  // Taken before the call, so the difference below is the offset plus the short time until the
  // request is stamped.
  const int64_t before_ms = now_ms();
  ASSERT_TRUE(api.account().ok());
  // Index 0 is the time request, so the account call is at 1.
  const std::string target = target_of(server.heads().at(1));
  // 10 is the length of "timestamp=". The value ends at the '&' that introduces the signature.
  const size_t at = target.find("timestamp=") + 10;
  const int64_t stamp = std::stoll(target.substr(at, target.find('&', at) - at));
  EXPECT_NEAR(double(stamp - before_ms), double(kServerAhead_ms), 1000.0);
}

TEST(RestWire, FailedRepliesKeepStatusCodeAndRetryAfter) {
  ScriptedServer server(answering([](const std::string& head) {
    if (head.find("/api/v3/openOrders") != std::string::npos) {
      return http_reply(429, R"({"code":-1003,"msg":"Too much request weight used."})",
                        "Retry-After: 42\r\n");
    }
    if (head.find("/api/v3/time") != std::string::npos) {
      return http_reply(200, R"({"serverTime":"later"})");
    }
    return http_reply(200, "<html>maintenance</html>");
  }));
  // The 429's client holds its requests for the 42 s it asks: the others use their own.
  RestApi limited_api(loopback_config(server.origin()));
  const auto limited = limited_api.open_orders("BTCUSDT");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text, "<APIError> code=-1003, msg=Too much request weight used.");
  EXPECT_EQ(limited.error().code, -1003);
  EXPECT_EQ(limited.error().http_status, 429);
  EXPECT_EQ(limited.error().retry_after_s, 42);
  // The second call fails in the client itself, with its own code, because the wait asked for by
  // the 429 covers the other calls of the same RestApi too.
  EXPECT_EQ(limited_api.account().error().code, quolva::exchange::kRequestHeldCode);

  RestApi api(loopback_config(server.origin()));

  const auto garbled = api.account();
  ASSERT_FALSE(garbled.ok());
  EXPECT_THAT(garbled.error().text, StartsWith("bad reply from /api/v3/account: not JSON"));
  // The status is kept although the body could not be read, so a caller can tell a garbled answer
  // from no answer, which has status 0.
  EXPECT_EQ(garbled.error().http_status, 200);

  // The time reply holds a string where a number belongs. The sync must fail and leave the offset
  // alone, since a wrong offset would stamp every later signed request.
  const auto offset_before = api.time_offset_ms();
  EXPECT_FALSE(api.sync_server_time().ok());
  EXPECT_EQ(api.time_offset_ms(), offset_before);
}

// Transport failures carry the client's text naming the place, no status and no
// code, and each counts in the figures by its kind.
TEST(RestWire, TransportFailuresCarryTheirTextAndNoStatus) {
  int port = 0;
  {
    // A port that was just free: nothing listens there any more.
    ScriptedServer closed(answering([](const std::string&) { return std::string(); }));
    // The last colon is the one before the port; the scheme has one as well. The server is
    // destroyed at the end of this block, before the client connects.
    port = std::stoi(closed.origin().substr(closed.origin().rfind(':') + 1));
  }
  RestApi api(loopback_config("http://127.0.0.1:" + std::to_string(port)));
  const auto result = api.exchange_info();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(result.error().http_status, 0);
  EXPECT_EQ(result.error().code, 0);
  // -1 means that no wait was given, which keeps it apart from a wait of 0 seconds.
  EXPECT_EQ(result.error().retry_after_s, -1);
  EXPECT_EQ(api.figures().errors(), (std::map<std::string, int64_t>{{"connect", 1}}));
  EXPECT_NE(api.figures().unanswered_since_ms(), 0);
}

TEST(RestWire, ASilentServerFailsTheCallInsteadOfHangingIt) {
  // An empty reply from the handler makes the server take the request and stay silent.
  ScriptedServer server(answering([](const std::string&) { return std::string(); }));
  RestApi api(loopback_config(server.origin()));  // stall after 1 s of silence
  const auto result = api.account();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text, StartsWith("timed out after 1000 ms waiting for a reply from 127.0.0.1:"));
  EXPECT_EQ(result.error().http_status, 0);
  EXPECT_EQ(result.error().code, 0);
  EXPECT_EQ(api.figures().errors(), (std::map<std::string, int64_t>{{"timeout", 1}}));
  // After a timeout the client cannot know whether the server acted on the request, so repeating
  // it could do the same thing twice.
  EXPECT_EQ(server.heads().size(), 1u) << "a request that timed out is not sent again";
}

// A reply that keeps coming, slowly or without end, fails the call at a limit and
// counts by its kind: a trickle that never stalls at the total limit, a chunk line
// that never ends at the line limit.
TEST(RestWire, AReplyThatNeverEndsFailsAtALimit) {
  using namespace std::chrono_literals;
  using testing_support::Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;  // the error's start, after "...from 127.0.0.1:PORT"
    const char* kind;
  };
  std::vector<Step> trickle{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}};
  // 100 spaces at 50 ms apart take 5 s and still fall short of the 1000 bytes promised. No pause
  // comes near the 1000 ms stall limit, so only the total limit can end this reply.
  for (int i = 0; i < 100; ++i) trickle.push_back({50ms, " "});
  // In the second case "1;x=" opens a chunk-size line with an extension, and the x's that follow
  // never bring the CRLF that would end it.
  const Case cases[] = {
      {"a trickle", trickle, "timed out after 700 ms waiting for a reply from 127.0.0.1:", "timeout"},
      {"an endless chunk line",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x="}, {0ms, std::string(4096, 'x'), false, 64}},
       "bad reply from 127.0.0.1:", "too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string&, int, int) { return c.steps; });
    ClientConfig config = loopback_config(server.origin());
    // Lower than the stall limit of 1000 ms, so the "700 ms" in the error shows which limit fired.
    config.total_timeout_ms = 700;
    RestApi api(config);
    const auto result = api.account();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text, StartsWith(c.text));
    // Comparing the whole map also rules out a second error or one of another kind.
    EXPECT_EQ(api.figures().errors(), (std::map<std::string, int64_t>{{c.kind, 1}}));
  }
}

// The server closes each connection after two replies, as servers with a
// per-connection request limit do: callers never see it.
TEST(RestWire, AConnectionTheServerEndsIsReplacedWithoutAFailedCall) {
  std::atomic<int> answered{0};
  ScriptedServer server(answering([&](const std::string&) {
    // Replies 2, 4 and 6 announce the close, so six calls need exactly three connections.
    return http_reply(200, R"({"balances":[]})", ++answered % 2 == 0 ? "Connection: close\r\n" : "");
  }));
  RestApi api(loopback_config(server.origin()));
  for (int i = 0; i < 6; ++i) {
    const auto result = api.account();
    ASSERT_TRUE(result.ok()) << i << ": " << result.error().text;
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.heads().size(), 6u);
  EXPECT_TRUE(api.figures().errors().empty());
}

TEST(RestWire, ConcurrentCallersShareWarmConnections) {
  ScriptedServer server(answering([](const std::string&) { return http_reply(200, R"({"balances":[]})"); }));
  RestApi api(loopback_config(server.origin()));
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        // Failures are only counted in the threads and judged after the join, when no thread can
        // change the count any more.
        if (!api.account().ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 100 heads: no call was lost and none was sent twice.
  EXPECT_EQ(server.heads().size(), size_t(kThreads * kCallsEach));
  // One connection per simultaneous caller at most, plus slack for races between a
  // call ending and the next one starting.
  EXPECT_LE(server.connections(), 2 * kThreads);
}

}  // namespace
}  // namespace quolva::exchange
