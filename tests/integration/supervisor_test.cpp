// The supervisor's passes and its connection loop, in process, with the real client
// against the sandbox exchange: stop requests, reconnection and the error counters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logs.h"
#include "app/state.h"
#include "app/supervisor.h"
#include "engine/trader.h"
#include "exchange/client.h"
#include "sandbox_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::SandboxProcess;

constexpr const char* kOnePair =
    R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10}])";
constexpr const char* kTwoPairs =
    R"([{"disabled":true,"cur0":"BTC","cur1":"USDT","progress":"buy","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10},
{"disabled":true,"cur0":"ETH","cur1":"USDT","progress":"sell","profit":50,"noise":0.1,"amountbuy":10,"amountsell":10}])";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/quolva-supervisor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "logs");
    std::filesystem::current_path(dir_);
    std::string error;
    ASSERT_TRUE(quolva::logs::open_log_files_at("logs/status.txt", "logs/orders.txt", error)) << error;
    quolva::logs::set_diagnostic(true);
    quolva::logs::set_diagnostic_sink([this](std::string_view line) {
      std::lock_guard lock(diag_mutex_);
      diag_.emplace_back(line);
    });
    {
      std::lock_guard lock(quolva::state_mutex);
      quolva::pairs.clear();
      quolva::stored_pairs.clear();
      quolva::failed_stream_opens = quolva::stream_error_reports = quolva::failed_balance_requests = 0;
      quolva::change_count = 0;
      quolva::global_error_line.clear();
      quolva::counted_events = 1;  // keeps the periodic log trimming out of the way
    }
    quolva::run_marker_written = true;
    quolva::set_reconnect_pause(200ms);
  }

  void TearDown() override {
    stop_pass();
    quolva::logs::set_diagnostic_sink({});
    quolva::client = nullptr;
    client_.reset();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  void use_client(const std::string& stream_url) {
    exchange::ClientConfig config;
    config.api_key = "sandbox-key";
    config.api_secret = "sandbox-secret";
    config.api_url = sandbox_.rest_url();
    config.stream_url = stream_url;
    config.connect_timeout_ms = 2000;
    config.stall_timeout_ms = 2000;
    config.stream_silence_timeout_ms = 5000;
    client_ = exchange::make_client(config);
    quolva::client = client_.get();
    auto info = client_->exchange_info();
    ASSERT_TRUE(info.ok()) << info.error().text;
    std::lock_guard lock(quolva::state_mutex);
    quolva::exchange_info_in_use = std::make_shared<const exchange::ExchangeInfo>(std::move(info.value()));
  }

  void write_pairs(const std::string& json) { std::ofstream("config/exchange.cfg") << json; }

  void start_pass() {
    pass_ = std::async(std::launch::async, [] { quolva::run_pass(); });
  }

  // Sends a stop request and waits for the pass to end; false when it did not.
  bool stop_pass() {
    if (!pass_.valid()) return true;
    quolva::request_stop();
    const bool ended = pass_.wait_for(10s) == std::future_status::ready;
    if (ended) pass_.get();
    return ended;
  }

  int diag_count(const std::string& needle) {
    std::lock_guard lock(diag_mutex_);
    int n = 0;
    for (const auto& line : diag_) n += line.find(needle) != std::string::npos;
    return n;
  }

  float best_ask(int i) {
    std::lock_guard lock(quolva::state_mutex);
    return static_cast<std::size_t>(i) < quolva::pairs.size() ? quolva::pairs[i].best_ask : 0;
  }

  SandboxProcess sandbox_;
  std::unique_ptr<exchange::Client> client_;
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_;
  std::future<void> pass_;
};

