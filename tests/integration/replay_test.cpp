// Recording and replaying order books, and paper trading, against the sandbox.
//
// The sandbox's walk ticks once an hour, so the only depth events are the books a
// test sets through /sandbox/depth, each sent after the daemon logged the one before:
// the live daemon and the recorder see the same events in the same order, and every
// order fills at the book that caused it. That makes the replay's orders comparable
// one for one with the live run's.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "client_support.h"
#include "daemon_process.h"
#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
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

// The BTCUSDT events `daemon` logged (it runs with -v).
size_t book_events(const DaemonProcess& daemon) {
  return count_of(daemon.output(DaemonProcess::kStderr), "\tBTCUSDT\tbest ask: ");
}

// Sets BTCUSDT's book at the sandbox and waits until `daemon` logged its event.
::testing::AssertionResult send_book(const SandboxProcess& sandbox, const DaemonProcess& daemon, const Book& book) {
  const size_t before = book_events(daemon);
  const auto reply = sandbox.post_json("/sandbox/depth", std::string(R"({"symbol":"BTCUSDT","bids":[[")") + book.bid +
                                                             R"(","1"]],"asks":[[")" + book.ask + R"(","1"]]})");
  if (reply.status != 200) return ::testing::AssertionFailure() << "depth: " << reply.body;
  if (!wait_until([&] { return book_events(daemon) > before; }))
    return ::testing::AssertionFailure() << "no event logged for ask " << book.ask << "\n"
                                         << daemon.output(DaemonProcess::kStderr);
  return ::testing::AssertionSuccess();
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

  ::testing::AssertionResult send(const Book& book) { return send_book(sandbox_, daemon_, book); }

  size_t events() const { return book_events(daemon_); }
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

// What a sweep on a batch engine needs: its --out folder checked before any work,
// shard files that another user's merge can read (the umask decides, as for any
// output), and --help that answers whole.
TEST_F(ShardedSweep, AnOutFolderThatIsNotThereIsNamedBeforeAnyWorkAndShardsFollowTheUmask) {
  std::vector<std::string> args = sweep_args("profit=1:2:1", "pairs.cfg", {path("no-such-recording.gz")});
  args.insert(args.end(), {"--shard", "0/2", "--out", path("absent/shard.json")});
  const Run refused = run_quolva(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.rfind("replay: --out: the folder of --out " + path("absent") + ": No such file", 0), 0u)
      << refused.err;

  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t before = ::umask(mask);
    const std::string file = run_shard(sweep_args("profit=1:2:1"), "1/2", "mode.json");
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
}

TEST(ReplayCommands, HelpAnswersWithTheWholeUsageAndStatusZero) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"replay", "--help"},
       {"--sweep", "--shard", "--merge", "--threads", "--parity", "--from", "--whatif", "--json"}},
      {{"replay", "--sweep", "profit=1:2:1", "--help"}, {"--sweep"}},
      {{"record", "--help"}, {"--pairs", "--limit-mb", "--seconds", "--api-url", "--stream-url"}},
  };
  for (const auto& [args, words] : cases) {
    DaemonProcess process;
    ASSERT_TRUE(process.start(args)) << process.error();
    EXPECT_EQ(process.wait_exit(), 0) << args.front();
    const std::string out = process.output(DaemonProcess::kStdout);
    EXPECT_EQ(out.rfind("usage: quolva " + args.front(), 0), 0u) << out;
    for (const std::string& word : words) EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_EQ(process.output(DaemonProcess::kStderr), "");
  }
}

