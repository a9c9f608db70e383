// The trading state's dashboard lines and the saving of the pair list.
#include "engine/trading_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "../test_files.h"
#include "engine/pair_list.h"
#include "trading_state_for_tests.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

using test_files::read_all;

// Two pairs, empty dashboard lines, the diagnostic log captured, and a temp working
// directory whose config/ is made only where a case wants it.
class TradingStateTest : public ::testing::Test {
 protected:
  TradingStateTest() : dir_(test_files::make_temp_dir("quolva-state")) {}
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // Each diagnostic entry is kept as its own element, so the tests can count entries as well as
    // read them.
    log_.set_diagnostic_sink([this](std::string_view e) { diag_.emplace_back(e); });
    ASSERT_TRUE(log_.open((dir_ / "status.txt").string(), (dir_ / "orders.txt").string()).ok());
    inside(state_).pairs.resize(2);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The order of declaration matters: the initialiser of state_ uses both dir_ and log_, and
  // members are built in the order they are declared.
  fs::path dir_;
  Log log_;
  TradingState state_{log_, (dir_ / "config" / "exchange.cfg").string(), ""};
  std::vector<std::string> diag_;
};

// Matches a day without a leading zero (7 passes, 07 does not), a month name, a year and a time.
// The alternatives are in brackets, so other text can be joined before or after the pattern.
const std::string kDashTime = R"(([1-9]|[12]\d|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d)";

TEST(DashboardTime, HasDayWithoutLeadingZeroAndMonthName) {
  EXPECT_TRUE(std::regex_match(dashboard_time_now(), std::regex(kDashTime))) << dashboard_time_now();
}