TEST_F(SupervisorTest, StopRequestEndsThePassAndTheNextPassReloadsThePairList) {
  use_client(sandbox_.stream_url());
  write_pairs(kOnePair);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(0) > 0; })) << "no depth event reached the pair";
  {
    std::lock_guard lock(quolva::state_mutex);
    EXPECT_EQ(quolva::change_count, 1);
    EXPECT_EQ(quolva::global_info_line.substr(quolva::global_info_line.find(" > ")), " > Start ... ");
  }
  ASSERT_TRUE(stop_pass());

  // The pair kept across the pass keeps its counters; the new one starts fresh.
  int64_t kept_count;
  {
    std::lock_guard lock(quolva::state_mutex);
    kept_count = quolva::pairs[0].activity_count;
  }
  write_pairs(kTwoPairs);
  start_pass();
  ASSERT_TRUE(eventually([&] { return best_ask(1) > 0; }));
  std::lock_guard lock(quolva::state_mutex);
  EXPECT_EQ(quolva::change_count, 2);
  ASSERT_EQ(quolva::pairs.size(), 2u);
  EXPECT_GE(quolva::pairs[0].activity_count, kept_count);
  EXPECT_EQ(quolva::pairs_in_force.size(), 2u);
  EXPECT_EQ(quolva::profit_rows.size(), 2u);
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
  std::lock_guard lock(quolva::state_mutex);
  EXPECT_EQ(quolva::change_count, 1);
  EXPECT_EQ(quolva::stream_error_reports, 1);
}

TEST_F(SupervisorTest, ThirdFailedOpenInARowReachesTheGlobalErrorLine) {
  // A stream address where nothing listens: every open fails.
  use_client("ws://127.0.0.1:1");
  write_pairs(kOnePair);
  quolva::set_reconnect_pause(400ms);
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("WS> ") >= 2; }));
  {
    std::lock_guard lock(quolva::state_mutex);
    // Read under the lock: a third failure's dashboard line waits for it.
    if (diag_count("WS> ") == 2) {
      EXPECT_EQ(quolva::global_error_line, "") << "set before the third failure";
    }
  }
  ASSERT_TRUE(eventually([&] { return diag_count("WS> ") >= 3; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(quolva::state_mutex);
    return quolva::global_error_line.find(" > WS>") != std::string::npos;
  }));
  std::lock_guard lock(quolva::state_mutex);
  EXPECT_EQ(quolva::failed_stream_opens, 2) << "the counter stops at 2";
}

TEST_F(SupervisorTest, StopRequestWithNoConnectionOpenDoesNotWaitAndStartsANewPass) {
  use_client("ws://127.0.0.1:1");
  write_pairs(kOnePair);
  quolva::set_reconnect_pause(std::chrono::milliseconds(60000));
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
  EXPECT_EQ(diag_count("Connecting ..."), 1);
}

TEST_F(SupervisorTest, EmptyPairListOpensNoStreamAndWaitsForAStopRequest) {
  use_client(sandbox_.stream_url());
  write_pairs("[]");
  start_pass();
  ASSERT_TRUE(eventually([&] { return diag_count("Start ... ") == 1; }));
  EXPECT_EQ(pass_.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(diag_count("Connecting ..."), 0);
  EXPECT_TRUE(stop_pass());
}

}  // namespace

namespace {

TEST(SupervisorPass, UnreadablePairListAtANewPassEndsTheProcessWithStatus1) {
  // Forked, not re-run: the child must see this test's directory. The pass ends
  // before it starts any thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto old_cwd = std::filesystem::current_path();
  char tmpl[] = "/tmp/quolva-pass-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "config" / "exchange.cfg") << R"([{"cur0":"BTC","cur1":"USDT","amountbuy":50.5}])";
  std::filesystem::current_path(dir);

  EXPECT_EXIT(
      {
        std::string error;
        quolva::logs::open_log_files_at("logs/status.txt", "logs/orders.txt", error);
        quolva::run_pass();
      },
      ::testing::ExitedWithCode(1), "");

  std::ifstream status(dir / "logs" / "status.txt");
  const std::string log((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ERROR  : "), std::string::npos) << log;
  EXPECT_NE(log.find("amountbuy"), std::string::npos) << log;
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
