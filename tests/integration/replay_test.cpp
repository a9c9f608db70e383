// Recording and replaying order books, and paper trading, against the sandbox.
//
// The sandbox's walk ticks once an hour, so the only depth events are the books a
// test sets through /sandbox/depth, each sent after the daemon logged the one before:
// the live daemon and the recorder see the same events in the same order, and every
// order fills at the book that caused it. That makes the replay's orders comparable
// one for one with the live run's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client_support.h"
#include "daemon_process.h"
#include "engine/recorder.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;

using testing_support::kBtcUsdtBuying;
const char* kScenario = R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000","BNB":"2"}})";

struct Book {
  const char* bid;
  const char* ask;
};
// Buy side against the last sell at 43000: a trough at 41280, then a buy at 41800;
// the next book sees it filled. Sell side against 41800: a peak at 43000, then a
// sell at 42650, and the next book sees that filled.
const std::vector<Book> kCycle = {
    {"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"}, {"41599", "41600"},
    {"41699", "41700"}, {"41799", "41800"}, {"41799", "41800"}, {"42000", "42001"}, {"42500", "42501"},
    {"43000", "43001"}, {"42750", "42751"}, {"42700", "42701"}, {"42650", "42651"}, {"42650", "42651"},
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The "Making ..." messages of an order log or a replay's output, without their time.
std::vector<std::string> order_messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("BTCUSDT Making ");
    if (at != std::string::npos) messages.push_back(line.substr(at));
  }
  return messages;
}

class Exchange {
 public:
  Exchange() : scenario_(kScenario), sandbox_(scenario_.path()) {}

  void start_daemon(const std::vector<std::string>& args) {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.write_config(daemon_.sandbox_settings(sandbox_)));
    ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.write_file("pairs-at-start.cfg", kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.start(args)) << daemon_.error();
  }

  bool wait_connections(int n) {
    return wait_until([&] {
      return sandbox_.get("/sandbox/streams").body.find("\"connections\":" + std::to_string(n)) != std::string::npos;
    });
  }

  ::testing::AssertionResult send(const Book& book) {
    const size_t before = events();
    const auto reply = sandbox_.post_json("/sandbox/depth", std::string(R"({"symbol":"BTCUSDT","bids":[[")") +
                                                                book.bid + R"(","1"]],"asks":[[")" + book.ask +
                                                                R"(","1"]]})");
    if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
    if (!wait_until([&] { return events() > before; }))
      return ::testing::AssertionFailure() << "no event logged for ask " << book.ask << "\n" << err();
    return ::testing::AssertionSuccess();
  }

  size_t events() const { return count_of(err(), "\tBTCUSDT\tbest ask: "); }
  std::string err() const { return daemon_.output(DaemonProcess::kStderr); }
  boost::json::array orders() const { return sandbox_.orders(); }

  SandboxProcess& sandbox() { return sandbox_; }
  DaemonProcess& daemon() { return daemon_; }

 private:
  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
};

