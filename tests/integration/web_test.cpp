// The web control service seen from outside: the real daemon trading against the
// sandbox, driven over HTTP as the browser pages drive it. Logging in, the pages and
// their filling, every "/values" command, and the hardening around them (state
// changes only by POST from our own origin, throttled logins, an HttpOnly cookie, the
// Host check, header and idle limits, positions outside a list, numbers that are not
// finite). Crowds of hostile clients: web_crowd_test.cpp.
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client_support.h"
#include "http_round_trip.h"
#include "daemon_process.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;
using Headers = std::map<std::string, std::string>;

// BTCUSDT waits to sell, ETHUSDT waits to buy.
const std::string kTwoPairs =
    R"([{"disabled":false,"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,)"
    R"("sellvalue":0,"profit":1,"noise":0.5,"amountbuy":50,"amountsell":100},)"
    R"({"disabled":false,"cur0":"ETH","cur1":"USDT","progress":"buy","buyvalue":0,)"
    R"("sellvalue":2300,"profit":2,"noise":0.5,"amountbuy":50,"amountsell":100}])";

// `order_open_ms` is how long an order stays open: 0 for most tests, a minute for those that list
// and cancel one. The tick of 3600000 ms is an hour, so the prices in a test are the ones it posts
// itself.
std::string scenario(int order_open_ms) {
  return R"({"tick_ms":3600000,"ping_ms":20000,"order_open_ms":)" + std::to_string(order_open_ms) +
         R"(,"balances":{"BTC":"0.05","ETH":"1","BNB":"2","USDT":"1000"}})";
}

