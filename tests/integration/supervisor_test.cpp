// The supervisor's passes and its connection loop, in process, with the real client
// against the sandbox exchange: stop requests, reconnection and the error counters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service_manager.h"
#include "app/supervisor.h"
#include "base/log.h"
#include "engine/pair_list.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/client.h"
#include "fake_notify_socket.h"
#include "sandbox_process.h"
#include "trading_state_for_tests.h"

namespace {

using namespace std::chrono_literals;
using testing_support::SandboxProcess;

// Both lists mark their pairs disabled, yet the tests wait for best_ask to fill on them, so depth
// events are recorded for disabled pairs too.
constexpr const char* kOnePair =
    R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10}])";
constexpr const char* kTwoPairs =
    R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10},
{"disabled":true,"cur0":"ETH","cur1":"USDT","progress":"sell","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10}])";

// Looks every 20 ms on the calling thread. Several predicates lock the trading state's mutex, so
// callers must not hold it while they wait here.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

// A working directory of its own, the real client against the sandbox, and the
// trading objects as the daemon wires them.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    char tmpl[] = "/tmp/quolva-supervisor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(log_.open((dir_ / "logs/status.txt").string(), (dir_ / "logs/orders.txt").string()).ok());
    log_.set_diagnostic_sink([this](std::string_view line) {
      std::lock_guard lock(diag_mutex_);
      diag_.emplace_back(line);
    });
    state_ = std::make_unique<quolva::TradingState>(log_, pair_list_path(), "");
    quolva::MutexLock lock(state_->mutex());
    inside(*state_).counted_events = 1;  // keeps the periodic log trimming out of the way
  }

  // The pass uses all these objects, so it is stopped first. They then go in the reverse of the
  // order use_client builds them: the supervisor refers to the trader and the client, and the
  // trader to the client.
  void TearDown() override {
    stop_pass();
    supervisor_.reset();
    trader_.reset();
    client_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string pair_list_path() const { return (dir_ / "config/exchange.cfg").string(); }

  void use_client(const std::string& stream_url, std::chrono::milliseconds reconnect_pause = 200ms) {
    quolva::exchange::ClientConfig config;
    config.api_key = "sandbox-key";
    config.api_secret = "sandbox-secret";
    config.api_url = sandbox_.rest_url();
    config.stream_url = stream_url;
    config.connect_timeout_ms = 2000;
    config.stall_timeout_ms = 2000;
    config.stream_silence_timeout_ms = 5000;
    client_ = quolva::exchange::make_client(config);
    journal_ = std::make_unique<quolva::OrderJournal>((dir_ / "config/orders.journal").string());
    ledger_ = std::make_unique<quolva::Ledger>((dir_ / "ledger").string(), false);
    trader_ = std::make_unique<quolva::Trader>(*state_, *client_, (dir_ / ".prgrunok").string(), *journal_,
                                               *ledger_);
    supervisor_ = std::make_unique<quolva::Supervisor>(*state_, *trader_, *client_, "",
                                                       reconnect_pause);
    auto info = client_->exchange_info();
    ASSERT_TRUE(info.ok()) << info.error().text;
    quolva::MutexLock lock(state_->mutex());
    inside(*state_).exchange_info = std::make_shared<const quolva::exchange::ExchangeInfo>(std::move(info).value());
  }

  // The temporary stream is closed at the end of the statement, so the whole list is on disk
  // before a pass started next can read it. An earlier list is overwritten.
  void write_pairs(const std::string& json) { std::ofstream(pair_list_path()) << json; }

  void start_pass() {
    // std::launch::async forces a thread of its own; a deferred task would not run until someone
    // asked for its result. Assigning over the future of a task still running would block until
    // that task ended, so stop the earlier pass first.
    pass_ = std::async(std::launch::async, [this] { return supervisor_->run_pass(); });
  }

  // Sends a stop request and waits for the pass to end; false when it did not.
  bool stop_pass() {
    // The future is invalid before the first start and again after get(), so a repeated call, such
    // as the one in TearDown after a test has already stopped its pass, does nothing.
    if (!pass_.valid()) return true;
    supervisor_->request_stop();
    const bool ended = pass_.wait_for(10s) == std::future_status::ready;
    // get() would block on a pass that is still running, so it is called only once the wait has
    // succeeded. After a timeout the future stays valid and a later call asks again.
    if (ended) {
      EXPECT_EQ(pass_.get(), std::nullopt) << "a stop request ends the pass, not the process";
    }
    return ended;
  }

  // Counts lines, not occurrences: a line holding the needle twice adds 1.
  int diag_count(const std::string& needle) {
    std::lock_guard lock(diag_mutex_);
    int n = 0;
    for (const auto& line : diag_) n += line.find(needle) != std::string::npos;
    return n;
  }

  float best_ask(int i) {
    quolva::MutexLock lock(state_->mutex());
    return static_cast<std::size_t>(i) < inside(*state_).pairs.size() ? inside(*state_).pairs[static_cast<std::size_t>(i)].best_ask : 0;
  }

  SandboxProcess sandbox_;
  std::filesystem::path dir_;
  quolva::Log log_;
  std::unique_ptr<quolva::TradingState> state_;
  std::unique_ptr<quolva::exchange::Client> client_;
  std::unique_ptr<quolva::OrderJournal> journal_;
  std::unique_ptr<quolva::Ledger> ledger_;
  std::unique_ptr<quolva::Trader> trader_;
  std::unique_ptr<quolva::Supervisor> supervisor_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for its task, and the log, the state and diag_ are still there meanwhile.
  std::future<std::optional<int>> pass_;
};