TEST(Replay, ARecordingReplaysToTheOrdersOfTheLiveRunOverTheSameEvents) {
  Exchange exchange;
  exchange.start_daemon({"-v"});
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(exchange.wait_connections(1));

  DaemonProcess recorder;  // a working directory of its own; it needs no config
  const std::string recording = recorder.dir() + "/recording";
  std::filesystem::create_directory(recording);
  ASSERT_TRUE(recorder.start({"record", "--pairs", exchange.daemon().dir() + "/pairs-at-start.cfg", recording,
                              "--api-url", exchange.sandbox().rest_url(), "--stream-url",
                              exchange.sandbox().stream_url()}))
      << recorder.error();
  ASSERT_TRUE(exchange.wait_connections(2)) << recorder.output(DaemonProcess::kStderr);

  for (const Book& book : kCycle) ASSERT_TRUE(exchange.send(book));
  ASSERT_EQ(exchange.orders().size(), 2u) << exchange.err();
  ASSERT_EQ(recorder.stop(), 0) << recorder.output(DaemonProcess::kStderr);
  EXPECT_TRUE(std::filesystem::exists(recording + "/exchangeinfo.json"));

  std::vector<std::string> replay_args = {"replay", "--pairs", exchange.daemon().dir() + "/pairs-at-start.cfg",
                                          "--balances", "BTC=0.05,USDT=1000,BNB=2", "--fee", "0.1",
                                          "--report", recorder.dir() + "/report.html", "--depth"};
  for (const auto& entry : std::filesystem::directory_iterator(recording))
    if (entry.path().extension() == ".gz") replay_args.push_back(entry.path().string());
  DaemonProcess replay;
  ASSERT_TRUE(replay.start(replay_args)) << replay.error();
  ASSERT_EQ(replay.wait_exit(), 0) << replay.output(DaemonProcess::kStderr);
  const std::string out = replay.output(DaemonProcess::kStdout);

  // The same decisions at the same prices and quantities as the live daemon's order
  // log, and the quantities the sandbox was sent.
  const auto live = order_messages(exchange.daemon().read_file("logs/orders.txt").value_or(""));
  const auto replayed = order_messages(out);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(replayed, live) << out;
  const auto sent = exchange.orders();
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string quantity(sent[i].at("params").at("quantity").as_string());
    EXPECT_NE(replayed.at(i).find(quantity + " BTC"), std::string::npos) << replayed.at(i);
  }
  // The table: one row for the pair, two orders, one of each side.
  // Every event the live daemon handled was recorded.
  EXPECT_NE(out.find("Replaying " + std::to_string(exchange.events()) + " events"), std::string::npos) << out;
  std::istringstream lines(out.substr(out.find("\npair")));
  std::string header, symbol;
  int orders = 0, buys = 0, sells = 0;
  std::getline(lines, header);
  std::getline(lines, header);
  lines >> symbol >> orders >> buys >> sells;
  EXPECT_EQ(symbol, "BTCUSDT") << out;
  EXPECT_EQ(orders, 2);
  EXPECT_EQ(buys, 1);
  EXPECT_EQ(sells, 1);
  std::string profit;
  lines >> profit;
  // The report charts the pair's books and marks both orders.
  const std::string report = recorder.read_file("report.html").value_or("");
  EXPECT_EQ(count_of(report, "<svg"), 1u);
  EXPECT_GE(count_of(report, "<polyline"), 2u);
  EXPECT_EQ(count_of(report, "<circle"), 2u) << report;
  // And says, as the dashboard would, what the pair waited for when the recording ended.
  EXPECT_EQ(count_of(report, "<p>At the end: "), 1u) << report;

  // A sweep over the single point of the live settings finds the same two orders and
  // the same profit; a wider grid lists every point.
  replay_args.insert(replay_args.begin() + 1, {"--sweep", "profit=0.5:1:0.5,noise=0.5:0.5:1"});
  DaemonProcess sweep;
  ASSERT_TRUE(sweep.start(replay_args)) << sweep.error();
  ASSERT_EQ(sweep.wait_exit(), 0) << sweep.output(DaemonProcess::kStderr);
  const std::string swept = sweep.output(DaemonProcess::kStdout);
  EXPECT_EQ(order_messages(swept).size(), 0u) << swept;  // a sweep prints no order lines
  std::istringstream rows(swept.substr(swept.find("profit%")));
  std::getline(rows, header);
  std::vector<std::string> points;
  for (std::string row; std::getline(rows, row) && !row.empty();) points.push_back(row);
  ASSERT_EQ(points.size(), 2u) << swept;
  const auto live_point = std::find_if(points.begin(), points.end(), [](const std::string& row) {
    return row.find("       1     0.5       2 ") == 0;
  });
  ASSERT_NE(live_point, points.end()) << swept;
  EXPECT_NE(live_point->find(" " + profit + " USDT"), std::string::npos) << *live_point << " / " << profit;
}

