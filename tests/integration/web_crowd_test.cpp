// The web console against hostile clients, seen from outside: the real daemon trading
// one pair against the sandbox while clients send parts of a request that never end,
// or open connections by the hundred from a few addresses, send request after request
// and never read a reply. The operator must still be answered, and the daemon's
// memory must not follow what the clients send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_support.h"
#include "daemon_process.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using Clock = std::chrono::steady_clock;

// A TCP connection from `source` (any 127.x.y.z address is this host) to the daemon,
// as a descriptor, made non-blocking once connected if asked; -1 when it cannot be
// made. Its port may be shared with a listener: another test's daemon may be about
// to listen on a port that the system hands this one.
int connect_from(const std::string& source, int port, bool non_blocking, int receive_buffer_bytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  if (non_blocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The status of the reply on `fd`, read to its end ("" when none came within 5 s).
std::string reply_status(int fd) {
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.starts_with("HTTP/1.1 ") ? reply.substr(9, 3) : "";
}

// The process's resident memory in bytes (VmRSS), 0 when it cannot be read.
int64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Clients that send request after request and read no reply, each from one of
// `sources` addresses (127.0.0.2 on), with a small receive buffer so that the daemon's
// replies soon wait on a full socket. Ones the daemon closes or refuses are opened
// again at the next presses, a few each time, as a hostile client would.
class DeafCrowd {
 public:
  DeafCrowd(int port, int sources, int count) : port_(port) {
    for (int i = 0; i < 200; ++i) requests_ += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) clients_.push_back({-1, "127.0.0." + std::to_string(2 + i % sources)});
  }
  ~DeafCrowd() {
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  DeafCrowd(const DeafCrowd&) = delete;
  DeafCrowd& operator=(const DeafCrowd&) = delete;

  // Opens every connection at the first press and a few of those closed at each
  // later one, then sends more requests wherever they fit.
  void press() {
    int reopened = 0;
    for (Client& c : clients_) {
      if (c.fd >= 0) {
        pollfd p{c.fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
      if (c.fd < 0 && (!pressed_ || reopened++ < kReopenedPerPress)) {
        c.fd = connect_from(c.source, port_, /*non_blocking=*/true, 4096);
      }
      if (c.fd >= 0) ::send(c.fd, requests_.data(), requests_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    pressed_ = true;
  }

 private:
  struct Client {
    int fd;
    std::string source;
  };
  static constexpr int kReopenedPerPress = 16;
  const int port_;
  bool pressed_ = false;
  std::string requests_;
  std::vector<Client> clients_;
};

// The daemon trading one pair on a quiet market, the operator logged in.
class WebCrowdTest : public ::testing::Test {
 protected:
  WebCrowdTest()
      : scenario_(R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","BNB":"2","USDT":"1000"}})"),
        sandbox_(scenario_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.write_config(daemon_.sandbox_settings(sandbox_)));
    ASSERT_TRUE(daemon_.write_exchange_cfg(
        R"([{"disabled":false,"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,"sellvalue":0,)"
        R"("profit":1,"noise":0.5,"amountbuy":50,"amountsell":100}])"));
    ASSERT_TRUE(daemon_.start()) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready"));
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return sandbox_.get("/sandbox/streams").body.find("depth5") != std::string::npos; }));
    HttpResult login = daemon_.log_in();
    ASSERT_EQ(login.status, 303) << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
  }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
  std::string cookie_;  // "psin=<token>"
};

// A chunked body whose chunk line or trailer never ends, or an endless header, sent
// on eight connections at once: each is refused at 16 KiB, and what the client still
// sends is read and dropped, so the daemon holds no more than a buffer per connection.
// A daemon of its own for each, since memory freed after one would hide the next.
struct EndlessPart {
  const char* name;
  std::string start;
  char endless;
  const char* status;
};

const std::string kChunked = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

class EndlessPartTest : public WebCrowdTest, public ::testing::WithParamInterface<EndlessPart> {};

TEST_P(EndlessPartTest, IsRefusedWithoutGrowingTheDaemonsMemory) {
  const EndlessPart& c = GetParam();
  constexpr int kConnections = 8;
  // Per connection: less than the daemon reads and drops after a refusal, so that the
  // client still sees the refusal.
  constexpr std::size_t kSent_bytes = 3 << 20;
  constexpr int64_t kGrowthAllowed_bytes = 2'000'000;
  const int64_t before = resident_bytes(daemon_.pid());
  ASSERT_GT(before, 0);
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(connect_from("127.0.0.1", daemon_.web_port(), /*non_blocking=*/false));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), c.start));
  }
  const std::string block(64 * 1024, c.endless);
  for (int fd : fds) {
    for (std::size_t sent = 0; sent < kSent_bytes; sent += block.size()) ASSERT_TRUE(send_all(fd, block));
  }
  // Everything is sent and every connection still open; the socket buffers may still
  // hold some of it, so the daemon gets a moment to read the rest.
  int64_t most = 0;
  for (int i = 0; i < 15; ++i) {
    most = std::max(most, resident_bytes(daemon_.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(most - before, kGrowthAllowed_bytes)
      << (most - before) / 1024 << " KiB more after " << kConnections << " x " << kSent_bytes / 1024 << " KiB";
  for (int fd : fds) {
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(reply_status(fd), c.status);
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WebCrowd, EndlessPartTest,
    ::testing::Values(EndlessPart{"ChunkExtension", kChunked + "1;a=", 'a', "431"},
                      EndlessPart{"ChunkSize", kChunked + "1", '0', "431"},
                      EndlessPart{"Trailer", kChunked + "1\r\nx\r\n0\r\nX-Trailer: ", 'a', "431"},
                      EndlessPart{"Header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", 'a', "431"},
                      EndlessPart{"ChunkOverTheBodyLimit", kChunked + "200000\r\n", 'a', "413"}),
    [](const ::testing::TestParamInfo<EndlessPart>& info) { return std::string(info.param.name); });

// 512 connections that pipeline requests and never read, from 4 addresses (each held
// to its cap, so the table never fills) and from 16 (which fill it: stuck replies are
// closed to make room): the operator's getval is answered within 2 s throughout.
TEST_F(WebCrowdTest, HostileConnectionsThatNeverReadDoNotKeepTheOperatorOut) {
  struct Case {
    int sources;
    int connections;
  };
  constexpr int kGetvals = 10;
  constexpr auto kAnswerWithin = std::chrono::seconds(2);
  constexpr int kCapPerAddress = 32;
  for (const Case& c : {Case{4, 512}, Case{16, 512}}) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections from " + std::to_string(c.sources) + " addresses");
    const int sockets_before = daemon_.open_sockets();
    DeafCrowd crowd(daemon_.web_port(), c.sources, c.connections);
    crowd.press();
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
      while (pressing) {
        crowd.press();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    int most_sockets = 0;
    Clock::duration longest{};
    for (int i = 0; i < kGetvals; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto t0 = Clock::now();
      HttpResult r = daemon_.request("GET", "/values?c=getval", "", {{"Cookie", cookie_}});
      const auto waited = Clock::now() - t0;
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("\"CURR\":\"BTCUSDT\""), std::string::npos) << r.body.substr(0, 200);
      longest = std::max(longest, waited);
      most_sockets = std::max(most_sockets, daemon_.open_sockets());
    }
    pressing = false;
    presser.join();
    EXPECT_LT(longest, kAnswerWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                      << " ms";
    if (c.sources * kCapPerAddress < c.connections) {
      EXPECT_LE(most_sockets, sockets_before + std::min(c.sources * kCapPerAddress, 256) + 8)
          << "no address holds more than its cap, and the table its total";
    }
  }
}

}  // namespace