TEST_F(SupervisorTest, StopRequestEndsThePassAndTheNextPassReloadsThePairList) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; })) << "no depth event reached the pair";
  {
    quolva::MutexLock lock(state_->mutex());
    EXPECT_EQ(inside(*state_).change_count, 1);
    EXPECT_EQ(inside(*state_).global_info_line.substr(inside(*state_).global_info_line.find(" > ")), " > Start ... ");
  }
  ASSERT_TRUE(stop_pass());

  // The pair kept across the pass keeps its counters; the new one starts fresh.
  int64_t kept_count;
  {
    quolva::MutexLock lock(state_->mutex());
    kept_count = inside(*state_).pairs[0].activity_count;
  }
  write_pairs(kTwoPairs);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(1) > 0; }));
  quolva::MutexLock lock(state_->mutex());
  EXPECT_EQ(inside(*state_).change_count, 2);
  ASSERT_EQ(inside(*state_).pairs.size(), 2u);
  EXPECT_GE(inside(*state_).pairs[0].activity_count, kept_count);
  EXPECT_EQ(inside(*state_).pairs_in_force.size(), 2u);
}

TEST_F(SupervisorTest, DroppedStreamIsOpenedAgainWithTheSamePairs) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; }));
  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"drop_streams":true})").status, 200);
  ASSERT_TRUE(eventually([&] { return diag_count("FuncErr> ") == 1; }));
  ASSERT_TRUE(eventually([&] { return diag_count("Connecting ...") == 2; }));
  // Depth flows again on the new connection, within the same pass.
  ASSERT_TRUE(eventually([&] { return sandbox_.get("/sandbox/streams").body.find("btcusdt@depth5") != std::string::npos; }));
  {
    quolva::MutexLock lock(state_->mutex());
    EXPECT_EQ(inside(*state_).change_count, 1);
    EXPECT_EQ(inside(*state_).stream_error_reports.count(), 1);
  }
  // What the health check and the metrics read: one reconnect (counted once the new
  // connection's open returns, a moment after the sandbox lists it), the pair's events.
  const auto& vitals = state_->vitals();
  ASSERT_TRUE(eventually([&] { return vitals.reconnects() == 1 && vitals.stream_up(); }))
      << vitals.reconnects() << " reconnects";
  const auto pairs = vitals.pairs();
  ASSERT_EQ(pairs.count("BTCUSDT"), 1u);
  EXPECT_GT(pairs.at("BTCUSDT").depth_events, 0);
}