TEST(Replay, BadArgumentsAndUnreadableFilesEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"replay"},
      {"replay", "--pairs", "/nonexistent/pairs.cfg", "--depth", "/nonexistent/depth-20241215.gz"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--fee", "much"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--unknown"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=3:1:0.5"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "spread=0.1:1:0.1"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=1:2:1", "--shard", "3/3", "--out", "o"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=1:2:1", "--shard", "1/0", "--out", "o"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=1:2:1", "--shard", "-1/3", "--out", "o"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=1:2:1", "--shard", "1", "--out", "o"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--sweep", "profit=1:2:1", "--shard", "1/3"},
      {"replay", "--pairs", "x.cfg", "--depth", "y.gz", "--shard", "1/3", "--out", "o"},
      {"replay", "--merge"},
      {"replay", "--merge", "a.json", "--fee", "0"},
      {"record", "--pairs", "x.cfg"},
  };
  for (const auto& args : cases) {
    DaemonProcess process;
    ASSERT_TRUE(process.start(args)) << process.error();
    EXPECT_EQ(process.wait_exit(), 2) << args.size() << " " << process.output(DaemonProcess::kStderr);
    EXPECT_FALSE(process.output(DaemonProcess::kStderr).empty());
  }
}

// Sweeps split into shards. The recording is made here, not by a live daemon: the
// same books for BTCUSDT and, at a twentieth of the price, for ETHUSDT, one second
// apart across a UTC midnight, so that it is two files (one an hour); the exchange information
// beside it is the sandbox's.
class ShardedSweep : public ::testing::Test {
 protected:
  static constexpr int64_t kMidnight_ms = 1734307200000;  // 2024-12-16 00:00 UTC

  void SetUp() override {
    ScenarioFile scenario(kScenario);
    SandboxProcess sandbox(scenario.path());
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    auto info = quolva::exchange::make_client(testing_support::client_config(sandbox))->exchange_info();
    ASSERT_TRUE(info.ok()) << info.error().text;
    std::string stopped;
    {
      quolva::RecorderSettings settings;
      settings.dir = recording_dir_;
      settings.keep_ms = 0;
      settings.on_stop = [&](const std::string& why) { stopped = why; };
      quolva::Recorder recorder(settings);
      ASSERT_TRUE(recorder.save_exchange_info(info.value()).ok());
      int64_t time_ms = kMidnight_ms - 10000;
      for (const Book& book : kCycle) {
        recorder.depth(depth_event("BTCUSDT", book.bid, book.ask, 1), time_ms);
        recorder.depth(depth_event("ETHUSDT", twentieth(book.bid), twentieth(book.ask), 20), time_ms + 500);
        time_ms += 1000;
      }
    }
    ASSERT_EQ(stopped, "");
    for (const auto& entry : std::filesystem::directory_iterator(recording_dir_))
      if (entry.path().extension() == ".gz") depth_files_.push_back(entry.path().string());
    std::sort(depth_files_.begin(), depth_files_.end());
    ASSERT_EQ(depth_files_.size(), 2u);
    ASSERT_TRUE(files_.write_file("pairs.cfg", kPairs));
  }

  struct Run {
    std::optional<int> status;
    std::string out, err;
  };
  static Run run_quolva(const std::vector<std::string>& args) {
    DaemonProcess process;
    if (!process.start(args)) return {std::nullopt, "", process.error()};
    const auto status = process.wait_exit();
    return {status, process.output(DaemonProcess::kStdout), process.output(DaemonProcess::kStderr)};
  }

  // The sweep's command line over `grid`, with `pairs` (under the test's directory)
  // and `depth` (default: both day files).
  std::vector<std::string> sweep_args(const std::string& grid, const std::string& pairs = "pairs.cfg",
                                      std::vector<std::string> depth = {}) const {
    if (depth.empty()) depth = depth_files_;
    std::vector<std::string> args = {"replay", "--sweep", grid, "--pairs", path(pairs), "--depth"};
    args.insert(args.end(), depth.begin(), depth.end());
    return args;
  }