// 'x' a failure, 'o' a success or "resetlogs": which failures are shown, and the count.
TEST(FailureRun, OnlyTheThirdFailureInARowAndLaterOnesAreShown) {
  struct Case {
    const char* events;
    const char* shown;  // per event: '!' shown, '.' not
    int32_t count;
  };
  // The count stops at 2: the first two failures raise it, and later ones are shown without
  // raising it. So five failures in a row give "..!!!" and a count of 2, and a success in between
  // starts again from 0.
  const Case cases[] = {
      {"xx", "..", 2}, {"xxx", "..!", 2}, {"xxxxx", "..!!!", 2}, {"xxoxx", ".....", 2},
      {"xxxoxxx", "..!...!", 2}, {"xo", "..", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    FailureRun run;
    std::string shown;
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 'x') {
        shown += run.failed() ? '!' : '.';
      } else {
        run.reset();
        shown += '.';
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(run.count(), c.count);
  }
}

// Clears all the lines before each case, sets one, then counts the lines that are not empty, so a
// message that also landed in a wrong slot is caught.
TEST_F(TradingStateTest, EachLevelSetsItsSlotAndNothingElse) {
  struct Case {
    int pair;  // -1: the global lines
    LineLevel level;
    std::string* slot;
  };
  MutexLock lock(state_.mutex());
  auto& p = inside(state_).pairs;
  // The slots point into the pair vector and the global lines, so the vector must not be resized
  // while the cases run.
  const Case cases[] = {
      {0, LineLevel::kInfo, &p[0].info_line},          {1, LineLevel::kInfo, &p[1].info_line},
      {1, LineLevel::kOrderProgress, &p[1].order_line}, {0, LineLevel::kError, &p[0].error_line},
      {-1, LineLevel::kInfo, &inside(state_).global_info_line}, {-1, LineLevel::kError, &inside(state_).global_error_line},
      {-1, LineLevel::kOrderProgress, nullptr},  // there is no global order-progress line
      {2, LineLevel::kInfo, nullptr},            // a position outside the list changes nothing
  };
  for (const auto& c : cases) {
    for (auto& v : p) v.info_line = v.order_line = v.error_line = "";
    inside(state_).global_info_line.clear();
    inside(state_).global_error_line.clear();
    diag_.clear();
    if (c.pair < 0) {
      state_.set_global_line(c.level, "msg");
    } else {
      state_.set_pair_line(c.pair, c.level, "msg");
    }
    // A null slot marks a call that must be ignored; the count below then has to be 0.
    if (c.slot) {
      EXPECT_TRUE(std::regex_match(*c.slot, std::regex(kDashTime + " > msg"))) << *c.slot;
    }
    int set = 0;
    for (const std::string* s : {&p[0].info_line, &p[0].order_line, &p[0].error_line, &p[1].info_line,
                                 &p[1].order_line, &p[1].error_line, &inside(state_).global_info_line,
                                 &inside(state_).global_error_line}) {
      set += !s->empty();
    }
    EXPECT_EQ(set, c.slot ? 1 : 0) << c.pair;
    // Only the error level reaches the diagnostic log, for a pair and for the global lines alike.
    EXPECT_EQ(diag_.size(), c.level == LineLevel::kError ? 1u : 0u) << c.pair;
  }
}

TEST_F(TradingStateTest, SecondLineReplacesTheFirstAndTheRunModeMarkLeadsWithoutBlank) {
  // Shares the captured log but carries a run mode mark, which comes straight before the time with
  // no blank between.
  TradingState testnet(log_, (dir_ / "x").string(), "*TEST*");
  MutexLock lock(testnet.mutex());
  testnet.set_global_line(LineLevel::kError, "first");
  testnet.set_global_line(LineLevel::kError, "second");
  EXPECT_TRUE(std::regex_match(inside(testnet).global_error_line, std::regex(R"(\*TEST\*)" + kDashTime + " > second")))
      << inside(testnet).global_error_line;
  // The second message replaces the first on the dashboard, but the diagnostic log keeps both.
  ASSERT_EQ(diag_.size(), 2u);
  // The first 20 characters of the entry are skipped; the rest is the tag, the whole dashboard
  // line with its mark, and a newline.
  EXPECT_EQ(diag_[1].substr(20), "logD-> " + inside(testnet).global_error_line + "\n");
}

TEST_F(TradingStateTest, GlobalErrorReachesTheDiagnosticLogOnlyWhileItIsOn) {
  MutexLock lock(state_.mutex());
  log_.set_diagnostic(false);
  state_.set_global_line(LineLevel::kError, "quiet");
  // Turned on again before the check, so an entry merely held back while the log was off would
  // have a chance to appear. The dashboard line is set either way.
  log_.set_diagnostic(true);
  EXPECT_TRUE(diag_.empty());
  EXPECT_NE(inside(state_).global_error_line.find("quiet"), std::string::npos);
}

TEST_F(TradingStateTest, SaveWritesTheListInTheFileLayout) {
  fs::create_directory(dir_ / "config");
  PairConfig row;
  row.base_asset = "BTC";
  row.quote_asset = "USDT";
  row.last_buy_price = 0.1f;
  MutexLock lock(state_.mutex());
  inside(state_).stored_pairs = {row};
  state_.save_pair_list();
  // The expected text comes from the same function that lays out the list, so this checks that the
  // file holds exactly that text, not what the layout is.
  auto expected = pair_list_text(inside(state_).stored_pairs);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(read_all(dir_ / "config" / "exchange.cfg"), expected.value());
  EXPECT_TRUE(inside(state_).global_error_line.empty());
}

// The lock is free while the file is written and synced, so the stream and the web
// threads never wait on the disk.
TEST_F(TradingStateTest, SaveDropsTheLockWhileWriting) {
  fs::create_directory(dir_ / "config");
  MutexLock lock(state_.mutex());
  inside(state_).stored_pairs = {PairConfig{}};
  std::atomic<bool> lock_was_free{false};
  // Tries at most 2000 times with a pause of 50 microseconds, at least a tenth of a second in all,
  // so the test ends even if the lock is never free.
  std::thread probe([&] {
    for (int i = 0; i < 2000 && !lock_was_free; ++i) {
      // The main thread holds the lock from before the probe starts until after the join, except
      // where save_pair_list lets it go. One successful try is therefore enough proof.
      if (state_.mutex().try_lock()) {
        lock_was_free = true;
        state_.mutex().unlock();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // A single save may be over before the probe gets a try in, so the save is repeated until the
  // lock was seen free, at most 200 times.
  for (int i = 0; i < 200 && !lock_was_free; ++i) state_.save_pair_list();
  // Joining with the lock still held cannot deadlock, because the probe only tries the lock and
  // never waits for it.
  probe.join();
  EXPECT_TRUE(lock_was_free);
}

TEST_F(TradingStateTest, SaveFailuresGoToTheLogsAndTheGlobalErrorLine) {
  PairConfig row;
  // A NaN has no JSON form, so this save fails while the text is being made, before the file
  // matters.
  row.noise_pct = std::numeric_limits<float>::quiet_NaN();
  MutexLock lock(state_.mutex());
  inside(state_).stored_pairs = {row};
  state_.save_pair_list();  // not serialisable
  // The dashboard gets a short fixed message, while the reason, a number that is not finite, goes
  // to the status file checked below.
  EXPECT_TRUE(std::regex_match(inside(state_).global_error_line, std::regex(kDashTime + " > writeconfigexfile json err!")))
      << inside(state_).global_error_line;

  // This row can be written as text, so the second failure comes from the missing directory alone.
  inside(state_).stored_pairs = {PairConfig{}};
  state_.save_pair_list();  // no config directory
  EXPECT_NE(inside(state_).global_error_line.find(" > cannot create a temporary file in " + (dir_ / "config").string() +
                                          ": No such file or directory"),
            std::string::npos)
      << inside(state_).global_error_line;
  const std::string status = read_all(dir_ / "status.txt");
  EXPECT_NE(status.find("ERROR  : "), std::string::npos);
  EXPECT_NE(status.find("not a finite number"), std::string::npos) << status;
  EXPECT_NE(status.find("No such file or directory"), std::string::npos) << status;
  // A failed save leaves the list in memory as it was, and it does not create the missing
  // directory.
  EXPECT_EQ(inside(state_).stored_pairs, std::vector<PairConfig>{PairConfig{}});
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

}  // namespace
}  // namespace quolva
