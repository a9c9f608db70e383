// The trading path end to end, as the daemon runs it: the sandbox exchange streams
// depth for 20 pairs over loopback, the real exchange client decodes every frame,
// and the trading step runs for each event under the state lock. Its CPU time per
// event is set against Boost.JSON's parse of the same message texts, the floor any
// decoding pays. Then the daemon itself streams the same 20 pairs, over TLS as it
// does from the box, for its resident memory without the benchmark's own libraries.
//
// The event rate is the sandbox's (20 pairs, one message each per 10 ms tick, its
// shortest), so the CPU time per event is the figure that matters; the rate only
// shows that every message got through.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log.h"
#include "child_process.h"
#include "engine/pair_list.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/client.h"
#include "exchange/depth_message.h"
#include "loopback_client.h"
#include "temp_dir.h"
#include "trading_state_for_tests.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPairs = 20;
constexpr int kTick_ms = 10;  // the sandbox's shortest tick
constexpr auto kWarmUp = 1s;  // connection, first balances and server time, caches
constexpr auto kWindow = 5s;
constexpr std::size_t kRecordedMessages = 2000;
constexpr int kParsePasses = 50;
constexpr auto kDaemonStreaming = 5s;
constexpr int kAccountCalls = 50;
constexpr auto kStartTimeout = 10s;
constexpr const char* kApiKey = "sandbox-key";
constexpr const char* kApiSecret = "sandbox-secret";

std::string base_asset(int i) { return "S" + std::to_string(i + 1); }


// 20 walking symbols with prices from cents to tens of thousands, so the messages
// carry texts of every length; balances for every asset the trading step looks at.
std::string scenario_json() {
  std::string symbols, balances;
  for (int i = 0; i < kPairs; ++i) {
    const double price = 0.37 * (i + 1) * (i + 1) * (i + 1) + 0.5;
    const std::string base = base_asset(i);
    if (i > 0) symbols += ',';
    symbols += R"({"symbol":")" + base + R"(USDT","base":")" + base + R"(","quote":"USDT","price":")" +
               quolva::format("%.2f", price) + R"(","minQty":"0.001","minNotional":"5"})";
    balances += '"' + base + R"(":"100",)";
  }
  balances += R"("USDT":"10000","BNB":"1")";
  return quolva::format(R"({"api_key":"%s","api_secret":"%s","tick_ms":%d,"symbols":[%s],"balances":{%s}})",
                              kApiKey, kApiSecret, kTick_ms, symbols.c_str(), balances.c_str());
}

// The pair list: every pair paused and asking 50% profit, so no order disturbs the
// figure, yet each event still runs the side decision (half the pairs on each side).
std::vector<quolva::PairConfig> pair_rows() {
  std::vector<quolva::PairConfig> rows;
  for (int i = 0; i < kPairs; ++i) {
    quolva::PairConfig row;
    row.paused = true;
    row.base_asset = base_asset(i);
    row.quote_asset = "USDT";
    row.side = i % 2 == 0 ? "buy" : "sell";
    row.min_profit_pct = 50;
    row.noise_pct = 0.1f;
    row.buy_share_pct = 10;
    row.sell_share_pct = 10;
    rows.push_back(row);
  }
  return rows;
}

// The sandbox exchange on free loopback ports, over TLS (https, wss) with `tls`.
struct Sandbox {
  bench::ChildProcess process;
  int rest_port = 0;
  int stream_port = 0;
  std::string ca_file;  // the certificate its TLS server's chain ends in; empty without TLS

  bool start(const fs::path& dir, std::string& error, bool tls = false) {
    fs::create_directories(dir);
    const fs::path scenario = dir / "scenario.json";
    if (!bench::write_file(scenario, scenario_json())) {
      error = "cannot write " + scenario.string();
      return false;
    }
    std::vector<std::string> argv = {QUOLVA_SANDBOX_BIN, "--rest-port",        "0", "--stream-port",
                                     "0",                "--scenario", scenario.string()};
    if (tls) argv.push_back("--tls");
    if (!process.start(argv, "", (dir / "sandbox.log").string(), /*pipe_stdout=*/true, error)) return false;
    std::string line;
    char ca[4096] = "";
    const int wanted = tls ? 3 : 2;
    if (!process.read_line(line, kStartTimeout) ||
        std::sscanf(line.c_str(), "rest=%d stream=%d ca=%4095s", &rest_port, &stream_port, ca) != wanted) {
      error = "the sandbox did not start (first line: \"" + line + "\")";
      return false;
    }
    ca_file = ca;
    return true;
  }

