// The warm order path over TLS on loopback, as the daemon runs it against the
// exchange: a depth event reaches the trading step, the side decision orders, and
// the real exchange client sends the signed market order over https://localhost to
// the sandbox. The time from the start of that event's handling to the order's
// arrival at the sandbox (the sandbox stamps it on the same monotonic clock) is
// taken for every order, and the sandbox's TLS record tells how many handshakes the
// orders and the fill checks and balance refreshes between them cost.
//
// Each order goes out under the client order id the order journal armed (and synced)
// for its pair after the previous outcome, and its own journal line follows the
// request, so no sync of the storage should be left on the path. The run is made
// twice, with the journal on the working disk, as the daemon runs, and with it in
// memory (/dev/shm): the two figures should match, and a gap shows a sync creeping
// back in between a decision and its request.
//
// The events are made here rather than streamed: each order needs a rise and a
// fall back into the band, and a stream's pace would only lengthen the run. As in the
// daemon, the trading state is recorded (recorder.h): each event as its step begins,
// and the order's reply through the recording client, so the recording's share of
// the path is in the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log.h"
#include "child_process.h"
#include "engine/order_journal.h"
#include "engine/pair_list.h"
#include "engine/recorder.h"
#include "engine/recording_client.h"
#include "engine/trader.h"
#include "engine/trading_recording.h"
#include "engine/trading_state.h"
#include "exchange/client.h"
#include "loopback_client.h"
#include "temp_dir.h"
#include "trading_state_for_tests.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kWarmUpOrders = 4;
constexpr int kMeasuredOrders = 200;
constexpr auto kStartTimeout = 10s;
constexpr const char* kApiKey = "sandbox-key";
constexpr const char* kApiSecret = "sandbox-secret";

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TlsSandbox {
  bench::ChildProcess process;
  int rest_port = 0;
  int stream_port = 0;
  std::string ca_file;

  bool start(const fs::path& dir, std::string& error) {
    // A still market (no walk), balances for hundreds of orders either way.
    const fs::path scenario = dir / "scenario.json";
    if (!bench::write_file(scenario, R"({"api_key":"sandbox-key","api_secret":"sandbox-secret",)"
                                     R"("tick_ms":3600000,"balances":{"BTC":"1000","USDT":"100000000"}})")) {
      error = "cannot write " + scenario.string();
      return false;
    }
    if (!process.start({QUOLVA_SANDBOX_BIN, "--rest-port", "0", "--stream-port", "0", "--scenario",
                        scenario.string(), "--tls"},
                       "", (dir / "sandbox.log").string(), /*pipe_stdout=*/true, error)) {
      return false;
    }
    std::string line;
    char ca[4096] = "";
    if (!process.read_line(line, kStartTimeout) ||
        std::sscanf(line.c_str(), "rest=%d stream=%d ca=%4095s", &rest_port, &stream_port, ca) != 3) {
      error = "the sandbox did not start over TLS (first line: \"" + line + "\")";
      return false;
    }
    ca_file = ca;
    return true;
  }

  json::value get(const std::string& target) const {
    boost::system::error_code ec;
    json::value v = json::parse(bench::https_request(rest_port, ca_file, target), ec);
    return ec ? json::value() : v;
  }

  // Full and resumed handshakes so far; -1 when the record cannot be read.
  std::pair<int64_t, int64_t> handshakes() const {
    const json::value v = get("/sandbox/tls");
    if (!v.is_object()) return {-1, -1};
    return {v.at("handshakes").to_number<int64_t>(), v.at("resumed").to_number<int64_t>()};
  }
};

struct OrderFigures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double full_handshakes_per_order = 0;
  double resumed_per_order = 0;
};

quolva::exchange::DepthEvent book(float price) {
  const std::string text = quolva::format("%.2f", price);
  return {"BTCUSDT", 0, {{text, "1"}}, {{text, "1"}}};
}

