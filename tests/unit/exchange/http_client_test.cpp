// HttpClient against a scripted HTTP server on loopback that can answer in pieces,
// pause, stall and close at any point: warm connections and their replacement, the
// one retry and when it must not happen, the time limits, and the reply limit.
#include "exchange/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "scripted_http_server.h"

namespace quolva::exchange {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedServer;
using testing_support::Step;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string reply_of(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpClientSettings warm_settings() {
  HttpClientSettings settings;
  settings.limits.connect_timeout_ms = 2000;
  settings.limits.stall_timeout_ms = 2000;
  settings.max_idle_connections = 4;
  return settings;
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(HttpClient, SendsTheRequestAsAskedAndReadsStatusBodyAndRetryAfter) {
  ScriptedServer server([](const std::string&, int, int) {
    return std::vector<Step>{{0ms, reply_of(429, "slow down", "Retry-After: 17\r\n")}};
  });
  HttpClient client(warm_settings(), nullptr);
  HttpRequest request;
  request.method = "POST";
  const std::string url = server.url("/hook/path?a=1&b=%20");
  request.url = url;
  request.headers = {"Content-Type: text/plain", "X-Extra: yes"};
  request.body = "hello";
  const auto reply = client.perform(request);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply.value().status, 429);
  EXPECT_EQ(reply.value().body, "slow down");
  EXPECT_EQ(reply.value().retry_after_s, 17);
  const std::string head = server.heads().at(0);
  EXPECT_THAT(head, StartsWith("POST /hook/path?a=1&b=%20 HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/plain\r\nX-Extra: yes\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 5\r\n\r\nhello"));
}

// A chunked body and one that ends with the connection are read whole; the latter
// connection is not kept.
TEST(HttpClient, ReadsChunkedAndCloseDelimitedBodies) {
  ScriptedServer server([](const std::string& head, int, int) {
    if (head.find("/chunked") != std::string::npos) {
      return std::vector<Step>{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
                               {20ms, "6\r\n world\r\n0\r\n\r\n"}};
    }
    return std::vector<Step>{{0ms, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil "}, {20ms, "the end", true}};
  });
  HttpClient client(warm_settings(), nullptr);
  for (int i = 0; i < 2; ++i) {
    const auto chunked = client.perform(get(server.url("/chunked")));
    ASSERT_TRUE(chunked.ok()) << chunked.error().text;
    EXPECT_EQ(chunked.value().body, "hello world");
    const auto closing = client.perform(get(server.url("/close")));
    ASSERT_TRUE(closing.ok()) << closing.error().text;
    EXPECT_EQ(closing.value().body, "until the end");
  }
  // Each close-delimited reply ended the warm connection it came on, so the next
  // chunked call needed a new one.
  EXPECT_EQ(server.connections(), 2);
}

// What the client does when a connection ends early, by whether the connection was
// warm and whether any byte of the reply had come: only a warm connection that ended
// before the reply is replaced and the request sent again.
TEST(HttpClient, AClosedConnectionIsReplacedOnlyWhenWarmAndBeforeAnyReplyByte) {
  struct Case {
    const char* name;
    std::vector<Step> second_request;  // what the first connection does with the second request
    bool succeeds;
    int requests;     // that reached the server in all
    int connections;  // that the server accepted
    const char* text;  // in the error when it fails
  };
  const Case cases[] = {
      {"closed without a word when the request came", {{0ms, "", true}}, true, 3, 2, ""},
      {"closed after a part of the status line", {{0ms, "HTTP/1.1 2", true}}, false, 2, 1,
       "before the reply ended"},
      {"closed after the head", {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true}}, false, 2, 1,
       "before the reply ended"},
      {"closed in the body", {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}}, false, 2, 1,
       "before the reply ended"},
      {"reset after a garbled head", {{0ms, "garbage\r\n\r\n", true}}, false, 2, 1, "bad reply from 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string&, int connection, int request) {
      if (connection == 0 && request == 1) return c.second_request;
      return std::vector<Step>{{0ms, reply_of(200, "ok")}};
    });
    HttpClient client(warm_settings(), nullptr);
    ASSERT_TRUE(client.perform(get(server.url("/x"))).ok());
    const auto second = client.perform(get(server.url("/x")));
    EXPECT_EQ(second.ok(), c.succeeds);
    if (second.ok()) {
      EXPECT_EQ(second.value().body, "ok");
    } else {
      EXPECT_THAT(second.error().text, HasSubstr(c.text));
      EXPECT_EQ(second.error().code, kTransferBrokenCode);
      EXPECT_EQ(second.error().http_status, 0);
    }
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(HttpClient, ANewConnectionClosedBeforeTheReplyFailsWithoutASecondTry) {
  ScriptedServer server([](const std::string&, int, int) { return std::vector<Step>{{0ms, "", true}}; });
  HttpClient client(warm_settings(), nullptr);
  const auto reply = client.perform(get(server.url("/x")));
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().text, StartsWith("connection closed by 127.0.0.1:"));
  EXPECT_EQ(server.requests(), 1);
}

// A server that closes idle connections: each call finds its warm connection gone
// and goes on a new one, and none fails.
TEST(HttpClient, AWarmConnectionThePeerClosedWhileIdleIsReplacedUnseen) {
  ScriptedServer server([](const std::string&, int, int) {
    return std::vector<Step>{{0ms, reply_of(200, "ok")}, {0ms, "", true}};
  });
  HttpClient client(warm_settings(), nullptr);
  for (int i = 0; i < 5; ++i) {
    const auto reply = client.perform(get(server.url("/x")));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().text;
    std::this_thread::sleep_for(20ms);  // the closing arrives
  }
  EXPECT_EQ(server.requests(), 5) << "no request sent twice";
  EXPECT_EQ(server.connections(), 5);
}

// The stall limit counts from the latest byte: a reply that trickles in slower
// than the limit overall but never pauses that long arrives; one that stops
// fails after the limit, whether it stops before the head or in the body.
TEST(HttpClient, AStalledReplyFailsAfterTheStallLimitButATrickleArrives) {
  const std::string body(10, 'x');
  ScriptedServer server([&](const std::string& head, int, int) {
    std::vector<Step> steps;
    if (head.find("/trickle") != std::string::npos) {
      steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"});
      for (char c : body) steps.push_back({100ms, std::string(1, c)});
    } else if (head.find("/stall-in-body") != std::string::npos) {
      steps.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nxx"});
      steps.push_back({60s, ""});
    } else {
      steps.push_back({60s, ""});
    }
    return steps;
  });
  HttpClientSettings settings = warm_settings();
  settings.limits.stall_timeout_ms = 400;
  HttpClient client(settings, nullptr);

  const auto trickle = client.perform(get(server.url("/trickle")));  // about 1 s in all
  ASSERT_TRUE(trickle.ok()) << trickle.error().text;
  EXPECT_EQ(trickle.value().body, body);

  for (const char* path : {"/silent", "/stall-in-body"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    const auto stalled = client.perform(get(server.url(path)));
    const auto took = since(start);
    ASSERT_FALSE(stalled.ok());
    EXPECT_THAT(stalled.error().text, StartsWith("timed out after 400 ms waiting for a reply from 127.0.0.1:"));
    EXPECT_EQ(stalled.error().code, kTimedOutCode);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s);
  }
  EXPECT_EQ(server.requests(), 3) << "a timed-out request is not sent again";
}

TEST(HttpClient, TheTotalLimitEndsATrickleAndAbandonEndsAWait) {
  ScriptedServer server([](const std::string&, int, int) {
    std::vector<Step> steps{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}};
    for (int i = 0; i < 100; ++i) steps.push_back({50ms, "x"});
    return steps;
  });
  HttpClientSettings settings = warm_settings();
  settings.limits.total_timeout_ms = 500;
  HttpClient client(settings, nullptr);
  const auto cut = client.perform(get(server.url("/x")));
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().text, StartsWith("timed out after 500 ms waiting for a reply from 127.0.0.1:"));