// A JSON text member as a string ("" when it is not a text), for comparisons.
std::string text(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

// Text that does not parse becomes a JSON null instead of an exception. Callers check is_object()
// or is_array() first where an empty reply or a missing file is possible, since at() on null
// throws.
boost::json::value parse(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

// A sandbox with a quiet market and the daemon trading two pairs on it, logged in.
class WebTest : public ::testing::Test {
 protected:
  // A derived fixture chooses how long orders stay open through this parameter, because the
  // scenario must be complete before the sandbox is built from it.
  explicit WebTest(int order_open_ms = 0) : scenario_(scenario(order_open_ms)), sandbox_(scenario_.path()) {}

  void SetUp() override { start(kTwoPairs); }

  // Brings up the daemon and logs in, for SetUp() here and in derived fixtures. `wait_for_stream`
  // is false for a list whose symbol the exchange does not have, since its subscription would
  // never appear.
  void start(const std::string& pairs, bool wait_for_stream = true) {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    settings_ = daemon_.sandbox_settings(sandbox_);
    // The ampersand and the quotes are there on purpose: the dashboard test expects them escaped
    // inside the mailto link.
    settings_["contact_email"] = "ops&\"x\"@example.com";
    ASSERT_TRUE(daemon_.write_config(settings_));
    ASSERT_TRUE(daemon_.write_exchange_cfg(pairs));
    // One CRLF, one LF and a last line without an end, for the test that reads the logs back in
    // reverse.
    ASSERT_TRUE(daemon_.write_file("logs/orders.txt", "A\r\nB\nC"));
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready")) << out();
    if (wait_for_stream) {
      // Without this wait a book posted by a test could be sent before the daemon has subscribed,
      // and the event the test counts on would be missed.
      ASSERT_TRUE(wait_until([&] { return sandbox_.get("/sandbox/streams").body.find("depth5") != std::string::npos; }));
    }
    HttpResult login = daemon_.request("POST", "/", std::string("psin=") + testing_support::kWebPassword,
                                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(login.status, 303) << login.body;
    const std::string cookie = login.headers.count("set-cookie") ? login.headers.at("set-cookie") : "";
    cookie_ = cookie.substr(0, cookie.find(';'));
    // "psin=" is 5 characters and the token 64. A refused login has status 303 as well but sets no
    // cookie, so this size is what proves the login.
    ASSERT_EQ(cookie_.size(), 5u + 64u) << cookie;
  }

  HttpResult values(const std::string& query, const std::string& method = "POST", const std::string& body = "",
                    Headers headers = {}) const {
    // emplace() leaves a "Cookie" given by the caller in place and otherwise adds the session's.
    headers.emplace("Cookie", cookie_);
    return daemon_.request(method, "/values?" + query, body, headers);
  }
  // POSTs a command and returns its parsed reply. A status other than 200 is recorded as a failure
  // but does not end the test, and an empty body comes back as JSON null.
  boost::json::value command(const std::string& query, const std::string& body = "") const {
    HttpResult r = values(query, "POST", body);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return parse(r.body);
  }
  HttpResult page(const std::string& path) const { return daemon_.request("GET", path, "", {{"Cookie", cookie_}}); }

  std::string out() const { return daemon_.output(DaemonProcess::kStdout) + daemon_.output(DaemonProcess::kStderr); }
  // Reads the file anew at each call, so a test sees what is saved now. A missing file gives null,
  // as unparsable text does.
  boost::json::value stored_file() const { return parse(daemon_.read_file("config/exchange.cfg").value_or("")); }

  // The declaration order is needed: sandbox_ is built from scenario_'s path, and the daemon is
  // destroyed before the sandbox it is connected to.
  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
  boost::json::object settings_;
  std::string cookie_;  // "psin=<hash>"
};

// --- login and pages

const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
const std::string kLogin = std::string("psin=") + testing_support::kWebPassword;

// One request from `source` (any 127.x.y.z address is this host) to the daemon.
HttpResult request_from(const std::string& source, int port, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.open(asio::ip::tcp::v4());
  // Binding before connecting fixes the address the daemon sees as the client's; port 0 lets the
  // system pick a free one.
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return testing_support::http_round_trip(socket, method, target, body, headers);
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa". An empty `part` would match at every position.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(WebTest, LoginWithTheFormThenLogoutEndsTheSessionOnTheServer) {
  HttpResult login_page = daemon_.request("GET", "/");
  EXPECT_EQ(login_page.status, 200);
  EXPECT_NE(login_page.body.find("<form method=\"post\" action=\"/\">"), std::string::npos);
  EXPECT_EQ(login_page.body.find("{{"), std::string::npos) << "every placeholder is filled";

  HttpResult wrong = daemon_.request("POST", "/", "psin=nope", kForm);
  EXPECT_EQ(wrong.status, 303);
  // The status is the same 303 as for a correct login; the missing cookie is the difference.
  EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);

  // The form may be posted to another page's path; after the login the browser is sent to "/" all
  // the same.
  HttpResult right = daemon_.request("POST", "/exchange.html", kLogin, kForm);
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.headers.at("location"), "/");
  const std::string cookie = right.headers.at("set-cookie");
  EXPECT_NE(cookie.find("; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
  const std::string second = cookie.substr(0, cookie.find(';'));
  EXPECT_NE(second, cookie_) << "each login gets a token of its own";
  // An empty password is no login attempt: the login page.
  EXPECT_EQ(daemon_.request("POST", "/", "psin=", kForm).status, 200);

  HttpResult dashboard = page("/");
  EXPECT_EQ(dashboard.status, 200);
  // The page carries its data as JSON inside a JavaScript string, hence the backslash before each
  // inner quote.
  EXPECT_NE(dashboard.body.find("var web_json = \"{\\\"vars\\\":"), std::string::npos);

  // A GET must not log out, or a mere link or image could end a session. The POST that follows
  // does the real logout.
  EXPECT_EQ(daemon_.request("GET", "/logout", "", {{"Cookie", cookie_}}).status, 405);
  HttpResult logout = daemon_.request("POST", "/logout", "", {{"Cookie", cookie_}});
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(logout.headers.at("location"), "/");
  // An expiry date in the past makes the browser delete the cookie.
  EXPECT_EQ(logout.headers.at("set-cookie"), "psin=; Expires=Thu, 01 Jan 1970 00:00:01 GMT; HttpOnly; SameSite=Lax");
  // The token is dead on the server, whatever the browser keeps; the other login lives.
  EXPECT_NE(page("/").body.find("Quolva Login"), std::string::npos);
  EXPECT_EQ(values("c=getval").status, 403);
  // The second login from above still works after the first one's logout, so sessions are ended
  // one by one and not per user or address.
  EXPECT_EQ(daemon_.request("GET", "/", "", {{"Cookie", second}}).body.find("Quolva Login"), std::string::npos);
}

TEST_F(WebTest, LoginsOutsideTheFormOrFromAnotherSiteAreRefusedAndNotCounted) {
  const std::string form = kForm.begin()->second;
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
  };
  // The first row holds the right password and is still refused, as it stands in the address
  // instead of the form. The rows with kLogin show that the origin is checked whatever the
  // password, and "cross-site" overrides an origin that would otherwise pass.
  const std::vector<Case> cases = {
      {"GET", "/?psin=" + std::string(testing_support::kWebPassword), "", {}, 405},
      {"POST", "/exchange.html?psin=guess", "", {}, 405},
      {"POST", "/", "psin=guess", {{"Content-Type", form}, {"Origin", "http://evil.example"}}, 403},
      {"POST", "/", kLogin, {{"Content-Type", form}, {"Origin", "null"}}, 403},
      {"POST", "/", kLogin, {{"Content-Type", form}, {"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
  };
  // Each refusal three times over: were they counted, the address would be locked.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      HttpResult r = daemon_.request(c.method, c.target, c.body, c.headers);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.headers.count("set-cookie"), 0u);
      if (c.status == 405) {
        EXPECT_NE(r.body.find("Log in with the form"), std::string::npos) << r.body;
      }
    }
  }
  HttpResult own_site = daemon_.request("POST", "/", kLogin, {{"Content-Type", form}, {"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(own_site.status, 303);
  EXPECT_EQ(own_site.headers.count("set-cookie"), 1u);
  // Our own pages send no referrer, so a browser names their origin "null"; its
  // Sec-Fetch-Site, which no page can set, says where the request comes from.
  HttpResult own_page = daemon_.request("POST", "/", kLogin,
                                        {{"Content-Type", form}, {"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(own_page.status, 303);
  EXPECT_EQ(own_page.headers.count("set-cookie"), 1u);
}

TEST_F(WebTest, RepeatedWrongPasswordsLockTheAddressOutAndEveryFailureIsLogged) {
  // Five guesses are each answered as merely wrong; the limit shows at the sixth attempt.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(daemon_.request("POST", "/", "psin=guess", kForm).status, 303);
  // Locked: even the right password is not checked.
  EXPECT_EQ(daemon_.request("POST", "/", kLogin, kForm).status, 429);
  EXPECT_EQ(daemon_.request("POST", "/", kLogin, kForm).status, 429);
  const std::string log = daemon_.read_file("logs/status.txt").value_or("");
  // Two attempts were refused above, yet one line is expected: the log tells of the lock, not of
  // each request during it.
  EXPECT_EQ(count(log, "Web login refused for 127.0.0.1"), 1u) << log;
  EXPECT_GE(count(log, "Web login failed for 127.0.0.1"), 1u) << log;

  // The first lock is over after 1.2 s, so the right password is accepted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  HttpResult right = daemon_.request("POST", "/", kLogin, kForm);
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.headers.count("set-cookie"), 1u);
  // The correct login cleared the record: a wrong one is merely wrong again.
  EXPECT_EQ(daemon_.request("POST", "/", "psin=guess", kForm).status, 303);
}

TEST_F(WebTest, GuessesFromManyNewAddressesAreBoundedByOneBudgetOfChecks) {
  // One guess from each of 60 addresses never seen before: each would be checked at
  // once, were there no budget over all of them.
  int busy = 0;
  for (int host = 2; host < 62; ++host) {
    HttpResult r =
        request_from("127.0.0." + std::to_string(host), daemon_.web_port(), "POST", "/", "psin=guess", kForm);
    ASSERT_TRUE(r.status == 303 || r.status == 429) << r.status;
    if (r.status == 429) {
      EXPECT_NE(r.body.find("Too many logins at once"), std::string::npos) << r.body;
      ++busy;
    }
  }
  EXPECT_GE(busy, 40) << "ten checks at once, then two a second";
}

// Guessers that rotate over their addresses keep the slowdown on; the operator, whose
// address has not failed, is checked at once all the same.
TEST_F(WebTest, CorrectLoginsGetInWhileRotatingAddressesKeepTheSlowdownOn) {
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (int first : {2, 6}) {
    guessers.emplace_back([&, first] {
      for (int i = 0; flooding; ++i) {
        const std::string source = "127.0.0." + std::to_string(first + i % 4);
        HttpResult r = request_from(source, daemon_.web_port(), "POST", "/", "psin=guess", kForm);
        refused += r.status == 429;
      }
    });
  }
  EXPECT_TRUE(daemon_.wait_for_file_text("logs/status.txt", "Web logins slowed to one a second"))
      << daemon_.read_file("logs/status.txt").value_or("");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    HttpResult right = daemon_.request("POST", "/", kLogin, kForm);
    EXPECT_EQ(right.status, 303) << right.body;
    EXPECT_EQ(right.headers.count("set-cookie"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  flooding = false;
  for (std::thread& t : guessers) t.join();
  EXPECT_GT(refused, 0);
  const std::string log = daemon_.read_file("logs/status.txt").value_or("");
  EXPECT_NE(log.find("more since the last such line"), std::string::npos) << log;
}

// A page on another site whose name was pointed at the box (DNS rebinding) sends its
// own name as the Host: it gets 421 whatever it asks, the right password included.
TEST_F(WebTest, AForeignHostGets421WhileTheBoxsOwnNamesAndAddressesAreAnswered) {
  const std::string port = ":" + std::to_string(daemon_.web_port());
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  struct Case {
    std::string host;
    std::string method;
    std::string target;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"evil.example", "POST", "/", kLogin, 421},
      {"evil.example" + port, "GET", "/", "", 421},
      {"localhost.evil.example" + port, "POST", "/values?c=getval", "", 421},
      {"127.0.0.1.evil.example", "GET", "/health", "", 421},
      {"localhost" + port, "GET", "/", "", 200},
      {"127.0.0.1" + port, "POST", "/values?c=getval", "", 200},
      {"[::1]" + port, "GET", "/", "", 200},
      {std::string(own) + port, "GET", "/", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.method + " " + c.target);
    Headers headers = {{"Host", c.host}, {"Cookie", cookie_}};
    if (!c.body.empty()) headers.insert(kForm.begin(), kForm.end());
    HttpResult r = daemon_.request(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 421) {
      EXPECT_NE(r.body.find("\"web_hosts\" in config/config.cfg"), std::string::npos) << r.body;
      EXPECT_EQ(r.headers.count("set-cookie"), 0u);
      EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    } else if (c.target == "/") {
      EXPECT_EQ(r.body.find("Quolva Login"), std::string::npos) << "the session's dashboard";
    }
  }
}

TEST(WebHosts, TheListedNamesTakeThePlaceOfTheDefaultsAndAddressesStillAnswer) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  DaemonProcess daemon;
  auto settings = daemon.sandbox_settings(sandbox);
  settings["web_hosts"] = boost::json::array{"console.example"};
  ASSERT_TRUE(daemon.write_config(settings));
  ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
  ASSERT_TRUE(daemon.start()) << daemon.error();
  ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready"));
  const std::string port = ":" + std::to_string(daemon.web_port());
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : {Case{"console.example" + port, 200}, Case{"CONSOLE.example.", 200}, Case{"localhost" + port, 421},
                        Case{"127.0.0.1" + port, 200}}) {
    EXPECT_EQ(daemon.request("GET", "/", "", {{"Host", c.host}}).status, c.status) << c.host;
  }
}

TEST_F(WebTest, HeadGetsTheHeadersWithoutTheBodyAndTheConnectionGoesOn) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(daemon_.web_port())});
  // Written with Beast directly because the reader has to be told that no body follows; 11 stands
  // for HTTP/1.1.
  http::request<http::empty_body> head(http::verb::head, "/", 11);
  head.set(http::field::host, "127.0.0.1");
  head.set(http::field::cookie, cookie_);
  http::write(socket, head);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(true);  // a reply to HEAD has no body, whatever its length says
  http::read_header(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  // The length is still given as a GET would give it, although no such bytes are sent.
  EXPECT_GT(std::stoul(std::string(parser.get()[http::field::content_length])), 1000u);
  EXPECT_NE(parser.get()["Content-Security-Policy"], "");
  EXPECT_EQ(buffer.size(), 0u) << "no body follows the headers";
  // The next reply on the same connection starts right where the headers ended.
  HttpResult css = testing_support::http_round_trip(socket, "GET", "/bbstyle.css", "", {{"Cookie", cookie_}});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css");
}

TEST_F(WebTest, PagesAreServedFilledAndEveryReplyCarriesTheSafetyHeaders) {
  struct Case {
    std::string path;
    bool logged_in;
    std::string content_type;
    std::string contains;  // empty: an empty body
  };
  // Logged out, every path listed gives the login page, even the style sheet. Logged in, a path
  // that is unknown, has a trailing slash or differs in case gives 200 with an empty body, not
  // 404.
  const std::vector<Case> cases = {
      {"/bbstyle.css", false, "text/html; charset=utf-8", "Quolva Login"},
      {"/exchange.html", false, "text/html; charset=utf-8", "Quolva Login"},
      {"/update.html", false, "text/html; charset=utf-8", "Quolva Login"},
      {"/bbstyle.css", true, "text/css", "{"},
      {"/update.html", true, "text/html; charset=utf-8", "\"Current Version is: 1.1.5 260923T1608\""},
      {"/exchange.html", true, "text/html; charset=utf-8", "var web_json = \"[{\\\"disabled\\\":false,\\\"cur0\\\":\\\"BTC\\\""},
      {"/", true, "text/html; charset=utf-8", "href=\"mailto:ops&amp;&#34;x&#34;@example.com\""},
      {"/favicon.ico", true, "", ""},
      {"/exchange.html/", true, "", ""},
      {"/Exchange.html", true, "", ""},
  };
  // Kept outside the loop, so a nonce is compared with those of all earlier replies.
  std::set<std::string> nonces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.logged_in ? " logged in" : " logged out"));
    HttpResult r = c.logged_in ? page(c.path) : daemon_.request("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["cache-control"], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers["expires"], "0");
    EXPECT_EQ(r.headers["pragma"], "no-cache");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    const std::string policy = r.headers["content-security-policy"];
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    // Replies without an inline style block, such as the style sheet or an empty body, have no
    // nonce to compare.
    if (r.body.find("<style nonce=") != std::string::npos) {
      // The page's inline scripts and styles carry the nonce its policy names,
      // a fresh one for every reply.
      const auto at = policy.find("'nonce-");
      ASSERT_NE(at, std::string::npos) << policy;
      // "'nonce-" is 7 characters long, so the value starts at `at` + 7 and runs to the next
      // quote: 'nonce-abc' gives abc.
      const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
      EXPECT_TRUE(nonces.insert(nonce).second) << nonce;
      EXPECT_NE(r.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
      EXPECT_EQ(r.body.find(" style=\""), std::string::npos) << "no style attribute: the policy would block it";
      EXPECT_NE(policy.find("script-src 'self' 'nonce-" + nonce + "' 'sha256-"), std::string::npos) << policy;
      EXPECT_NE(policy.find(" https://code.jquery.com/jquery-3.3.1.min.js"), std::string::npos) << policy;
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.headers["content-type"], c.content_type);
    }
    if (c.contains.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 3000);
      // No template placeholder may be left in the page that was sent.
      EXPECT_EQ(r.body.find("{{."), std::string::npos);
    }
  }
  // The command replies carry the header too, not just the pages.
  EXPECT_EQ(values("c=getval", "GET").headers["x-frame-options"], "DENY");
}

// The pair page shows the stored list as the file holds it, whatever its texts.
class HostileTextTest : public WebTest {
 protected:
  // The exchange lists no such symbol, so no depth stream is waited for.
  void SetUp() override {
    start(R"([{"disabled":false,"cur0":"BTC","cur1":"</script><b>&\u2028","progress":"sell","buyvalue":1,)"
          R"("sellvalue":0,"profit":1,"noise":0.5,"amountbuy":50,"amountsell":100}])",
          /*wait_for_stream=*/false);
  }
};

TEST_F(HostileTextTest, AFieldHoldingAClosingScriptTagStaysInsideItsString) {
  HttpResult r = page("/exchange.html");
  EXPECT_NE(r.body.find(R"(\"cur1\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\")"),
            std::string::npos);
  EXPECT_EQ(r.body.find("</script><b>"), std::string::npos);
}

// --- "/values": common checks

TEST_F(WebTest, ValuesChecksLoginMethodOriginAndPositionBeforeAnyChange) {
  // Without a session the reply is 403 with an empty body, so it tells nothing about the commands.
  EXPECT_EQ(daemon_.request("POST", "/values?c=getval").status, 403);
  EXPECT_EQ(daemon_.request("POST", "/values?c=getval").body, "");

  struct Case {
    std::string query;
    std::string method;
    Headers headers;
    int status;
  };
  // Two pairs are traded, so the positions 0 and 1 exist and -1, 2 and 5 do not. "clearorder" at 0
  // is refused as well: its position counts open orders, and there are none yet.
  const std::vector<Case> cases = {
      {"c=sellnow&p=0", "GET", {}, 405},
      {"c=order_paused&p=0&pause=true", "GET", {}, 405},
      {"c=setconfigexchange", "PUT", {}, 405},
      {"c=sellnow&p=0", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"c=order_paused&p=0&pause=true", "POST", {{"Origin", "null"}}, 403},
      {"c=order_paused&p=-1&pause=true", "POST", {}, 400},
      {"c=order_paused&p=2&pause=true", "POST", {}, 400},
      {"c=getval&p=2", "GET", {}, 400},
      {"c=setconf&p=5&cur0=a&cur1=b&buyvalue=1&sellvalue=1&profit=1&noise=1&amountbuy=1&amountsell=1", "POST", {}, 400},
      {"c=clearorder&p=0", "POST", {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    HttpResult r = values(c.query, c.method, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
  // Nothing changed, and the server goes on.
  const auto file = stored_file();
  // The first pair is still not paused and the exchange got no order, so none of the refused
  // "order_paused" and "sellnow" requests took effect.
  ASSERT_TRUE(file.is_array()) << daemon_.read_file("config/exchange.cfg").value_or("");
  EXPECT_EQ(file.as_array()[0].at("disabled"), false);
  EXPECT_EQ(sandbox_.get("/sandbox/orders").body, "[]");
  // Our own origin is welcome; reads work by GET.
  EXPECT_EQ(values("c=getval&p=1", "POST", "", {{"Origin", "http://127.0.0.1"}}).status, 200);
  EXPECT_EQ(values("c=getval&p=1", "GET").status, 200);
}

TEST_F(WebTest, GetvalFillsTheChosenPairsRecordWithItsMembersInOrder) {
  const auto first = command("c=getval&p=abc");
  ASSERT_TRUE(first.is_object()) << first;
  const auto& vars = first.at("vars").as_object();
  std::vector<std::string> keys;
  for (const auto& m : vars) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"CURR", "c1name", "c2name", "progress", "limit_top", "value_now_buy",
                                            "value_now_sell", "value_last_buy", "value_last_sell", "profit_now",
                                            "profit_now_per", "maxprofit", "balance_1", "balance_2",
                                            "balance_bnb", "btcusdt", "alive", "obok", "version", "log_info",
                                            "log_err", "log_opt", "log_info_g", "log_err_g", "restartcnt",
                                            "waiting_for", "buynow_text", "sellnow_text", "balance_tot1",
                                            "balance_tot2"}));
  EXPECT_EQ(text(vars.at("CURR")), "BTCUSDT");
  // The balances' worth at the prices shown, or a dash before the first prices.
  for (const char* key : {"balance_tot1", "balance_tot2"}) {
    const std::string worth = text(vars.at(key));
    EXPECT_TRUE(worth == "—" || (worth.starts_with("~") && worth.find('.') != std::string::npos)) << key << worth;
  }
  EXPECT_EQ(vars.at("value_last_buy"), 43000);
  EXPECT_EQ(text(vars.at("btcusdt")), "");
  const auto& profit = first.at("profit").as_array();
  ASSERT_EQ(profit.size(), 2u);
  EXPECT_EQ(text(profit[1].at("cr")), "ETHUSDT");

  EXPECT_EQ(text(command("c=getval&p=1").at("vars").at("CURR")), "ETHUSDT");
  // Commands are compared with their case: no reply.
  HttpResult capitals = values("c=GETVAL&p=1");
  EXPECT_EQ(capitals.status, 200);
  EXPECT_EQ(capitals.body, "");
  EXPECT_EQ(capitals.headers["content-type"], "application/json");
}

// --- control commands

TEST_F(WebTest, OrderPausedIsSavedWithUnsavedSettingsAndOnlyExactTrueYieldsAPause) {
  // Changes the second pair in memory only. The pause of the first pair below then writes the
  // whole list, and this edit goes to the file with it.
  command("c=setconf&p=1&cur0=ETH&cur1=USDT&buyvalue=7&sellvalue=8&profit=3&noise=0.25&amountbuy=40&amountsell=60"
          "&progress=buy");
  auto reply = command("c=order_paused&p=0&pause=true");
  // The same state has two names: "order_paused" in the reply and "disabled" in the file.
  EXPECT_EQ(reply.at("profit").at(0).at("order_paused"), true);
  auto file = stored_file();
  EXPECT_EQ(file.at(0).at("disabled"), true);
  EXPECT_EQ(file.at(1).at("amountbuy"), 40) << "setconf's edit is saved with it";

  // "True" is not the exact "true", so it does not leave the pause as it was; it lifts it.
  reply = command("c=order_paused&p=0&pause=True");
  EXPECT_EQ(reply.at("profit").at(0).at("order_paused"), false);
  EXPECT_EQ(stored_file().at(0).at("disabled"), false);
}

TEST_F(WebTest, SellnowSellsAtTheNextEventAndResetlogsClearsTheErrorLines) {
  // The command by itself places no order. It marks the pair, and the book posted next is the
  // event at which the sale happens.
  EXPECT_EQ(text(command("c=sellnow&p=0").at("vars").at("CURR")), "BTCUSDT");
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["43100","1"]],"asks":[["43101","1"]]})")
                .status,
            200);
  ASSERT_TRUE(wait_until([&] { return sandbox_.get("/sandbox/orders").body.find("\"SELL\"") != std::string::npos; }))
      << sandbox_.get("/sandbox/orders").body << out();

  // Comes after the sale, so the pair has had a trade to log about. The reply itself already shows
  // the pair's two log lines and the general error line empty.
  const auto reset = command("c=resetlogs&p=0");
  EXPECT_EQ(text(reset.at("vars").at("log_err")), "");
  EXPECT_EQ(text(reset.at("vars").at("log_opt")), "");
  EXPECT_EQ(text(reset.at("vars").at("log_err_g")), "");
}