// Runs the trading step over events that make `orders` orders, and returns the time
// at which each order's triggering event began to be handled.
bool run_orders(quolva::TradingState& state, quolva::Trader& trader, int orders,
                std::vector<int64_t>& trigger_us, std::string& error) {
  quolva::MutexLock lock(state.mutex());
  for (int n = 0; n < orders; ++n) {
    const quolva::PairState& pair = inside(state).pairs[0];
    const bool sell = pair.side == quolva::Side::kSell;
    const float reference = sell ? pair.last_buy_price : pair.last_sell_price;
    // Sell: three events 10% up move the peak there, three 8% up fall back past the
    // 0.5% band while the 8% profit still beats the least profit: the third orders.
    // Buy: the mirror image, after one event that sets the first trough.
    std::vector<float> prices;
    if (!sell) prices.push_back(reference * 0.95f);
    for (int k = 0; k < 3; ++k) prices.push_back(reference * (sell ? 1.10f : 0.90f));
    for (int k = 0; k < 3; ++k) prices.push_back(reference * (sell ? 1.08f : 0.92f));
    int64_t started_us = 0;
    for (float price : prices) {
      started_us = monotonic_us();
      const quolva::exchange::DepthEvent event = book(price);
      quolva::record_depth_event(state, event);
      trader.on_depth_event(event);
    }
    if (!inside(state).pairs[0].order.awaited()) {
      error = "the side decision did not order on its event " + std::to_string(n);
      return false;
    }
    trigger_us.push_back(started_us);
    // The next event finds the order filled: the side flips and the balances are read.
    const quolva::exchange::DepthEvent next = book(prices.back());
    quolva::record_depth_event(state, next);
    trader.on_depth_event(next);
    if (inside(state).pairs[0].order.awaited() || (inside(state).pairs[0].side == quolva::Side::kSell) == sell) {
      error = "the order's fill was not taken up after order " + std::to_string(n);
      return false;
    }
  }
  return true;
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

bool measure_order_path(const fs::path& dir, const fs::path& journal_dir, OrderFigures& figures,
                        std::string& error) {
  fs::create_directories(dir);
  TlsSandbox sandbox;
  if (!sandbox.start(dir, error)) return false;
  quolva::Log log;
  if (!bench::open_run_logs(dir, log, error)) return false;

  quolva::exchange::ClientConfig config;
  config.api_key = kApiKey;
  config.api_secret = kApiSecret;
  config.api_url = "https://localhost:" + std::to_string(sandbox.rest_port);
  config.stream_url = "wss://localhost:" + std::to_string(sandbox.stream_port);
  config.ca_file = sandbox.ca_file;
  const std::unique_ptr<quolva::exchange::Client> client = quolva::exchange::make_client(config);
  auto info = client->exchange_info();
  if (!info.ok()) {
    error = "exchange information: " + info.error().text;
    return false;
  }

  quolva::PairConfig row;
  row.base_asset = "BTC";
  row.quote_asset = "USDT";
  row.side = "sell";
  row.last_buy_price = 43000;
  row.min_profit_pct = 1;
  row.noise_pct = 0.5f;
  row.buy_share_pct = 1;
  row.sell_share_pct = 1;
  quolva::TradingState state(log, (dir / "config/exchange.cfg").string(), "");
  quolva::OrderJournal journal((journal_dir / "orders.journal").string());
  quolva::Ledger ledger((dir / "ledger").string(), false);
  quolva::RecorderSettings recording;
  recording.dir = (dir / "recordings").string();
  fs::create_directories(recording.dir);
  quolva::Recorder recorder(recording);
  quolva::RecordingClient recorded(*client, recorder);
  state.set_recorder(&recorder);
  quolva::Trader trader(state, recorded, (dir / ".prgrunok").string(), journal, ledger);
  {
    quolva::MutexLock lock(state.mutex());
    inside(state).exchange_info = std::make_shared<const quolva::exchange::ExchangeInfo>(std::move(info).value());
    quolva::record_pass(state, {row});
    trader.begin_pass({row});
    trader.settle_journal();  // as every pass starts: arms the pair
    quolva::record_state(state);
  }

  std::vector<int64_t> trigger_us;
  if (!run_orders(state, trader, kWarmUpOrders, trigger_us, error)) return false;
  const auto before = sandbox.handshakes();
  trigger_us.clear();
  if (!run_orders(state, trader, kMeasuredOrders, trigger_us, error)) return false;
  const auto after = sandbox.handshakes();
  if (before.first < 0 || after.first < 0) {
    error = "the sandbox's TLS record cannot be read";
    return false;
  }

  const json::value orders = sandbox.get("/sandbox/orders");
  if (!orders.is_array() || orders.as_array().size() != kWarmUpOrders + kMeasuredOrders) {
    error = "the sandbox did not record every order";
    return false;
  }
  std::vector<double> latencies;
  for (int n = 0; n < kMeasuredOrders; ++n) {
    const json::value& order = orders.as_array()[kWarmUpOrders + n];
    latencies.push_back(static_cast<double>(order.at("received_us").to_number<int64_t>() - trigger_us[n]));
  }
  figures.p50_us = percentile(latencies, 0.50);
  figures.p99_us = percentile(latencies, 0.99);
  figures.max_us = *std::max_element(latencies.begin(), latencies.end());
  // The second reading of the record is itself a connection with a full handshake.
  figures.full_handshakes_per_order = static_cast<double>(after.first - before.first - 1) / kMeasuredOrders;
  figures.resumed_per_order = static_cast<double>(after.second - before.second) / kMeasuredOrders;
  return true;
}

void BM_OrderPathOverTls(benchmark::State& state) {
  for (auto _ : state) {
    bench::TempDir temp;
    bench::TempDir in_memory(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    if (temp.path().empty() || in_memory.path().empty()) {
      state.SkipWithError("cannot create a temporary directory");
      break;
    }
    OrderFigures on_disk, in_ram;
    std::string error;
    if (!measure_order_path(temp.path() / "disk", temp.path() / "disk", on_disk, error) ||
        !measure_order_path(temp.path() / "memory", in_memory.path(), in_ram, error)) {
      state.SkipWithError(("order path: " + error).c_str());
      break;
    }
    state.SetIterationTime(on_disk.p50_us / 1e6);
    state.counters["orders"] = kMeasuredOrders;
    state.counters["order_p50_us"] = on_disk.p50_us;
    state.counters["order_p99_us"] = on_disk.p99_us;
    state.counters["order_max_us"] = on_disk.max_us;
    state.counters["order_memory_journal_p50_us"] = in_ram.p50_us;
    state.counters["order_memory_journal_p99_us"] = in_ram.p99_us;
    state.counters["full_handshakes_per_order"] = on_disk.full_handshakes_per_order;
    state.counters["resumed_per_order"] = on_disk.resumed_per_order;
  }
}

}  // namespace

BENCHMARK(BM_OrderPathOverTls)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