  HttpClient patient(warm_settings(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto abandoned = patient.perform(get(server.url("/x")), [&] { return since(start) >= 200ms; });
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error().code, kAbandonedCode);
  EXPECT_LT(since(start), 2s);  // far before the reply's 5 s
}

// A body past the limit fails the call, or is cut to the limit, as the client was
// made; a body just at the limit is whole either way.
TEST(HttpClient, TheReplyLimitFailsOrCutsALongerBody) {
  ScriptedServer server([](const std::string& head, int, int) {
    const bool chunked = head.find("/chunked") != std::string::npos;
    const size_t size = head.find("/at-limit") != std::string::npos ? 64 : 100000;
    const std::string body(size, 'b');
    if (!chunked) return std::vector<Step>{{0ms, reply_of(200, body)}};
    char size_hex[16];
    std::snprintf(size_hex, sizeof size_hex, "%zx", size);
    return std::vector<Step>{
        {0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_hex) + "\r\n" + body + "\r\n0\r\n\r\n"}};
  });
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "fail");
    HttpClientSettings settings = warm_settings();
    settings.reply_limit_bytes = 64;
    settings.cut_long_replies = cut;
    HttpClient client(settings, nullptr);
    for (const char* path : {"/long", "/chunked/long"}) {
      SCOPED_TRACE(path);
      const auto reply = client.perform(get(server.url(path)));
      if (cut) {
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        EXPECT_EQ(reply.value().body, std::string(64, 'b'));
      } else {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, kReplyTooLargeCode);
        EXPECT_EQ(reply.error().text, "reply larger than 64 bytes");
      }
    }
    const auto at_limit = client.perform(get(server.url("/at-limit")));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().text;
    EXPECT_EQ(at_limit.value().body.size(), 64u);
  }
}