// A sweep given one CPU (taskset, a batch job's cpuset) runs one worker thread, and
// says how far it is while it runs.
TEST(BatchSweep, OnOneCpuItRunsOneWorkerAndReportsProgressWhileItRuns) {
  DaemonProcess files;
  const std::string dir = files.dir() + "/rec";
  std::filesystem::create_directory(dir);
  {
    ScenarioFile scenario(kScenario);
    SandboxProcess sandbox(scenario.path());
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    auto info = quolva::exchange::make_client(testing_support::client_config(sandbox))->exchange_info();
    ASSERT_TRUE(info.ok()) << info.error().text;
    quolva::RecorderSettings settings;
    settings.dir = dir;
    settings.keep_ms = 0;
    quolva::Recorder recorder(settings);
    ASSERT_TRUE(recorder.save_exchange_info(info.value()).ok());
    // Two thousand books of a market that swings by a few percent.
    double mid = 42000;
    for (int i = 0; i < 2000; ++i) {
      mid *= 1.0 + 0.004 * std::sin(i / 7.0) + 0.001 * std::cos(i / 3.0);
      char bid[32], ask[32];
      std::snprintf(bid, sizeof bid, "%.2f", mid);
      std::snprintf(ask, sizeof ask, "%.2f", mid + 0.01);
      recorder.depth({"BTCUSDT", i, {{bid, "1"}}, {{ask, "1"}}}, 1734220800000 + i * 1000);
    }
  }
  ASSERT_TRUE(files.write_file("pairs.cfg", kBtcUsdtBuying));
  DaemonProcess sweep;
  sweep.set_program("/usr/bin/taskset");
  ASSERT_TRUE(sweep.start({"-c", "0", QUOLVA_BIN, "replay", "--sweep", "profit=0.02:8:0.02,noise=0.3:0.3:1",
                           "--pairs", files.dir() + "/pairs.cfg", "--depth", quolva::record_files_in(dir).front()}))
      << sweep.error();
  // A progress line before the end: the error stream is written as the sweep goes.
  ASSERT_TRUE(sweep.wait_for_output(DaemonProcess::kStderr, "sweep: 20 of 400 points, ", std::chrono::seconds(30)))
      << sweep.output(DaemonProcess::kStderr);
  const bool still_running = sweep.running();
  int threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(sweep.pid()) + "/task")) {
    (void)entry;
    ++threads;
  }
  ASSERT_EQ(sweep.wait_exit(std::chrono::seconds(120)), 0) << sweep.output(DaemonProcess::kStderr);
  const std::string err = sweep.output(DaemonProcess::kStderr);
  EXPECT_EQ(err.rfind("sweep: 400 points on 1 worker thread\n", 0), 0u) << err;
  if (still_running) {
#if defined(__SANITIZE_THREAD__)
    threads -= 1;  // the thread sanitizer's own background thread
#endif
    EXPECT_LE(threads, 2) << "the main thread and one worker";
  }
  EXPECT_GE(count_of(err, " of 400 points, "), 18u) << err;  // about every 5 %
  EXPECT_NE(err.find("sweep: 400 of 400 points in "), std::string::npos) << err;
  EXPECT_NE(err.find(" point-events/s\n"), std::string::npos) << err;
}

// A trading session as an operator has one: fills, a settings edit, a pair-table save,
// a manual order, a pause and a restart, against the sandbox, each book sent once the
// daemon handled the one before. Its own recording, replayed with the exchange's
// recorded answers, takes every decision it took.
class RecordedSession : public ::testing::Test {
 protected:
  RecordedSession() : scenario_(kScenario), sandbox_(scenario_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(first_.write_config(first_.sandbox_settings(sandbox_)));
    ASSERT_TRUE(first_.write_exchange_cfg(kBtcUsdtBuying));
    start(first_);
  }

  void start(DaemonProcess& daemon) {
    daemon_ = &daemon;
    ASSERT_TRUE(daemon.start({"-v"})) << daemon.error();
    ASSERT_TRUE(wait_until([&] { return streams() == 1; })) << err();
    login();
  }

  int streams() const {
    const auto body = sandbox_.get("/sandbox/streams").body;
    return body.find("\"connections\":1") != std::string::npos ? 1 : 0;
  }