  // Runs shard `shard` ("K/N") of a sweep into the file `name`; returns its path.
  std::string run_shard(std::vector<std::string> args, const std::string& shard, const std::string& name) const {
    args.insert(args.end(), {"--shard", shard, "--out", path(name)});
    const Run run = run_quolva(args);
    EXPECT_EQ(run.status, 0) << shard << "\n" << run.err;
    EXPECT_NE(run.out.find("Shard " + shard + ": "), std::string::npos) << run.out;
    return path(name);
  }

  std::string path(const std::string& name) const { return files_.dir() + "/" + name; }

  DaemonProcess files_;  // only a directory of its own for the files
  const std::string recording_dir_ = files_.dir() + "/config";
  std::vector<std::string> depth_files_;

 private:
  static std::string twentieth(const char* price) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::strtod(price, nullptr) / 20);
    return text;
  }
  static quolva::exchange::DepthEvent depth_event(const std::string& symbol, const std::string& bid,
                                                  const std::string& ask, int64_t id) {
    return {symbol, id, {{bid, "1"}}, {{ask, "1"}}};
  }

  const std::string kPairs =
      R"([{"disabled":false,"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":0,"sellvalue":43000,)"
      R"("profit":1,"noise":0.5,"amountbuy":50,"amountsell":100},)"
      R"({"disabled":false,"cur0":"ETH","cur1":"USDT","progress":"buy","buyvalue":0,"sellvalue":2150,)"
      R"("profit":1,"noise":0.5,"amountbuy":50,"amountsell":100}])";
};

TEST_F(ShardedSweep, TheMergedShardsPrintWhatOneRunOverTheWholeGridPrints) {
  struct Split {
    const char* grid;
    std::vector<const char*> shards;  // in the order given to --merge
  };
  const std::vector<Split> splits = {
      {"profit=1:5:1,noise=0.25:0.75:0.25", {"2/3", "0/3", "1/3"}},  // 30 points, 10 a shard
      {"profit=1:1:1", {"0/3", "1/3", "2/3"}},                       // 2 points: one shard is empty
      {"profit=1:5:1,noise=0.25:0.75:0.25", {"0/1"}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.grid);
    const Run whole = run_quolva(sweep_args(split.grid));
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.out.find("Sweep ETHUSDT"), std::string::npos) << whole.out;
    // The first grid's points did not all do alike (none, one or two orders, many
    // equal profits), so the ranking had something to order.
    if (&split == &splits.front()) {
      EXPECT_NE(whole.out.find("       2 "), std::string::npos) << whole.out;
      EXPECT_NE(whole.out.find("       0 "), std::string::npos) << whole.out;
    }
    std::vector<std::string> merge = {"replay", "--merge"};
    for (const char* shard : split.shards) {
      std::string name = std::string("shard-") + shard + ".json";
      std::replace(name.begin(), name.end(), '/', '-');
      merge.push_back(run_shard(sweep_args(split.grid), shard, name));
    }
    const Run merged = run_quolva(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, whole.out);
  }
}