  // Open stream connections as the sandbox counts them, or -1.
  int64_t connections() const {
    boost::system::error_code ec;
    const std::string reply = ca_file.empty() ? bench::http_get(rest_port, "/sandbox/streams")
                                              : bench::https_request(rest_port, ca_file, "/sandbox/streams");
    const boost::json::value v = boost::json::parse(reply, ec);
    if (ec || !v.is_object() || !v.as_object().contains("connections")) return -1;
    const boost::json::value& n = v.as_object().at("connections");
    return n.is_int64() ? n.get_int64() : -1;
  }

  bool wait_for_connections(bool want_some) const {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const int64_t n = connections();
      if (want_some ? n > 0 : n == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

std::string stream_target() {
  quolva::exchange::Subscriptions subscriptions;
  for (int i = 0; i < kPairs; ++i) subscriptions[base_asset(i) + "USDT"] = "5";
  return quolva::exchange::combined_stream_path(subscriptions);
}

struct PathFigures {
  double events_per_s = 0;
  double cpu_us_per_event = 0;
  long rss_kb = -1;
  double account_call_us = 0;  // CPU time of one balance request (REST account)
};

// The daemon's start-up for the in-process run: logs, client, pairs, rules and
// balances, then its stream handler; measures after the warm-up.
bool measure_trading_path(const Sandbox& sandbox, const fs::path& dir, PathFigures& figures,
                          std::string& error) {
  quolva::Log log;
  if (!bench::open_run_logs(dir, log, error)) return false;

  quolva::exchange::ClientConfig config;
  config.api_key = kApiKey;
  config.api_secret = kApiSecret;
  config.api_url = "http://127.0.0.1:" + std::to_string(sandbox.rest_port);
  config.stream_url = "ws://127.0.0.1:" + std::to_string(sandbox.stream_port);
  const std::unique_ptr<quolva::exchange::Client> client = quolva::exchange::make_client(config);
  auto info = client->exchange_info();
  if (!info.ok()) {
    error = "exchange information: " + info.error().text;
    return false;
  }

  quolva::TradingState state(log, (dir / "config/exchange.cfg").string(), "");
  quolva::OrderJournal journal((dir / "config/orders.journal").string());
  quolva::Ledger ledger((dir / "ledger").string(), false);
  quolva::Trader trader(state, *client, (dir / ".prgrunok").string(), journal, ledger);
  quolva::exchange::Subscriptions subscriptions;
  {
    quolva::MutexLock lock(state.mutex());
    inside(state).exchange_info = std::make_shared<const quolva::exchange::ExchangeInfo>(std::move(info).value());
    subscriptions = trader.begin_pass(pair_rows());
    const quolva::TradingStateForTests::Members members = inside(state);
    if (members.failed_balance_requests.count() != 0 || members.pairs.empty() || members.pairs[0].base_free.empty()) {
      error = "balances could not be read from the sandbox";
      return false;
    }
  }

  std::atomic<int64_t> events{0};
  std::atomic<bool> failed{false};
  auto on_event = [&](const quolva::exchange::DepthEvent& event) {
    quolva::MutexLock lock(state.mutex());
    inside(state).failed_stream_opens.reset();
    inside(state).stream_error_reports.reset();
    trader.on_depth_event(event);
    events.fetch_add(1, std::memory_order_relaxed);
  };
  auto on_error = [&failed](const quolva::Error&) { failed = true; };
  auto opened = client->open_depth_stream(subscriptions, on_event, on_error);
  if (!opened.ok()) {
    error = "depth stream: " + opened.error().text;
    return false;
  }
  std::shared_ptr<quolva::exchange::DepthStream> stream = opened.value();

  std::this_thread::sleep_for(kWarmUp);
  const int64_t events_before = events.load();
  const double cpu_before = bench::own_cpu_s();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const int64_t events_after = events.load();
  const double cpu_after = bench::own_cpu_s();
  const auto wall_after = std::chrono::steady_clock::now();
  figures.rss_kb = bench::status_kb(0, "VmRSS");
  stream.reset();  // closes the connection and joins its thread

  // The balance refresh every 60 events is the heaviest periodic action; its own
  // cost tells how much of the figure above it is.
  const double account_before = bench::own_cpu_s();
  for (int n = 0; n < kAccountCalls; ++n) {
    if (!client->account().ok()) {
      error = "account request failed";
      break;
    }
  }
  figures.account_call_us = (bench::own_cpu_s() - account_before) * 1e6 / kAccountCalls;

  quolva::MutexLock lock(state.mutex());
  const int64_t handled = events_after - events_before;
  bool every_pair_decided = true;
  for (const auto& v : inside(state).pairs) every_pair_decided = every_pair_decided && v.activity_count > 0;
  if (!error.empty()) return false;
  if (failed) {
    error = "the depth stream failed during the run";
    return false;
  }
  if (handled <= 0 || !every_pair_decided) {
    error = "events did not reach the side decision of every pair";
    return false;
  }
  const double wall_s = std::chrono::duration<double>(wall_after - wall_before).count();
  figures.events_per_s = static_cast<double>(handled) / wall_s;
  figures.cpu_us_per_event = (cpu_after - cpu_before) * 1e6 / static_cast<double>(handled);
  return true;
}

// CPU time of boost::json::parse per message over the recorded texts.
double json_parse_us_per_message(const std::vector<std::string>& messages) {
  const double before = bench::own_cpu_s();
  for (int pass = 0; pass < kParsePasses; ++pass) {
    for (const std::string& text : messages) {
      boost::system::error_code ec;
      boost::json::value value = boost::json::parse(text, ec);
      benchmark::DoNotOptimize(value);
    }
  }
  const double after = bench::own_cpu_s();
  return (after - before) * 1e6 / static_cast<double>(messages.size() * kParsePasses);
}

// The daemon's binary: $QUOLVA_BIN, else ../quolva beside this program's directory.
std::string daemon_binary() {
  if (const char* given = std::getenv("QUOLVA_BIN"); given != nullptr && *given != '\0') return given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "quolva").string();
}

struct DaemonFigures {
  long rss_kb = -1;
  long rss_anon_kb = -1;  // heap, stacks and other private memory
  long rss_file_kb = -1;  // mapped files: the program and its shared libraries
  long pss_kb = -1;            // proportional set size: shared pages divided among their users
  long private_dirty_kb = -1;  // pages only this process has written
  bench::Mapping anonymous, stack, libraries, other;  // the totals split by kind
  int library_count = -1;                             // shared library files mapped
  bool maps_libarchive = false;
  double cpu_s_per_s = -1;  // CPU seconds per second of streaming
};

// Writes the file's pages still waiting in the page cache (a freshly linked binary's
// are) to disk: until then the kernel counts them as the private dirty memory of every
// process that maps the file, which an installed daemon's binary never is.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Starts the daemon with the same 20 pairs, as it is deployed: over TLS to the
// exchange (the sandbox's CA as its extra root), its binary's file on disk, and
// without the variables that point OpenSSL at another trust store (a service's
// environment has none). Reads its resident memory after kDaemonStreaming of
// streaming.
bool measure_daemon(const Sandbox& sandbox, const fs::path& dir, DaemonFigures& figures,
                    std::string& error) {
  const std::string binary = daemon_binary();
  if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) {
    error = "daemon binary not found (" + binary + "); set QUOLVA_BIN";
    return false;
  }
  if (!sync_file(binary)) {
    error = "cannot sync " + binary + " to disk";
    return false;
  }
  // The daemon inherits this process's environment; the benchmarks' own TLS clients
  // name their CA file and do not read these.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  const int http_port = bench::free_loopback_port();
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "logs");
  const std::string settings = quolva::format(
      R"({"api_key":"%s","api_secret":"%s","web_password":"bench-console-password","is_https":false,"http_port":%d,)"
      R"("api_url":"https://127.0.0.1:%d","stream_url":"wss://127.0.0.1:%d","tls_ca_file":"%s"})",
      kApiKey, kApiSecret, http_port, sandbox.rest_port, sandbox.stream_port, sandbox.ca_file.c_str());
  auto pairs = quolva::pair_list_text(pair_rows());
  if (!pairs.ok() || !bench::write_file(dir / "config/config.cfg", settings) ||
      !bench::write_file(dir / "config/exchange.cfg", pairs.value())) {
    error = "cannot write the daemon's configuration";
    return false;
  }
  fs::permissions(dir / "config/config.cfg", fs::perms::owner_read | fs::perms::owner_write);