// The process's peak resident memory in KiB since the last reset_peak_memory().
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A peer that sends a head, a chunk line or a trailer without end (32 MiB of it
// unless the client stops reading) fails the call with the limit's error, whether the
// client fails or cuts long bodies, and the client holds no more than its limits:
// the process's peak memory stays within 2 MiB of where it was.
TEST(HttpClient, AHeadChunkLineOrTrailerWithoutEndFailsAtItsLimitAndHoldsLittleMemory) {
  constexpr int kPieces = 2048;
  const std::string piece(16 * 1024, 'a');
  const std::string digits(16 * 1024, 'f');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string continues;
  while (continues.size() < 16 * 1024) continues += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent once
    std::string piece;  // then sent kPieces times
    const char* error;
  };
  const Case cases[] = {
      {"endless chunk size", chunked + "1", digits, "its chunk line or trailer is longer than 16384 bytes"},
      {"endless chunk extension", chunked + "1;a=", piece, "its chunk line or trailer is longer than 16384 bytes"},
      {"endless trailer", chunked + "2\r\nok\r\n0\r\nX-Trailer: ", piece,
       "its chunk line or trailer is longer than 16384 bytes"},
      {"endless header", "HTTP/1.1 200 OK\r\nX-Long: ", piece, "its head is longer than 65536 bytes"},
      {"endless interim replies", "", continues, "its head is longer than 65536 bytes"},
  };
  {
    // What a first call sets up once in the process (the allocator's pools, the first
    // threads) is not the reply's doing.
    ScriptedServer server([](const std::string&, int, int) { return std::vector<Step>{{0ms, reply_of(200, "ok")}}; });
    HttpClient client(warm_settings(), nullptr);
    ASSERT_TRUE(client.perform(get(server.url("/warm-up"))).ok());
  }
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) {
      return std::vector<Step>{{0ms, c.start}, {0ms, c.piece, false, kPieces}};
    });
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", cutting long bodies" : ""));
      HttpClientSettings settings = warm_settings();
      settings.cut_long_replies = cut;
      HttpClient client(settings, nullptr);
      reset_peak_memory();
      const long before_kib = peak_memory_kib();
      const auto reply = client.perform(get(server.url("/hook")));
      const long grown_kib = peak_memory_kib() - before_kib;
      ASSERT_FALSE(reply.ok()) << reply.value().status;
      EXPECT_THAT(reply.error().text, StartsWith("bad reply from 127.0.0.1:"));
      EXPECT_THAT(reply.error().text, HasSubstr(c.error));
      EXPECT_EQ(reply.error().code, kHeadTooLargeCode);
      EXPECT_STREQ(http_failure_kind(reply.error().code), "too_large");
      EXPECT_LT(grown_kib, 2048);
    }
  }
}

// Interim replies before the final one (a 100 Continue, a 103 Early Hints with
// fields of its own) are read past; the connection then serves the next call.
TEST(HttpClient, InterimRepliesAreReadPastToTheFinalReply) {
  const std::string final_reply = reply_of(201, "made");
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"100 Continue in one piece with the reply", {{0ms, "HTTP/1.1 100 Continue\r\n\r\n" + final_reply}}},
      {"100 Continue, then the reply later", {{0ms, "HTTP/1.1 100 Continue\r\n\r\n"}, {30ms, final_reply}}},
      {"two interim replies",
       {{0ms, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
        {0ms, final_reply}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const std::string&, int, int request) {
      return request == 0 ? c.steps : std::vector<Step>{{0ms, reply_of(200, "again")}};
    });
    HttpClient client(warm_settings(), nullptr);
    const auto reply = client.perform(get(server.url("/x")));
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_EQ(reply.value().status, 201);
    EXPECT_EQ(reply.value().body, "made");
    const auto next = client.perform(get(server.url("/x")));
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(next.value().body, "again");
    EXPECT_EQ(server.connections(), 1);
  }
}