// --- price history

TEST_F(WebTest, GethistoryFollowsTheBookAndSinceReturnsOnlyNewerPoints) {
  // Posts a book of one bid and one ask. A failed ASSERT in this lambda leaves only the lambda;
  // the wait that follows would then run out.
  auto book = [&](const std::string& bid, const std::string& ask) {
    ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[[")" + bid + R"(","1"]],"asks":[[")" +
                                                       ask + R"(","1"]]})")
                  .status,
              200);
  };
  // The newest point of the reply, as (t, bid, ask); t 0 when there is none.
  struct Newest {
    int64_t t = 0;
    double bid = 0, ask = 0;
  };
  auto newest = [&](const boost::json::value& h) {
    Newest n;
    // An empty or unparsable reply gives zeros. No posted bid is 0, so the polls below simply go
    // on until a point arrives.
    if (!h.is_object() || h.at("t").as_array().empty()) return n;
    n.t = h.at("t").as_array().back().to_number<int64_t>();
    n.bid = h.at("bid").as_array().back().to_number<double>();
    n.ask = h.at("ask").as_array().back().to_number<double>();
    return n;
  };

  book("43100", "43101");
  boost::json::value history;
  // The book reaches the daemon through its stream, some time after the POST has returned, so the
  // history is polled.
  ASSERT_TRUE(wait_until([&] {
    history = command("c=gethistory&p=0");
    return newest(history).bid == 43100;
  })) << history << out();
  EXPECT_EQ(newest(history).ask, 43101);
  // The columns run in parallel: the same index in each belongs to one point, which is why their
  // lengths must be equal.
  const size_t points = history.at("t").as_array().size();
  for (const char* column : {"bid", "ask", "extreme", "band", "least"}) {
    EXPECT_EQ(history.at(column).as_array().size(), points) << column;
  }
  EXPECT_TRUE(history.at("orders").as_array().empty());
  EXPECT_FALSE(text(command("c=getval&p=0").at("vars").at("waiting_for")).empty());

  // A new book a second later: only the points after `since` come back.
  const int64_t since = newest(history).t;
  // More than a second passes, so that the new book gets a point with a later time than `since`.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  book("43200", "43201");
  const std::string newer = "c=gethistory&p=0&since=" + std::to_string(since);
  ASSERT_TRUE(wait_until([&] {
    history = command(newer);
    return newest(history).bid == 43200;
  })) << history;
  EXPECT_EQ(newest(history).ask, 43201);
  // `since` is exclusive: a point at exactly that time is not sent again, so a page can pass the
  // last time it holds.
  for (const auto& t : history.at("t").as_array()) EXPECT_GT(t.to_number<int64_t>(), since);
  // The longer range ends at the same newest point as the default one.
  EXPECT_EQ(newest(command("c=gethistory&p=0&range=24h")).bid, 43200);

  // A range that is not offered, a number with text after it and a position past the two pairs are
  // refused, not replaced by a default.
  for (const char* bad : {"c=gethistory&p=0&range=2h", "c=gethistory&p=0&since=12x", "c=gethistory&p=2"}) {
    EXPECT_EQ(values(bad).status, 400) << bad;
  }
}