  // Our own connections must be gone, so the next one counted is the daemon's.
  if (!sandbox.wait_for_connections(false)) {
    error = "the sandbox still counts an earlier stream connection";
    return false;
  }
  bench::ChildProcess daemon;
  const fs::path output = dir / "output.txt";
  if (!daemon.start({binary}, dir.string(), output.string(), /*pipe_stdout=*/false, error)) return false;
  if (!sandbox.wait_for_connections(true) || !daemon.running()) {
    error = "the daemon did not open its depth stream; see " + output.string();
    return false;
  }
  const double cpu_before = bench::process_cpu_s(daemon.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kDaemonStreaming);
  figures.rss_kb = bench::status_kb(daemon.pid(), "VmRSS");
  figures.rss_anon_kb = bench::status_kb(daemon.pid(), "RssAnon");
  figures.rss_file_kb = bench::status_kb(daemon.pid(), "RssFile");
  const bench::MemoryMap map = bench::read_memory_map(daemon.pid(), 10);
  figures.pss_kb = map.pss_kb;
  figures.private_dirty_kb = map.private_dirty_kb;
  figures.anonymous = map.anonymous;
  figures.stack = map.stack;
  figures.libraries = map.libraries;
  figures.other = map.other;
  figures.library_count = static_cast<int>(map.library_paths.size());
  for (const std::string& path : map.library_paths) {
    if (path.find("libarchive") != std::string::npos) figures.maps_libarchive = true;
  }
  // What each mapping adds, so that the next change can see what it brought.
  std::fprintf(stderr, "Daemon mappings with 20 pairs, the largest ten by PSS (kB: PSS, resident, private dirty):\n");
  for (const bench::Mapping& mapping : map.largest) {
    std::fprintf(stderr, "  %7ld %7ld %7ld  %s\n", mapping.pss_kb, mapping.rss_kb, mapping.private_dirty_kb,
                 mapping.name.c_str());
  }
  const double cpu_after = bench::process_cpu_s(daemon.pid());
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  if (!daemon.running() || figures.rss_kb < 0) {
    error = "the daemon ended while streaming";
    return false;
  }
  if (cpu_before >= 0 && cpu_after >= 0) figures.cpu_s_per_s = (cpu_after - cpu_before) / wall_s;
  daemon.stop();
  return true;
}

