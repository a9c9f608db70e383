// The web service under load while the daemon trades: the real daemon streams 20
// pairs from the sandbox (a book every 10 ms each), and 8 keep-alive connections send
// a logged-in "getval" at 500 requests per second in all, then an empty 200 (a page
// name the server does not serve) at the same pace, from the same server in the same
// run. Reports p50 and p99 latency of each and the ratio of their medians; then the
// daemon's thread count and resident memory before and with 200 idle console
// connections open.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "child_process.h"
#include "loopback_client.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 20;
constexpr int kConnections = 8;
constexpr double kRequestsPerSecond = 500;
constexpr auto kPhase = 5s;
constexpr auto kStartTimeout = 15s;
constexpr int kIdleConnections = 200;
constexpr const char* kWebPassword = "bench-console-password";

// Connects `stream` to the daemon's console on this machine.
beast::error_code connect_loopback(beast::tcp_stream& stream, int port) {
  beast::error_code ec;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port)),
                 ec);
  return ec;
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string daemon_binary() {
  if (const char* given = std::getenv("QUOLVA_BIN"); given != nullptr && *given != '\0') return given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "quolva").string();
}

// 20 walking symbols and the pair list trading them, every pair paused so that no
// order disturbs the figure while each event still runs the trading step.
void write_world(std::string& scenario, std::string& pairs) {
  std::string symbols, balances;
  pairs = "[";
  for (int i = 0; i < kPairs; ++i) {
    const std::string base = "S" + std::to_string(i + 1);
    if (i > 0) {
      symbols += ',';
      pairs += ',';
    }
    symbols += quolva::format(R"({"symbol":"%sUSDT","base":"%s","quote":"USDT","price":"%.2f","minQty":"0.001",)"
                              R"("minNotional":"5"})",
                              base.c_str(), base.c_str(), 0.37 * (i + 1) * (i + 1) * (i + 1) + 0.5);
    balances += '"' + base + R"(":"100",)";
    pairs += quolva::format(R"({"disabled":true,"cur0":"%s","cur1":"USDT","progress":"%s","buyvalue":0,)"
                            R"("sellvalue":0,"profit":50,"noise":0.1,"amountbuy":10,"amountsell":10})",
                            base.c_str(), i % 2 == 0 ? "buy" : "sell");
  }
  pairs += "]";
  scenario = quolva::format(R"({"tick_ms":10,"symbols":[%s],"balances":{%s"USDT":"10000","BNB":"1"}})",
                            symbols.c_str(), balances.c_str());
}

// Sends `target` over kConnections keep-alive connections at kRequestsPerSecond in
// all for kPhase; returns every latency in microseconds (empty on a failure).
std::vector<double> load(int port, const std::string& target, const std::string& cookie, std::string& error) {
  std::vector<double> all;
  std::mutex all_mutex;
  const auto interval = std::chrono::duration<double>(kConnections / kRequestsPerSecond);
  const auto start = Clock::now() + 100ms;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      boost::asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      beast::error_code ec = connect_loopback(stream, port);
      std::vector<double> mine;
      beast::flat_buffer buffer;
      // The connections are staggered over one interval.
      auto next = start + std::chrono::duration_cast<Clock::duration>(interval * c / kConnections);
      while (!ec && next < start + kPhase) {
        std::this_thread::sleep_until(next);
        next += std::chrono::duration_cast<Clock::duration>(interval);
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::cookie, cookie);
        const auto t0 = Clock::now();
        http::write(stream, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(stream, buffer, res, ec);
        if (!ec && res.result() != http::status::ok) ec = http::error::bad_status;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(all_mutex);
      if (ec) error = "request " + target + ": " + ec.message();
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  if (!error.empty()) all.clear();
  return all;
}

// Logs in with the form; returns "psin=<token>", or an empty text on a failure.
std::string log_in(int port) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec = connect_loopback(stream, port);
  http::request<http::string_body> req(http::verb::post, "/", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = std::string("psin=") + kWebPassword;
  req.prepare_payload();
  if (!ec) http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buffer, res, ec);
  const std::string cookie(res[http::field::set_cookie]);
  return ec ? std::string() : cookie.substr(0, cookie.find(';'));
}