TEST_F(WebTest, LogsAreReturnedNewestLineFirst) {
  HttpResult orders = values("c=getOrderLogs", "GET");
  EXPECT_EQ(orders.headers["content-type"], "text/plain");
  // The file was written as "A\r\nB\nC" before the start. The carriage return is dropped, and each
  // line gets its own newline even though the last had none.
  EXPECT_EQ(orders.body, "C\nB\nA\n");
  HttpResult status = values("c=getStatusLogs", "GET");
  EXPECT_EQ(status.headers["content-type"], "text/plain");
  EXPECT_NE(status.body.find("INFO   : "), std::string::npos) << status.body;
}

TEST_F(WebTest, RestartRepliesWithTheNoticeThenEndsWithStatusNine) {
  // The reply has to be sent before the process ends, or there would be nothing to parse. The
  // position only picks the pair whose record is shown.
  const auto reply = command("c=restart&p=1");
  EXPECT_EQ(text(reply.at("vars").at("log_info_g")), "Restarting ...");
  EXPECT_EQ(text(reply.at("vars").at("CURR")), "ETHUSDT");
  EXPECT_EQ(daemon_.wait_exit(), 9);
}

// --- pair settings

TEST_F(WebTest, SetconfClampsAndSetrestartPutsTheRowInForce) {
  struct Case {
    std::string query;
    const char* key;
    double stored;
  };
  const std::string base = "c=setconf&p=0&cur0=XRP&cur1=USDT&buyvalue=1&sellvalue=2&noise=1&amountbuy=5&progress=sell";
  const std::vector<Case> cases = {
      {base + "&profit=0&amountsell=5", "profit", 1},
      {base + "&profit=-5&amountsell=5", "profit", 1},
      {base + "&profit=2.5&amountsell=0", "amountsell", 1},
      {base + "&profit=2.5&amountsell=70", "amountsell", 70},
      {"c=setconf&p=0&cur0=XRP&cur1=USDT&buyvalue=1&sellvalue=2&noise=-3&amountbuy=5&profit=1&amountsell=1"
       "&progress=buy", "noise", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = command(c.query);
    const auto& row = reply.at("config").at(0);
    EXPECT_EQ(row.at(c.key).to_number<double>(), c.stored);
    EXPECT_EQ(text(row.at("cur0")), "BTC") << "the currencies never change here";
  }
  // The stored list moved, the list in force and the file did not.
  EXPECT_EQ(command("c=getcurrconf").at("config").at(0).at("noise"), 0.5);
  EXPECT_EQ(stored_file().at(0).at("noise"), 0.5);

  // A value that is missing or no value of its key refuses the whole edit, naming the
  // field and why: nothing is read in part or counted as 0.
  const auto stored = command("c=getconf").at("config");
  const std::string edit = "c=setconf&p=0&cur0=BTC&cur1=USDT&buyvalue=42000&sellvalue=0&profit=1.5&amountbuy=10";
  const std::pair<std::string, std::string> refusals[] = {
      {edit + "&noise=abc&amountsell=20&progress=sell",
       R"({"info":"in_noise","ret":2,"reason":"\"noise\" must be a number such as 1.5, not \"abc\""})"},
      {edit + "&noise=1,5&amountsell=20&progress=sell",
       R"({"info":"in_noise","ret":2,"reason":"\"noise\" must be a number written with a point, such as 1.5, not \"1,5\""})"},
      {edit + "&noise=inf&amountsell=20&progress=sell",
       R"({"info":"in_noise","ret":2,"reason":"\"noise\" must be a number such as 1.5, not \"inf\""})"},
      {edit + "&noise=0.25&amountsell=99999999999&progress=sell",
       R"({"info":"in_amountsell","ret":2,"reason":"\"amountsell\" must be a whole number within 32 bits, not \"99999999999\""})"},
      {edit + "&noise=0.25&amountsell=20&progress=Buy",
       R"({"info":"in_progress","ret":2,"reason":"\"progress\" must be \"buy\" or \"sell\" (lower case), not \"Buy\""})"},
      {edit + "&noise=0.25&amountsell=20", R"({"info":"in_progress","ret":2,"reason":"\"progress\" is missing"})"},
      {"c=setconf&p=0&cur0=BTC&cur1=USDT&profit=9",
       R"({"info":"in_progress","ret":2,"reason":"\"progress\" is missing"})"},
  };
  for (const auto& [query, reply] : refusals) {
    SCOPED_TRACE(query);
    EXPECT_EQ(values(query).body, reply);
  }
  EXPECT_EQ(command("c=getconf").at("config"), stored) << "a refused edit changed the list";

  // An edit on the list's current revision takes the side and prices it sends.
  const int64_t revision = command("c=getconf").at("revision").to_number<int64_t>();
  const auto checked = command(edit + "&noise=0.25&amountsell=20&progress=sell&revision=" + std::to_string(revision));
  EXPECT_GT(checked.at("revision").to_number<int64_t>(), revision) << "the edit moved the revision";
  EXPECT_FALSE(checked.as_object().contains("note"));
  const int64_t before = command("c=getval&p=0").at("vars").at("restartcnt").to_number<int64_t>();
  const std::string checked_revision = std::to_string(checked.at("revision").to_number<int64_t>());
  const auto applied = command("c=setrestart&p=0&revision=" + checked_revision);
  EXPECT_EQ(applied.at("vars").at("restartcnt").to_number<int64_t>(), before + 1);
  EXPECT_EQ(applied.at("vars").at("progress"), 2);
  EXPECT_EQ(applied.at("vars").at("value_last_buy"), 42000);
  EXPECT_FALSE(applied.as_object().contains("note"));
  EXPECT_EQ(stored_file().at(0).at("noise"), 0.25);
  EXPECT_EQ(command("c=getcurrconf").at("config").at(0).at("noise"), 0.5);
}