void BM_TradingPath(benchmark::State& state) {
  for (auto _ : state) {
    bench::TempDir temp;
    std::string error;
    Sandbox sandbox;
    if (temp.path().empty()) {
      state.SkipWithError("cannot create a temporary directory");
      break;
    }
    if (!sandbox.start(temp.path(), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const std::vector<std::string> messages =
        bench::record_messages(sandbox.stream_port, stream_target(), kRecordedMessages, kStartTimeout);
    if (messages.size() < kRecordedMessages) {
      state.SkipWithError("the sandbox's stream did not deliver enough messages to record");
      break;
    }
    PathFigures path;
    if (!measure_trading_path(sandbox, temp.path() / "in-process", path, error)) {
      state.SkipWithError(("trading path: " + error).c_str());
      break;
    }
    const double parse_us = json_parse_us_per_message(messages);
    DaemonFigures daemon;
    std::string daemon_error;
    Sandbox tls_sandbox;
    const bool daemon_ok = tls_sandbox.start(temp.path() / "tls", daemon_error, /*tls=*/true) &&
                           measure_daemon(tls_sandbox, temp.path() / "daemon", daemon, daemon_error);
    if (!daemon_ok) std::fprintf(stderr, "trading bench: daemon: %s\n", daemon_error.c_str());

    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    state.counters["events_per_s"] = path.events_per_s;
    state.counters["cpu_us_per_event"] = path.cpu_us_per_event;
    state.counters["json_parse_us_per_event"] = parse_us;
    state.counters["bench_rss_kb"] = static_cast<double>(path.rss_kb);
    state.counters["account_call_us"] = path.account_call_us;
    state.counters["daemon_rss_kb"] = static_cast<double>(daemon.rss_kb);
    state.counters["daemon_rss_anon_kb"] = static_cast<double>(daemon.rss_anon_kb);
    state.counters["daemon_rss_file_kb"] = static_cast<double>(daemon.rss_file_kb);
    state.counters["daemon_pss_kb"] = static_cast<double>(daemon.pss_kb);
    state.counters["daemon_private_dirty_kb"] = static_cast<double>(daemon.private_dirty_kb);
    state.counters["daemon_anon_pss_kb"] = static_cast<double>(daemon.anonymous.pss_kb);
    state.counters["daemon_anon_private_dirty_kb"] = static_cast<double>(daemon.anonymous.private_dirty_kb);
    state.counters["daemon_stack_private_dirty_kb"] = static_cast<double>(daemon.stack.private_dirty_kb);
    state.counters["daemon_libraries_pss_kb"] = static_cast<double>(daemon.libraries.pss_kb);
    state.counters["daemon_libraries_private_dirty_kb"] = static_cast<double>(daemon.libraries.private_dirty_kb);
    state.counters["daemon_program_pss_kb"] = static_cast<double>(daemon.other.pss_kb);
    state.counters["daemon_program_private_dirty_kb"] = static_cast<double>(daemon.other.private_dirty_kb);
    state.counters["daemon_libraries_mapped"] = static_cast<double>(daemon.library_count);
    state.counters["daemon_maps_libarchive"] = daemon.maps_libarchive ? 1 : 0;
    state.counters["daemon_cpu_us_per_event"] =
        daemon.cpu_s_per_s >= 0 ? daemon.cpu_s_per_s * 1e6 / path.events_per_s : -1;
  }
}

// One run: it streams for seconds, and a repetition would only repeat the sandbox.
BENCHMARK(BM_TradingPath)
    ->Name("BM_TradingPath")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