// Opens kIdleConnections connections that send nothing, from 8 addresses so that each
// stays within the daemon's cap per address; the daemon's thread count and resident
// memory are read before and after.
void measure_idle_connections(benchmark::State& state, pid_t daemon, int port) {
  state.counters["threads_idle_none"] = static_cast<double>(bench::status_kb(daemon, "Threads"));
  state.counters["rss_idle_none_kb"] = static_cast<double>(bench::status_kb(daemon, "VmRSS"));
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.emplace_back(ioc);
    beast::error_code ec;
    idle.back().open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) idle.back().bind({boost::asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0}, ec);
    if (!ec) {
      idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    }
  }
  std::this_thread::sleep_for(500ms);  // accepted by now
  state.counters["threads_idle_200"] = static_cast<double>(bench::status_kb(daemon, "Threads"));
  state.counters["rss_idle_200_kb"] = static_cast<double>(bench::status_kb(daemon, "VmRSS"));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_WebUnderTrading(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir_pattern = (fs::temp_directory_path() / "quolva-web-bench.XXXXXX").string();
    if (::mkdtemp(dir_pattern.data()) == nullptr) {
      state.SkipWithError("cannot create a temporary directory");
      break;
    }
    const fs::path dir = dir_pattern;
    std::string scenario, pairs, error;
    write_world(scenario, pairs);
    fs::create_directories(dir / "daemon/config");
    fs::create_directories(dir / "daemon/logs");
    write_file(dir / "scenario.json", scenario);

    bench::ChildProcess sandbox;
    std::string line;
    int rest_port = 0, stream_port = 0;
    if (!sandbox.start({QUOLVA_SANDBOX_BIN, "--rest-port", "0", "--stream-port", "0", "--scenario",
                        (dir / "scenario.json").string()},
                       "", (dir / "sandbox.log").string(), true, error) ||
        !sandbox.read_line(line, kStartTimeout) ||
        std::sscanf(line.c_str(), "rest=%d stream=%d", &rest_port, &stream_port) != 2) {
      state.SkipWithError(("sandbox: " + error + line).c_str());
      break;
    }
    const int web_port = bench::free_loopback_port();
    write_file(dir / "daemon/config/config.cfg",
               quolva::format(R"({"api_key":"sandbox-key","api_secret":"sandbox-secret","web_password":"%s",)"
                              R"("is_https":false,"http_port":%d,"api_url":"http://127.0.0.1:%d",)"
                              R"("stream_url":"ws://127.0.0.1:%d"})",
                              kWebPassword, web_port, rest_port, stream_port));
    write_file(dir / "daemon/config/exchange.cfg", pairs);
    bench::ChildProcess daemon;
    if (!daemon.start({daemon_binary()}, (dir / "daemon").string(), (dir / "daemon.log").string(), false, error)) {
      state.SkipWithError(("daemon: " + error).c_str());
      break;
    }
    // Trading runs once the sandbox counts the daemon's stream.
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline &&
           bench::http_get(rest_port, "/sandbox/streams").find("\"connections\":1") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
    if (Clock::now() >= deadline) {
      daemon.stop();
      state.SkipWithError(("the daemon did not open its depth stream; see " + (dir / "daemon.log").string()).c_str());
      break;
    }
    std::this_thread::sleep_for(1s);  // first balances and events
    const std::string cookie = log_in(web_port);

    const auto getval = load(web_port, "/values?c=getval&p=3", cookie, error);
    const auto empty = load(web_port, "/not-a-page", cookie, error);
    measure_idle_connections(state, daemon.pid(), web_port);
    daemon.stop();
    sandbox.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (getval.empty() || empty.empty()) {
      state.SkipWithError(("load: " + error).c_str());
      break;
    }
    state.SetIterationTime(2 * std::chrono::duration<double>(kPhase).count());
    state.counters["getval_p50_us"] = percentile(getval, 0.5);
    state.counters["getval_p99_us"] = percentile(getval, 0.99);
    state.counters["empty_p50_us"] = percentile(empty, 0.5);
    state.counters["empty_p99_us"] = percentile(empty, 0.99);
    state.counters["requests"] = static_cast<double>(getval.size() + empty.size());
  }
}

BENCHMARK(BM_WebUnderTrading)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