// A script's edit (no revision) and a page's edit of a list that moved since it was
// loaded keep each pair's side and last prices as they are, unless the edit says it
// changed them on purpose; its other settings are applied.
TEST_F(WebTest, AStaleEditKeepsTheSideAndPricesUnlessChangedOnPurpose) {
  const std::string edit = "c=setconf&p=1&cur0=ETH&cur1=USDT&buyvalue=1&sellvalue=5&profit=4&noise=0.25"
                           "&amountbuy=10&amountsell=20&progress=sell";
  const auto kept = command(edit);
  const auto& row = kept.at("config").at(1);
  EXPECT_EQ(text(row.at("progress")), "buy");
  EXPECT_EQ(row.at("buyvalue"), 0);
  EXPECT_EQ(row.at("sellvalue"), 2300);
  EXPECT_EQ(row.at("profit"), 4) << "the other settings are applied";
  EXPECT_EQ(text(kept.at("note")),
            "ETHUSDT changed its side or prices since this page was loaded; its side and prices were kept");

  const auto deliberate = command(edit + "&changed=progress,sellvalue");
  EXPECT_EQ(text(deliberate.at("config").at(1).at("progress")), "sell");
  EXPECT_EQ(deliberate.at("config").at(1).at("sellvalue"), 5);
  EXPECT_EQ(deliberate.at("config").at(1).at("buyvalue"), 0) << "not named as changed: kept";
}