  void login() {
    HttpResult login = daemon_->request("POST", "/", std::string("psin=") + testing_support::kWebPassword,
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(login.status, 303) << login.body;
    const std::string cookie = login.headers.count("set-cookie") ? login.headers.at("set-cookie") : "";
    cookie_ = cookie.substr(0, cookie.find(';'));
  }

  boost::json::value command(const std::string& query, const std::string& body = "") const {
    HttpResult r = daemon_->request("POST", "/values?" + query, body, {{"Cookie", cookie_}});
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return ec ? boost::json::value() : v;
  }
  std::string revision() const {
    return std::to_string(command("c=getconf").at("revision").to_number<int64_t>());
  }

  std::string err() const { return daemon_->output(DaemonProcess::kStderr); }

  ::testing::AssertionResult send(const Book& book) { return send_book(sandbox_, *daemon_, book); }
  ::testing::AssertionResult send_all(const std::vector<Book>& books) {
    for (const Book& book : books)
      if (auto sent = send(book); !sent) return sent;
    return ::testing::AssertionSuccess();
  }

  struct Run {
    std::optional<int> status;
    std::string out, err;
  };
  // `quolva replay ARGS` in the session's working directory.
  Run replay(const std::vector<std::string>& args) const {
    DaemonProcess process;
    process.run_in(first_.dir());
    std::vector<std::string> words = {"replay"};
    words.insert(words.end(), args.begin(), args.end());
    if (!process.start(words)) return {std::nullopt, "", process.error()};
    const auto status = process.wait_exit(std::chrono::seconds(60));
    return {status, process.output(DaemonProcess::kStdout), process.output(DaemonProcess::kStderr)};
  }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess first_;   // the session's working directory
  DaemonProcess second_;  // the daemon started again in it
  DaemonProcess* daemon_ = nullptr;
  std::string cookie_;
};

// Writes the gzip file `path` with `lines`.
bool write_gzip_lines(const std::string& path, const std::vector<std::string>& lines) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (!file) return false;
  for (const std::string& line : lines) {
    const std::string text = line + "\n";
    if (gzwrite(file, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size())) return false;
  }
  return gzclose(file) == Z_OK;
}