// The watchdog pings come from the supervisor's loop whatever the stream does (an
// exchange outage must not get the daemon restarted), and stop while the trading
// state's lock is held, as it would be by a trading step that hangs.
TEST_F(SupervisorTest, TheWatchdogIsPingedFromTheLoopAndNotWhileTheTradingLockIsHeld) {
  const std::string streams[] = {sandbox_.stream_url(), "ws://127.0.0.1:1"};
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    stop_pass();
    testing_support::FakeNotifySocket systemd("@quolva-watchdog-" + std::to_string(::getpid()));
    ASSERT_TRUE(systemd.bound());
    const quolva::ServiceManager manager(systemd.name());
    use_client(stream);
    supervisor_->set_heartbeat([&] { manager.watchdog(); }, 100ms);
    write_pairs(kOnePair);
    start_pass();
    EXPECT_EQ(systemd.next(), "WATCHDOG=1");
    {
      quolva::MutexLock lock(state_->mutex());
      // A beat that had the lock just before may still ping once.
      while (!systemd.next(300ms).empty()) {
      }
      EXPECT_EQ(systemd.next(1500ms), "") << "a ping while the trading loop is blocked";
    }
    EXPECT_EQ(systemd.next(), "WATCHDOG=1") << "the pings come back once the loop runs";
    ASSERT_TRUE(stop_pass());
  }
}

TEST_F(SupervisorTest, ThirdFailedOpenInARowReachesTheGlobalErrorLine) {
  // A stream address where nothing listens: every open fails.
  use_client("ws://127.0.0.1:1", 400ms);
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("WS> ") >= 2; }));
  {
    quolva::MutexLock lock(state_->mutex());
    // Read under the lock: a third failure's dashboard line waits for it.
    if (diag_count("WS> ") == 2) {
      EXPECT_EQ(inside(*state_).global_error_line, "") << "set before the third failure";
    }
  }
  ASSERT_TRUE(eventually([&] { return diag_count("WS> ") >= 3; }));
  ASSERT_TRUE(eventually([&] {
    quolva::MutexLock lock(state_->mutex());
    return inside(*state_).global_error_line.find(" > WS>") != std::string::npos;
  }));
  quolva::MutexLock lock(state_->mutex());
  EXPECT_EQ(inside(*state_).failed_stream_opens.count(), 2) << "the counter stops at 2";
}

// The global error line a stream failure set is cleared by the next depth event, so
// the dashboard does not show an outage that is over; a line another failure set
// since stays.
TEST_F(SupervisorTest, TheStreamsErrorLineGoesOnceEventsFlowAgainAndAnotherLineStays) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; }));
  auto events = [&] {
    const auto pairs = state_->vitals().pairs();
    return pairs.empty() ? int64_t{0} : pairs.begin()->second.depth_events;
  };
  auto error_line = [&] {
    quolva::MutexLock lock(state_->mutex());
    return inside(*state_).global_error_line;
  };
  // Three unreadable frames in a row (the market ticks once a second, and a tick
  // between them starts the count again) reach the dashboard.
  auto third_failure_shown = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int i = 0; i < 3; ++i) sandbox_.post_json("/sandbox/fault", R"({"garbage":true})");
      if (eventually([&] { return error_line().find(" > FuncErr>") != std::string::npos; }, 500ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(third_failure_shown());
  ASSERT_TRUE(eventually([&] { return error_line().empty(); })) << error_line();

  ASSERT_TRUE(third_failure_shown());
  {
    quolva::MutexLock lock(state_->mutex());
    state_->set_global_line(quolva::LineLevel::kError, "Balance refused");
  }
  const int64_t seen = events();
  ASSERT_TRUE(eventually([&] { return events() > seen + 1; }));
  EXPECT_NE(error_line().find(" > Balance refused"), std::string::npos) << error_line();
  EXPECT_TRUE(stop_pass());
}

TEST_F(SupervisorTest, StopRequestWithNoConnectionOpenDoesNotWaitAndStartsANewPass) {
  // The pause of 60 s is far longer than the 10 s stop_pass allows, so the test passes only if the
  // request cuts the pause short.
  use_client("ws://127.0.0.1:1", std::chrono::milliseconds(60000));
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("WS> ") >= 1; }));
  // The supervisor now pauses for a minute; the request must end the pause.
  EXPECT_TRUE(stop_pass());
}