TEST_F(WebTest, SetconfigexchangeTestsEveryRowThenSavesAndStartsANewPass) {
  auto row = [](std::string cur0, std::string cur1, std::string progress, std::string profit,
                std::string amountbuy = "10") {
    return R"({"cur0":")" + cur0 + R"(","cur1":")" + cur1 + R"(","progress":")" + progress +
           R"(","buyvalue":"1","sellvalue":"2","profit":")" + profit + R"(","noise":"0.5","amountbuy":")" +
           amountbuy + R"(","amountsell":"20"})";
  };
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", R"({"info":"Json parse error!","ret":1})"},
      {R"({"cur0":"BTC"})", R"({"info":"Json parse error!","ret":1})"},
      {R"([{"cur0":"BTC","profit":1}])", R"({"info":"Json parse error!","ret":1})"},
      {"[" + row("btc", "usdt", "buy", "1") + "," + row("BTC", "Usdt", "buy", "1") + "]",
       R"({"info":"row1in_cur0","ret":2,"reason":"BTCUSDT is in the list twice"})"},
      {"[" + row("btc", "usdt", "buy", "x") + "," + row("ETH", "USDT", "buy", "1") + "," +
           row("NOPE", "USDT", "buy", "1") + "]",
       R"({"info":"row0in_profit","ret":2,"reason":"\"profit\" must be a number such as 1.5, not \"x\""})"},
      {"[" + row("btc", "usdt", "buy", "1") + "," + row("NOPE", "USDT", "buy", "1") + "]",
       R"({"info":"row1in_cur0","ret":2,"reason":"NOPEUSDT is not listed by the exchange"})"},
      {"[" + row("btc", "usdt", "Buy", "1") + "]",
       R"({"info":"row0in_progress","ret":2,"reason":"\"progress\" must be \"buy\" or \"sell\" (lower case), not \"Buy\""})"},
      {"[" + row("btc", "usdt", "buy", "") + "]",
       R"({"info":"row0in_profit","ret":2,"reason":"\"profit\" must be a number such as 1.5; it is empty"})"},
      {"[" + row("btc", "usdt", "buy", "1,5") + "]",
       R"({"info":"row0in_profit","ret":2,"reason":"\"profit\" must be a number written with a point, such as 1.5, not \"1,5\""})"},
      {"[" + row("btc", "usdt", "buy", "nan") + "]",
       R"({"info":"row0in_profit","ret":2,"reason":"\"profit\" must be a number such as 1.5, not \"nan\""})"},
      {"[" + row("btc", "usdt", "buy", "1", "10.5") + "]",
       R"({"info":"row0in_amountbuy","ret":2,"reason":"\"amountbuy\" must be a whole number of percent, such as 50, not \"10.5\""})"},
  };
  const std::string file_before = daemon_.read_file("config/exchange.cfg").value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResult r = values("c=setconfigexchange", "POST", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(daemon_.read_file("config/exchange.cfg").value_or(""), file_before);

  // BTCUSDT is paused and keeps it; BNBUSDT is new and is not paused. Saved on the
  // list's current revision, every side and price is taken as sent.
  command("c=order_paused&p=0&pause=true");
  const std::string revision = std::to_string(command("c=getconf").at("revision").to_number<int64_t>());
  HttpResult saved =
      values("c=setconfigexchange&revision=" + revision, "POST",
             "[" + row("bnb", "usdt", "buy", "-2", "0") + "," + row("btc", "usdt", "sell", "1") + "] trailing");
  EXPECT_EQ(saved.body, R"({"info":"","ret":0})");
  const auto file = stored_file();
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.as_array().size(), 2u);
  EXPECT_EQ(text(file.at(0).at("cur0")), "BNB");
  EXPECT_EQ(file.at(0).at("disabled"), false);
  EXPECT_EQ(file.at(0).at("profit"), 1);
  EXPECT_EQ(file.at(0).at("amountbuy"), 1);
  EXPECT_EQ(text(file.at(1).at("cur0")), "BTC");
  EXPECT_EQ(file.at(1).at("disabled"), true);
  EXPECT_EQ(file.at(1).at("buyvalue"), 1);
  ASSERT_TRUE(wait_until([&] {
    return sandbox_.get("/sandbox/streams").body.find("bnbusdt@depth5") != std::string::npos;
  })) << out();

  // An empty list is saved too; from the next pass on "/values" answers nothing.
  EXPECT_EQ(values("c=setconfigexchange", "POST", "[]").body, R"({"info":"","ret":0})");
  ASSERT_TRUE(wait_until([&] { return values("c=getval").headers.count("content-type") == 0; }));
  HttpResult empty = daemon_.request("GET", "/values?c=getval");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// --- what the operator typed or left stale never costs money

// Buy NOW on a pair that holds the coin buys more and leaves it holding the coin: on
// the sell side, the fill's price its last buy. The order log and the journal mark
// the order as the operator's.
TEST_F(WebTest, BuyNowOnTheSellSideLeavesThePairOnTheSellSide) {
  const std::string book = R"({"symbol":"BTCUSDT","bids":[["43100","1"]],"asks":[["43101","1"]]})";
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", book).status, 200);
  ASSERT_TRUE(wait_until([&] { return command("c=getval&p=0").at("vars").at("value_now_buy") == 43101; }));
  const auto asked = command("c=buynow&p=0");
  EXPECT_EQ(text(asked.at("vars").at("buynow_text")),
            "BTCUSDT: buy 0.01160 BTC for about 499.97 USDT at the ask of 43,101 USDT; the pair then holds BTC, on "
            "the sell side");
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", book).status, 200);
  ASSERT_TRUE(wait_until([&] {
    const auto file = stored_file();
    return file.is_array() && file.at(0).at("buyvalue") == 43101;
  })) << daemon_.read_file("config/exchange.cfg").value_or("") << out();
  EXPECT_EQ(text(stored_file().at(0).at("progress")), "sell");
  const auto vars = command("c=getval&p=0").at("vars");
  EXPECT_EQ(vars.at("progress"), 2);
  EXPECT_NE(text(vars.at("log_opt")).find(" FILLED (manual)"), std::string::npos) << vars;
  const std::string orders = daemon_.read_file("logs/orders.txt").value_or("");
  EXPECT_NE(orders.find("Making BUY order, Buy Price: 43101.000000"), std::string::npos) << orders;
  EXPECT_NE(orders.find(" (manual)\n"), std::string::npos) << orders;
  // The ledger's row says so too; it may be written just after the pair list.
  std::string ledger;
  EXPECT_TRUE(wait_until([&] {
    ledger.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(daemon_.dir() + "/ledger", ec)) {
      ledger += daemon_.read_file("ledger/" + entry.path().filename().string()).value_or("");
    }
    return ledger.find(",manual\r\n") != std::string::npos;
  })) << ledger;
  EXPECT_NE(ledger.find(",BUY,"), std::string::npos) << ledger;
}

// A hand edit that breaks config/exchange.cfg is named by line and column at once on
// /health, and survives the next fill beside the file the daemon writes.
TEST_F(WebTest, ABrokenHandEditSurvivesTheNextFillAndItsPlaceIsNamed) {
  const std::string broken = "[\n\t{\"cur0\":\"BTC\",\"cur1\":\"USDT\",\"progress\":\"sell\"}\n\t{\"cur0\":\"ETH\"}\n]";
  ASSERT_TRUE(daemon_.write_file("config/exchange.cfg", broken));
  const std::string where = "config/exchange.cfg line 3, column 2: expected ',' or ']'";
  const auto unhealthy = parse(daemon_.request("GET", "/health").body);
  EXPECT_EQ(text(unhealthy.at("status")), "pair_list_unreadable");
  EXPECT_EQ(text(unhealthy.at("reason")), where + "; trading goes on with the last good list");

  command("c=sellnow&p=0");
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["43100","1"]],"asks":[["43101","1"]]})")
                .status,
            200);
  ASSERT_TRUE(wait_until([&] {
    const auto file = stored_file();
    return file.is_array() && text(file.at(0).at("progress")) == "buy";
  })) << daemon_.read_file("config/exchange.cfg").value_or("") << out();
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(daemon_.dir() + "/config")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("exchange.cfg.rejected-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(daemon_.read_file("config/" + aside[0]), broken);
  const std::string message = where + "; kept as config/" + aside[0] + "; trading goes on with the last good list";
  // The file is replaced a moment before the logs say so.
  EXPECT_TRUE(daemon_.wait_for_file_text("logs/status.txt", message))
      << daemon_.read_file("logs/status.txt").value_or("");
  EXPECT_NE(text(command("c=getval&p=0").at("vars").at("log_err_g")).find(message), std::string::npos);
  EXPECT_EQ(daemon_.request("GET", "/health").status, 200);
  EXPECT_EQ(stored_file().as_array().size(), 2u) << "the last good list, both pairs";
}