TEST_F(RecordedSession, ItsRecordingReplaysToEveryDecisionAndAMissingEventIsReportedWhereItWas) {
  // A buy and its fill, a sell and its fill.
  ASSERT_TRUE(send_all(kCycle));
  // A settings edit put in force: the least profit 0.8 %.
  const auto row = command("c=getconf").at("config").at(0);
  auto field = [&](const char* key) {
    std::ostringstream text;
    text << row.at(key);
    return text.str();
  };
  const std::string edit = "c=setconf&p=0&cur0=BTC&cur1=USDT&progress=buy&buyvalue=" + field("buyvalue") +
                           "&sellvalue=" + field("sellvalue") + "&profit=0.8&noise=0.5&amountbuy=50&amountsell=100";
  command(edit + "&revision=" + revision());
  command("c=setrestart&p=0&revision=" + revision());
  // The pair table saved with a noise band of 0.4 %: a new pass.
  const size_t passes = count_of(err(), "Connecting ...");
  const auto saved = command("c=setconfigexchange&revision=" + revision(),
                             R"([{"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":")" + field("buyvalue") +
                                 R"(","sellvalue":")" + field("sellvalue") +
                                 R"(","profit":"0.8","noise":"0.4","amountbuy":"50","amountsell":"100"}])");
  ASSERT_EQ(saved.at("ret"), 0) << saved;
  ASSERT_TRUE(wait_until([&] { return count_of(err(), "Connecting ...") > passes && streams() == 1; })) << err();
  // Buy NOW, served at the next book (and filled at once).
  command("c=buynow&p=0");
  ASSERT_TRUE(send({"42000", "42001"}));
  // Paused: peaks at 42500 and 43100, then three books back past the band try to sell
  // and may not.
  command("c=order_paused&p=0&pause=true");
  ASSERT_TRUE(send_all({{"42100", "42101"}, {"42300", "42301"}, {"42500", "42501"}, {"42700", "42701"},
                        {"42900", "42901"}, {"43100", "43101"}, {"42900", "42901"}, {"42850", "42851"},
                        {"42800", "42801"}}));
  ASSERT_TRUE(wait_until([&] { return err().find("ORDER DISABLED!") != std::string::npos; })) << err();
  // Resumed: three more books past the band sell at 42800, the next sees the fill.
  command("c=order_paused&p=0&pause=false");
  ASSERT_TRUE(send_all({{"42800", "42801"}, {"42800", "42801"}, {"42800", "42801"}, {"42800", "42801"}}));
  // Restarted by the operator, and started again in the same folder.
  command("c=restart&p=0");
  ASSERT_EQ(first_.wait_exit(), 9);
  ASSERT_TRUE(first_.write_config(second_.sandbox_settings(sandbox_)));
  second_.run_in(first_.dir());
  start(second_);
  // A trough at 41900, then three books back past the band: a buy at 42200, and its fill.
  ASSERT_TRUE(send_all({{"42499", "42500"}, {"42299", "42300"}, {"42099", "42100"}, {"41899", "41900"},
                        {"42099", "42100"}, {"42149", "42150"}, {"42199", "42200"}, {"42199", "42200"}}));
  ASSERT_EQ(second_.stop(), 0);
  const auto sent = sandbox_.orders();
  ASSERT_EQ(sent.size(), 5u) << first_.read_file("logs/orders.txt").value_or("");

  const Run parity = replay({"--parity"});
  EXPECT_EQ(parity.status, 0) << parity.out << parity.err;
  EXPECT_EQ(parity.out.rfind("Parity 100 %: 5 of 5 orders the same", 0), 0u) << parity.out << parity.err;
  const Run parity_json = replay({"--parity", "--json"});
  EXPECT_NE(parity_json.out.find(R"("ratio":1,"matched":5,"total":5)"), std::string::npos) << parity_json.out;

  // The recording holds every kind of thing the session did, and the depth event the
  // first sell was sent at is taken out of a copy.
  std::vector<std::string> files = quolva::record_files_in(first_.dir() + "/recordings");
  ASSERT_FALSE(files.empty());
  int64_t sell_event = 0;
  std::map<quolva::RecordKind, int> kinds;
  for (const std::string& path : files) {
    auto file = quolva::read_record_file(path);
    ASSERT_TRUE(file.ok());
    for (const quolva::Record& r : file.value().records) {
      ++kinds[r.kind];
      if (r.kind != quolva::RecordKind::kOutcome || sell_event != 0) continue;
      auto o = quolva::parse_outcome(r.json);
      if (o.ok() && o.value().call == quolva::CallKind::kOrder && o.value().side == quolva::Side::kSell)
        sell_event = o.value().event;
    }
  }
  ASSERT_GT(sell_event, 0);
  using K = quolva::RecordKind;
  for (const auto& [kind, least] : std::vector<std::pair<K, int>>{{K::kStart, 2}, {K::kPass, 3}, {K::kState, 3},
                                                                 {K::kEdit, 1}, {K::kApply, 1}, {K::kPairs, 1},
                                                                 {K::kManual, 1}, {K::kPause, 2}, {K::kRestart, 1},
                                                                 {K::kOutcome, 5}})
    EXPECT_GE(kinds[kind], least) << quolva::record_tag(kind);
  EXPECT_EQ(kinds[K::kDepth], 37) << "every book the daemons handled";
  DaemonProcess holes;  // a folder for the copy
  std::vector<std::string> copies;
  for (const std::string& path : files) {
    std::vector<std::string> lines;
    ASSERT_TRUE(quolva::for_each_record_line(path, [&](std::string_view line) {
                  if (!line.starts_with(std::to_string(sell_event) + " ")) lines.emplace_back(line);
                  return true;
                }).ok());
    copies.push_back(holes.dir() + "/" + std::filesystem::path(path).filename().string());
    ASSERT_TRUE(write_gzip_lines(copies.back(), lines));
  }
  std::vector<std::string> args = {"--parity", "--depth"};
  args.insert(args.end(), copies.begin(), copies.end());
  const Run gap = replay(args);
  EXPECT_EQ(gap.status, 1) << gap.out << gap.err;
  EXPECT_EQ(gap.out.find("Parity 100 %"), std::string::npos) << gap.out;
  // The daemon's sell is named at its event; the replay's, one book later, by the gap before it.
  const std::string record = std::to_string(sell_event);
  EXPECT_NE(gap.out.find(" BTCUSDT SELL (record " + record + "): sent by the daemon, not by the replay; a gap in the "
                         "recording: the depth event it was sent at (record " + record + ") is missing\n"),
            std::string::npos)
      << gap.out;
  EXPECT_NE(gap.out.find(" BTCUSDT SELL at 42650 (record "), std::string::npos) << gap.out;
  EXPECT_NE(gap.out.find("): sent by the replay, not by the daemon; a gap in the recording: 1 record missing after "
                         "record " + std::to_string(sell_event - 1) + " ("),
            std::string::npos)
      << gap.out;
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