TEST_F(SupervisorTest, StopRequestAfterAnUnreadableMessageStillStartsANewPass) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; }));
  ASSERT_EQ(sandbox_.post_json("/sandbox/fault", R"({"garbage":true})").status, 200);
  ASSERT_TRUE(eventually([&] { return diag_count("FuncErr> ") == 1; }));
  EXPECT_TRUE(stop_pass());
  // Only the first opening was logged: the stop ended the pass before another connection was
  // tried.
  EXPECT_EQ(diag_count("Connecting ..."), 1);
}

TEST_F(SupervisorTest, EmptyPairListOpensNoStreamAndWaitsForAStopRequest) {
  use_client(sandbox_.stream_url());
  write_pairs("[]");
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("Start ... ") == 1; }));
  // A timeout here means the pass is still running; one that returned at once on an empty list
  // would be ready.
  EXPECT_EQ(pass_.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(diag_count("Connecting ..."), 0);
  EXPECT_TRUE(stop_pass());
}

// A pair list broken by hand does not stop trading at the next pass: the pass goes on
// with the last good list, which is written back, and the broken file is kept aside.
TEST_F(SupervisorTest, APairListBrokenByHandAtANewPassIsKeptAsideAndTheLastGoodListTrades) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; }));
  ASSERT_TRUE(stop_pass());

  const std::string broken = R"([{"cur0":"BTC","cur1":"USDT","progress":"Buy"}])";
  write_pairs(broken);
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("Connecting ...") == 2; })) << "the pass did not go on";
  std::ifstream status(dir_ / "logs" / "status.txt");
  const std::string log((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  const std::string why =
      pair_list_path() + R"( row 1: "progress" must be "buy" or "sell" (lower case), not "Buy"; kept as )";
  EXPECT_NE(log.find("ERROR  : "), std::string::npos) << log;
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_NE(log.find("; trading goes on with the last good list"), std::string::npos) << log;

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "config")) {
    if (entry.path().filename().string().starts_with("exchange.cfg.rejected-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), broken);
  auto rewritten = quolva::read_pair_list(pair_list_path());
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text;
  ASSERT_EQ(rewritten.value().size(), 1u);
  EXPECT_EQ(rewritten.value()[0].side, "buy");
  quolva::MutexLock lock(state_->mutex());
  ASSERT_EQ(inside(*state_).pairs.size(), 1u);
  EXPECT_EQ(inside(*state_).pairs[0].side, quolva::Side::kBuy);
  EXPECT_NE(inside(*state_).global_error_line.find(why), std::string::npos) << inside(*state_).global_error_line;
}

TEST_F(SupervisorTest, EndRequestEndsTheRunWithItsStatus) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  // run() goes on across passes and is held in a future of its own, so stop_pass does not see it
  // and only the end request finishes it.
  auto run = std::async(std::launch::async, [this] { return supervisor_->run(); });
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; }));
  // 9 differs from the 1 of an unreadable list, so the status returned can be told apart from that
  // failure.
  supervisor_->request_end(9);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), 9);
}

}  // namespace