// One pair the exchange does not list keeps no other pair from its market data: it is
// left out of the stream, its row says why, and the listed pair trades.
class UnlistedPairTest : public WebTest {
 protected:
  void SetUp() override {
    start(R"([{"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,"profit":1,"noise":0.5,)"
          R"("amountbuy":50,"amountsell":100},)"
          R"({"cur0":"DOGE","cur1":"USDT","progress":"buy","sellvalue":0.2,"profit":1,"noise":0.5,)"
          R"("amountbuy":50,"amountsell":100}])");
  }
};

TEST_F(UnlistedPairTest, TheListedPairGetsDepthEventsAndTradesAndTheOtherNamesTheReason) {
  EXPECT_EQ(sandbox_.get("/sandbox/streams").body, R"({"connections":1,"streams":[["btcusdt@depth5"]]})");
  const std::string why = "DOGEUSDT is not listed by the exchange; left out of market data";
  const auto doge = command("c=getval&p=1").at("vars");
  EXPECT_EQ(text(doge.at("waiting_for")), why);
  EXPECT_NE(text(doge.at("log_err")).find(why), std::string::npos) << doge;
  EXPECT_NE(daemon_.read_file("logs/status.txt").value_or("").find(why), std::string::npos);

  command("c=sellnow&p=0");
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"BTCUSDT","bids":[["43100","1"]],"asks":[["43101","1"]]})")
                .status,
            200);
  ASSERT_TRUE(wait_until([&] { return text(stored_file().at(0).at("progress")) == "buy"; })) << out();
  EXPECT_GT(command("c=getval&p=0").at("vars").at("value_now_sell").to_number<double>(), 0);
  EXPECT_EQ(daemon_.request("GET", "/health").status, 200);
  EXPECT_EQ(text(command("c=getval&p=1").at("vars").at("waiting_for")), why) << "no order wait without an order";
}

// --- open orders: orders stay open for a minute

class OpenOrdersTest : public WebTest {
 protected:
  // 60000 ms leaves the order open long enough to be listed and cancelled; with the default of 0
  // it would not stay open.
  OpenOrdersTest() : WebTest(60000) {}
};

TEST_F(OpenOrdersTest, AnOpenOrderIsListedAndCancelled) {
  EXPECT_EQ(command("c=getopenorders").at("open_orders").as_array().size(), 0u);
  // Marks the second pair for buying. The order is placed at the ETHUSDT book posted next, so the
  // command has to come first.
  command("c=buynow&p=1");
  ASSERT_EQ(sandbox_.post_json("/sandbox/depth", R"({"symbol":"ETHUSDT","bids":[["2300","1"]],"asks":[["2301","1"]]})")
                .status,
            200);
  boost::json::value listed;
  ASSERT_TRUE(wait_until([&] {
    listed = command("c=getopenorders");
    return listed.is_object() && !listed.at("open_orders").as_array().empty();
  })) << out();
  // Refers into `listed`, which must not be assigned again while `order` is in use.
  const auto& order = listed.at("open_orders").at(0).as_object();
  EXPECT_EQ(text(order.at("symbol")), "ETHUSDT");
  EXPECT_EQ(text(order.at("side")), "BUY");
  std::vector<std::string> keys;
  for (const auto& m : order) keys.emplace_back(m.key());
  // Checks only the first and the last member, which is enough to notice a list that is cut short
  // or sorted.
  EXPECT_EQ(keys.front(), "symbol");
  EXPECT_EQ(keys.back(), "origQuoteOrderQty");

  // Position 1 is a valid pair but not a valid order: one order is open, so only 0 can be
  // cancelled. The reply to that already shows the list without it.
  EXPECT_EQ(values("c=clearorder&p=1").status, 400);
  EXPECT_EQ(command("c=clearorder&p=0").at("open_orders").as_array().size(), 0u);
}

// --- the server's own limits

TEST_F(WebTest, OversizedRequestsAreRefusedAndIdleClientsDoNotLockTheOperatorOut) {
  EXPECT_EQ(daemon_.request("GET", "/", "", {{"X-Big", std::string(17 * 1024, 'a')}}).status, 431);
  EXPECT_EQ(values("c=setconfigexchange", "POST", std::string(1024 * 1024 + 1, ' ')).status, 413);

  namespace asio = boost::asio;
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  // From 8 addresses, each within its cap of connections.
  for (int i = 0; i < 200; ++i) {
    asio::ip::tcp::socket& s = idle.emplace_back(ioc);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(daemon_.web_port())});
  }
  // A client that started a header and went quiet.
  asio::write(idle[0], asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  const auto t0 = std::chrono::steady_clock::now();
  HttpResult r = values("c=getval", "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // The slow header is dropped within its 10 s.
  char byte;
  boost::system::error_code ec;
  asio::read(idle[0], asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the connection was closed";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
}

// --- HTTPS

TEST(WebHttps, ServesTlsWithACertificateMadeNowAndFailsWithoutOne) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  {
    // The first daemon gets paths that do not exist. It must end with status 1 and name the
    // failure, and not announce a server that cannot listen.
    DaemonProcess daemon;
    auto settings = daemon.sandbox_settings(sandbox);
    settings["is_https"] = true;
    // The port reserved for this daemon is used for HTTPS, so that request() and web_port() reach
    // it in both modes.
    settings["https_port"] = daemon.web_port();
    settings["https_file_crt"] = daemon.dir() + "/missing.crt";
    settings["https_file_key"] = daemon.dir() + "/missing.key";
    ASSERT_TRUE(daemon.write_config(settings));
    ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
    ASSERT_TRUE(daemon.start()) << daemon.error();
    EXPECT_EQ(daemon.wait_exit(), 1);
    const std::string out = daemon.output(DaemonProcess::kStdout);
    EXPECT_NE(out.find("Fail > ListenAndServe:  "), std::string::npos) << out;
    EXPECT_EQ(out.find("Web server is ready"), std::string::npos) << out;
  }
  DaemonProcess daemon;
  const std::string crt = daemon.dir() + "/server.crt", key = daemon.dir() + "/server.key";
  // Makes a self-signed certificate for one day with an unencrypted key ("-nodes"), so the daemon
  // can load it without a passphrase. The test needs the openssl program on the machine.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                           " -out " + crt + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto settings = daemon.sandbox_settings(sandbox);
  settings["is_https"] = true;
  settings["https_port"] = daemon.web_port();
  settings["https_file_crt"] = crt;
  settings["https_file_key"] = key;
  ASSERT_TRUE(daemon.write_config(settings));
  ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
  ASSERT_TRUE(daemon.start()) << daemon.error();
  ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready @ https://localhost:"));
  HttpResult login = daemon.request("POST", "/", std::string("psin=") + testing_support::kWebPassword,
                                          {{"Content-Type", "application/x-www-form-urlencoded"}}, true);
  EXPECT_EQ(login.status, 303);
  // "Secure" is set here and must be absent over plain HTTP, where a browser would not send such a
  // cookie back.
  EXPECT_NE(login.headers["set-cookie"].find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(login.headers["strict-transport-security"], "max-age=31536000");
  EXPECT_EQ(login.headers["referrer-policy"], "no-referrer");
  // A client that connects and never starts its handshake is dropped at the deadline.
  {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket silent(ioc);
    silent.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(daemon.web_port())});
    const auto t0 = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    asio::read(silent, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    // The window from 9 to 12 s brackets a 10 s deadline: an immediate close fails the first
    // check, a connection left open the second.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  }
  // TLS 1.2 is offered, TLS 1.1 is not (the client allows it at security level 0, so
  // the refusal is the server's).
  auto handshake = [&](const std::string& version) {
    // The empty line from echo ends the client's input, so it leaves after the handshake instead
    // of waiting. Its exit status is 0 when the handshake succeeded.
    const std::string command = "echo | openssl s_client " + version + " -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" +
                                std::to_string(daemon.web_port()) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  EXPECT_TRUE(handshake("-tls1_2"));
  EXPECT_FALSE(handshake("-tls1_1"));
}

}  // namespace

namespace {

TEST_F(WebTest, AClientThatNeverFinishesItsHeaderIsDroppedAfterTenSeconds) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket slow(ioc);
  slow.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(daemon_.web_port())});
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  const auto t0 = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  asio::read(slow, asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ec);
  EXPECT_GT(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(12));
}