std::string gzip_of(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A client that asks for gzip inflates what comes so, holding the inflated body to
// the limit; a gzip body that is broken or stops short fails the call.
TEST(HttpClient, AGzipBodyIsInflatedAndHeldToTheLimitInflated) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"symbol":"PAIR)" + std::to_string(i) + R"(","status":"TRADING"},)";
  const std::string packed = gzip_of(text);
  ASSERT_LT(packed.size(), text.size() / 5);
  std::string broken = packed;
  broken[packed.size() - 8] ^= 0x55;  // the CRC of the inflated text
  const std::string gzip_header = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  struct Case {
    const char* path;
    std::string reply;
    std::size_t limit;
    const char* error;  // empty: the call gives `text`
  };
  const Case cases[] = {
      {"/whole", gzip_header + "Content-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed,
       text.size(), ""},
      {"/chunked", gzip_header + "Transfer-Encoding: chunked\r\n\r\n" + [&] {
         char size_hex[16];
         std::snprintf(size_hex, sizeof size_hex, "%zx", packed.size());
         return std::string(size_hex) + "\r\n" + packed + "\r\n0\r\n\r\n";
       }(), text.size(), ""},
      {"/over-limit", gzip_header + "Content-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed,
       text.size() - 1, "reply larger than"},
      {"/broken", gzip_header + "Content-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken,
       text.size(), "its gzip body is broken"},
      {"/short", gzip_header + "Content-Length: " + std::to_string(packed.size() / 2) + "\r\n\r\n" +
                     packed.substr(0, packed.size() / 2),
       text.size(), "its gzip body ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedServer server([&](const std::string&, int, int) { return std::vector<Step>{{0ms, c.reply}}; });
    HttpClientSettings settings = warm_settings();
    settings.accept_gzip = true;
    settings.reply_limit_bytes = c.limit;
    HttpClient client(settings, nullptr);
    const auto reply = client.perform(get(server.url(c.path)));
    EXPECT_THAT(server.heads().at(0), HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
    if (*c.error == '\0') {
      ASSERT_TRUE(reply.ok()) << reply.error().text;
      EXPECT_EQ(reply.value().body, text);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_THAT(reply.error().text, HasSubstr(c.error));
    }
  }
  // Without asking, nothing says gzip is welcome.
  ScriptedServer plain([](const std::string&, int, int) { return std::vector<Step>{{0ms, reply_of(200, "x")}}; });
  HttpClient client(warm_settings(), nullptr);
  ASSERT_TRUE(client.perform(get(plain.url("/x"))).ok());
  EXPECT_THAT(plain.heads().at(0), Not(HasSubstr("Accept-Encoding")));
}

// Failures to connect name the place; none of them says the path or the query,
// which may hold a secret.
TEST(HttpClient, FailuresToConnectNameHostAndPortButNeverThePath) {
  int port = 0;
  {
    ScriptedServer closed([](const std::string&, int, int) { return std::vector<Step>{}; });
    port = std::stoi(closed.url("").substr(closed.url("").rfind(':') + 1));
  }
  struct Case {
    std::string url;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/bot-secret?token=s3cr3t",
       "cannot connect to 127.0.0.1:" , kCannotConnectCode},
      {"http://name.invalid/bot-secret?token=s3cr3t", "cannot resolve name.invalid: ", kCannotConnectCode},
      {"ftp://127.0.0.1/bot-secret?token=s3cr3t", "the URL's scheme must be http or https", kTransferBrokenCode},
      {"http://127.0.0.1:99999/bot-secret?token=s3cr3t", "the URL's port is not valid", kTransferBrokenCode},
  };
  HttpClient client(warm_settings(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto reply = client.perform(get(c.url));
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().text, StartsWith(c.text));
    EXPECT_EQ(reply.error().code, c.code);
    EXPECT_EQ(reply.error().text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(reply.error().text.find("bot-secret"), std::string::npos);
  }
  const auto refused = client.perform(get(cases[0].url));
  EXPECT_EQ(refused.error().text, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeConnecting) {
  ScriptedServer server([](const std::string&, int, int) { return std::vector<Step>{{0ms, reply_of(200, "")}}; });
  HttpClient client(warm_settings(), nullptr);
  HttpRequest request = get(server.url("/x"));
  request.headers = {"X-Note: a\r\nX-Injected: b"};
  EXPECT_FALSE(client.perform(request).ok());
  EXPECT_EQ(server.connections(), 0);
}

// Threads at once each get a connection of their own; afterwards at most the idle
// limit stays warm and is used again.
TEST(HttpClient, ConcurrentCallsEachGetAConnectionAndTheIdleOnesAreKept) {
  // The first four requests are answered once all four are in: four callers at once.
  std::atomic<int> arrived{0};
  ScriptedServer server([&](const std::string&, int, int) {
    if (++arrived <= 4) {
      const auto start = std::chrono::steady_clock::now();
      while (arrived < 4 && since(start) < 5s) std::this_thread::sleep_for(1ms);
    }
    return std::vector<Step>{{0ms, reply_of(200, "ok")}};
  });
  HttpClientSettings settings = warm_settings();
  settings.max_idle_connections = 2;
  HttpClient client(settings, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (!client.perform(get(server.url("/x"))).ok()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const int after_burst = server.connections();
  EXPECT_EQ(after_burst, 4);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.perform(get(server.url("/x"))).ok());
  EXPECT_EQ(server.connections(), after_burst) << "the kept connections serve the next calls";
}

}  // namespace
}  // namespace quolva::exchange