TEST_F(ShardedSweep, AMergeRefusesFilesThatAreNotTheShardsOfOneSweep) {
  const std::string grid = "profit=0.5:1.5:0.5,noise=0.5:1:0.5";
  const std::string s0 = run_shard(sweep_args(grid), "0/3", "s0.json");
  const std::string s1 = run_shard(sweep_args(grid), "1/3", "s1.json");
  const std::string s2 = run_shard(sweep_args(grid), "2/3", "s2.json");
  ASSERT_TRUE(files_.write_file("s1-copy.json", files_.read_file("s1.json").value_or("")));
  const std::string other_grid = run_shard(sweep_args("profit=0.5:1.5:0.5"), "1/3", "other-grid.json");
  ASSERT_TRUE(files_.write_file("other-pairs.cfg", kBtcUsdtBuying));
  const std::string other_pairs = run_shard(sweep_args(grid, "other-pairs.cfg"), "1/3", "other-pairs.json");
  const std::string other_recording =
      run_shard(sweep_args(grid, "pairs.cfg", {depth_files_.front()}), "1/3", "other-recording.json");
  const std::string halves = run_shard(sweep_args(grid), "1/2", "half.json");
  ASSERT_TRUE(files_.write_file("garbage.json", "{\"quolva_sweep_shard\":1,"));
  ASSERT_TRUE(files_.write_file("other.json", "{\"rows\":[]}"));
  // A shard file whose rows were cut short.
  std::string cut = files_.read_file("s2.json").value_or("");
  const size_t first_row = cut.find("{\"point\""), second_row = cut.find("{\"point\"", first_row + 1);
  ASSERT_NE(second_row, std::string::npos) << cut;
  cut.erase(first_row, second_row - first_row);
  ASSERT_TRUE(files_.write_file("cut.json", cut));

  struct Refusal {
    std::vector<std::string> files;
    std::string names;  // the file the message names, if any
    std::string says;
  };
  const std::vector<Refusal> refusals = {
      {{s0, s1}, "", "shard(s) 2 of 3 missing"},
      {{s2}, "", "shard(s) 0, 1 of 3 missing"},
      {{s0, s1, path("s1-copy.json"), s2}, path("s1-copy.json"), "shard 1/3 again (" + s1},
      {{s0, other_grid, s2}, other_grid, "the grid differs"},
      {{s0, other_pairs, s2}, other_pairs, "the pairs differ"},
      {{s0, other_recording, s2}, other_recording, "the recordings differ"},
      {{s0, halves, s2}, halves, "split into 2 shards, not 3"},
      {{s0, s1, s2, path("garbage.json")}, path("garbage.json"), "not a sweep shard file"},
      {{s0, s1, path("other.json")}, path("other.json"), "not a sweep shard file"},
      {{s0, s1, path("cut.json")}, path("cut.json"), "is missing"},
      {{s0, s1, path("nonexistent.json")}, path("nonexistent.json"), "No such file"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"replay", "--merge"};
    args.insert(args.end(), refusal.files.begin(), refusal.files.end());
    const Run run = run_quolva(args);
    SCOPED_TRACE(refusal.says);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("replay: --merge: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(refusal.names), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(refusal.says), std::string::npos) << run.err;
  }
  // The same files, whole, in any order, merge.
  const Run merged = run_quolva({"replay", "--merge", s1, s2, s0});
  EXPECT_EQ(merged.status, 0) << merged.err;
}

TEST(PaperTrading, TradesOnTheLiveStreamWithoutSendingAnyOrder) {
  Exchange exchange;
  exchange.start_daemon({"-v", "-paper"});
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(exchange.daemon().wait_for_output(DaemonProcess::kStdout, "*** PAPER TRADING"));
  ASSERT_TRUE(exchange.wait_connections(1));
  for (const Book& book : kCycle) ASSERT_TRUE(exchange.send(book));

  // The last book's step logs the sell's fill after the event line the send waited for.
  std::string log;
  wait_until([&] {
    log = exchange.daemon().read_file("logs/orders.txt").value_or("");
    return count_of(log, " FILLED") >= 2;
  });
  EXPECT_EQ(order_messages(log).size(), 2u) << log << exchange.err();
  EXPECT_EQ(count_of(log, " FILLED"), 2u) << log;
  EXPECT_EQ(exchange.sandbox().get("/sandbox/orders").body, "[]");
  // The paper fills flipped the paper list only: the real one and its journal are
  // as they were.
  EXPECT_EQ(exchange.daemon().read_file("config/exchange.cfg").value_or(""), kBtcUsdtBuying);
  EXPECT_FALSE(exchange.daemon().file_exists("config/orders.journal"));
  EXPECT_TRUE(exchange.daemon().file_exists("config/paper-orders.journal"));
  EXPECT_NE(exchange.daemon().read_file("config/paper-exchange.cfg").value_or(kBtcUsdtBuying), kBtcUsdtBuying);
  // The simulated fills moved no real balance.
  auto client = quolva::exchange::make_client(testing_support::client_config(exchange.sandbox()));
  auto account = client->account();
  ASSERT_TRUE(account.ok()) << account.error().text;
  for (const auto& balance : account.value().balances) {
    if (balance.asset == "USDT") {
      EXPECT_EQ(balance.free, "1000.00000000");
    }
  }
}

}  // namespace