TEST_F(WebTest, ACommandWaitingOnTheExchangeDoesNotHoldUpOthers) {
  // From here the sandbox answers 3 s late. "getopenorders" has to ask the exchange and hangs that
  // long; the other two requests are answered from what the daemon holds.
  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"delay_ms":3000})").status, 200);
  std::thread slow([&] { values("c=getopenorders", "GET"); });
  // Gives the slow request time to reach the exchange, so that the ones below really overlap with
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT, because leaving the test before join() would destroy a running thread
  // and end the whole program.
  EXPECT_EQ(values("c=getval", "GET").status, 200);
  EXPECT_EQ(page("/exchange.html").status, 200);
  // One second is well below the 3 s delay, so a request queued behind the slow one could not
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  slow.join();
  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"delay_ms":0})").status, 200);
}

}  // namespace

namespace {

TEST_F(WebTest, ClientsThatNeverReadAreDroppedAfterTheWriteDeadlineWhileTheOperatorGetsIn) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const tcp::endpoint server{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(daemon_.web_port())};
  const int sockets_before = daemon_.open_sockets();
  asio::io_context ioc;
  std::vector<tcp::socket> idle, deaf;
  // Each address within its cap of connections: 200 idle from 8, 64 deaf from 4.
  auto bind_to = [&](tcp::socket& s, int host) {
    s.open(tcp::v4());
    s.bind({asio::ip::make_address("127.0.0." + std::to_string(host)), 0});
  };
  for (int i = 0; i < 200; ++i) {
    tcp::socket& s = idle.emplace_back(ioc);
    bind_to(s, 2 + i % 8);
    s.connect(server);
  }
  // 64 clients that ask for page after page and read none: each reply waits on a
  // full socket until the write deadline.
  std::string requests;
  for (int i = 0; i < 4000; ++i) requests += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    tcp::socket& s = deaf.emplace_back(ioc);
    bind_to(s, 10 + i % 4);
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(server);
    s.non_blocking(true);
    boost::system::error_code ec;
    s.write_some(asio::buffer(requests), ec);  // as much as fits; the rest never goes
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(values("c=getval", "GET").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // The idle ones go after 10 s, the deaf ones 30 s after their reply stalled (which
  // takes a moment longer on a busy machine: each socket is filled first).
  EXPECT_TRUE(wait_until([&] { return daemon_.open_sockets() < sockets_before + 5; }, std::chrono::seconds(80)))
      << daemon_.open_sockets() << " sockets open, " << sockets_before << " before";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25)) << "not before the write deadline";
  EXPECT_EQ(values("c=getval", "GET").status, 200);
  // Stopping ends every connection and joins the server's threads: a normal return.
  EXPECT_EQ(daemon_.stop(), 0) << out();
}

// The same working directory's files carried to a new daemon: a restart.
TEST(WebSessions, ALoginOutlivesARestartButNotAPasswordChangeAndFilesKeepTheirModes) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  // Declared outside the block, because the first daemon's files are needed after it has been
  // destroyed.
  std::string cookie, sessions;
  {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.write_config(daemon.sandbox_settings(sandbox)));
    ASSERT_TRUE(daemon.write_exchange_cfg(kTwoPairs));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready"));
    HttpResult login = daemon.request("POST", "/", kLogin, kForm);
    cookie = login.headers["set-cookie"].substr(0, login.headers["set-cookie"].find(';'));
    // Proves that the cookie is valid on the first daemon; without this, a failure after the
    // restart could not be told from a failed login.
    ASSERT_EQ(daemon.request("GET", "/", "", {{"Cookie", cookie}}).body.find("Quolva Login"), std::string::npos);
    struct stat st {};
    for (const char* file : {"config/sessions", "logs/status.txt", "logs/orders.txt"}) {
      ASSERT_EQ(::stat((daemon.dir() + "/" + file).c_str(), &st), 0) << file;
      // The logs may be read by the group (0640), the session file by its owner alone (0600).
      EXPECT_EQ(st.st_mode & 0777, std::string(file).starts_with("logs") ? 0640u : 0600u) << file;
    }
    // The file is read after a normal stop, so it holds what a restarted daemon would find.
    EXPECT_EQ(daemon.stop(), 0);
    sessions = daemon.read_file("config/sessions").value_or("");
  }
  struct Case {
    const char* password;
    bool still_logged_in;
  };
  // Both daemons get the same session file and differ only in the password, so the password alone
  // decides whether the old cookie still counts.
  for (const Case& c : {Case{testing_support::kWebPassword, true}, Case{"a-new-long-password", false}}) {
    SCOPED_TRACE(c.password);
    DaemonProcess daemon;
    auto settings = daemon.sandbox_settings(sandbox);
    settings["web_password"] = c.password;
    ASSERT_TRUE(daemon.write_config(settings));
    ASSERT_TRUE(daemon.write_exchange_cfg(kTwoPairs));
    ASSERT_TRUE(daemon.write_file("config/sessions", sessions));
    // Gives the copied session file the mode the daemon had created it with.
    ASSERT_EQ(::chmod((daemon.dir() + "/config/sessions").c_str(), 0600), 0);
    // The mode whose survival is checked at the end, after the daemon has rewritten the list.
    ASSERT_EQ(::chmod((daemon.dir() + "/config/exchange.cfg").c_str(), 0640), 0);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready"));
    const bool logged_in =
        daemon.request("GET", "/", "", {{"Cookie", cookie}}).body.find("Quolva Login") == std::string::npos;
    EXPECT_EQ(logged_in, c.still_logged_in);
    if (logged_in) {
      // A saved pair list keeps the mode the operator gave it. The pause is asked for
      // once the pass has read the pair list (the run marker follows the first market
      // data), so the pass cannot carry the unpaused list back over it.
      ASSERT_TRUE(daemon.wait_for_file_text(".prgrunok", ""));
      EXPECT_EQ(daemon.request("POST", "/values?c=order_paused&p=0&pause=true", "", {{"Cookie", cookie}}).status, 200);
      // Waits for the saved pause before looking at the mode; otherwise stat() could see the file
      // as the test wrote it, and the check would prove nothing.
      EXPECT_TRUE(daemon.wait_for_file_text("config/exchange.cfg", "\"disabled\":true"));
      struct stat st {};
      ASSERT_EQ(::stat((daemon.dir() + "/config/exchange.cfg").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

}  // namespace
