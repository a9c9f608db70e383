/*
 * Exercises the dashboard's text lines and the saving of the pair list, both of which work on
 * global state. The base fixture resets that state and captures the diagnostic log, and the
 * derived one adds a temporary working directory with its own log files. Tests take state_mutex
 * before they call set_dashboard_line or save_pair_list. A failed save is followed through to the
 * places where it must appear: the status log and the global error line.
 */
#include "../test_files.h"
#include "app/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "app/logs.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

using test_files::read_all;
// Two pairs, empty dashboard lines, the diagnostic log captured.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    logs::set_diagnostic(true);
    // The sink holds a pointer to this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    logs::set_diagnostic_sink([this](std::string_view e) { diag_.emplace_back(e); });
  }
  // The records are globals shared by the whole test program; whatever stayed in them would be
  // seen by later tests.
  void TearDown() override {
    logs::set_diagnostic_sink({});
    pairs.clear();
    stored_pairs.clear();
    global_info_line.clear();
    global_error_line.clear();
    run_mode_mark.clear();
  }
  // Clears the records in place: the cases below hold pointers into them.
  void reset() {
    // Once there are two elements this changes nothing, and the loop below assigns into them, so
    // their addresses stay valid. Clearing and refilling the vector would not guarantee that.
    pairs.resize(2);
    for (auto& v : pairs) v = PairState{};
    global_info_line.clear();
    global_error_line.clear();
    run_mode_mark.clear();
    diag_.clear();
  }
  std::vector<std::string> diag_;
};

// The alternatives for the day allow 1 to 31 without a leading zero, so "05 Jan" does not match.
const std::string kDashTime = R"(([1-9]|[12]\d|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d)";

TEST_F(StateTest, DashboardTimeHasDayWithoutLeadingZeroAndMonthName) {
  EXPECT_TRUE(std::regex_match(dashboard_time_now(), std::regex(kDashTime))) << dashboard_time_now();
}

TEST_F(StateTest, EachLevelSetsItsSlot) {
  struct Case {
    int index;
    int level;
    std::string* slot;
  };
  // Index -1 selects the global lines. Levels 0, 1 and 2 go to the info, order and error line.
  const Case cases[] = {
      {0, 0, &pairs[0].info_line}, {1, 0, &pairs[1].info_line}, {1, 1, &pairs[1].order_line},
      {0, 2, &pairs[0].error_line},  {-1, 0, &global_info_line},         {-1, 2, &global_error_line},
  };
  for (const auto& c : cases) {
    // Runs before the lock is taken and leaves all slots empty, so the count below sees only what
    // this case wrote.
    reset();
    std::lock_guard lock(state_mutex);
    set_dashboard_line("msg " + std::to_string(c.level), c.index, c.level);
    EXPECT_TRUE(std::regex_match(*c.slot, std::regex(kDashTime + " > msg " + std::to_string(c.level))))
        << c.index << "/" << c.level << ": " << *c.slot;
    // Nothing but that slot changed.
    int set = 0;
    for (const std::string* s : {&pairs[0].info_line, &pairs[0].order_line, &pairs[0].error_line,
                                 &pairs[1].info_line, &pairs[1].order_line, &pairs[1].error_line, &global_info_line,
                                 &global_error_line}) {
      set += !s->empty();
    }
    EXPECT_EQ(set, 1) << c.index << "/" << c.level;
    // Of the three levels only errors are passed on to the diagnostic log.
    EXPECT_EQ(diag_.size(), c.level == 2 ? 1u : 0u);
  }
}

TEST_F(StateTest, OtherLevelsAndGlobalOrderProgressChangeNothing) {
  std::lock_guard lock(state_mutex);
  for (int level : {3, -1, 7}) {
    set_dashboard_line("x", 0, level);
    set_dashboard_line("x", -1, level);
  }
  // Order progress belongs to a pair, and there is no global line for it, so level 1 with index -1
  // is dropped.
  set_dashboard_line("x", -1, 1);
  for (const auto& v : pairs) EXPECT_TRUE(v.info_line.empty() && v.order_line.empty() && v.error_line.empty());
  EXPECT_TRUE(global_info_line.empty());
  EXPECT_TRUE(global_error_line.empty());
  EXPECT_TRUE(diag_.empty());
}

TEST_F(StateTest, SecondLineReplacesTheFirstAndTestMarkLeadsWithoutBlank) {
  std::lock_guard lock(state_mutex);
  set_dashboard_line("first", -1, 2);
  // Set between the two calls, so the second line has the mark and, as the pattern is matched in
  // full, nothing of the first.
  run_mode_mark = "*TEST*";
  set_dashboard_line("second", -1, 2);
  EXPECT_TRUE(std::regex_match(global_error_line, std::regex(R"(\*TEST\*)" + kDashTime + " > second"))) << global_error_line;
  ASSERT_EQ(diag_.size(), 2u);
  // The first 20 characters are the log's own prefix, which varies from run to run and is skipped.
  EXPECT_EQ(diag_[1].substr(20), "logD-> " + global_error_line + "\n");
}

TEST_F(StateTest, GlobalErrorReachesTheDiagnosticLogOnlyWhileItIsOn) {
  std::lock_guard lock(state_mutex);
  // Switching the log off must silence only the log; the dashboard line is still written.
  logs::set_diagnostic(false);
  set_dashboard_line("quiet", -1, 2);
  logs::set_diagnostic(true);
  EXPECT_TRUE(diag_.empty());
  EXPECT_NE(global_error_line.find("quiet"), std::string::npos);
}

// save_pair_list works on config/exchange.cfg under the working directory.
class WriteConfigexTest : public StateTest {
 protected:
  // The base goes first, so that the globals are clean before the directory is changed and the log
  // files are opened.
  void SetUp() override {
    StateTest::SetUp();
    dir_ = test_files::make_temp_dir("quolva-state");
    ASSERT_FALSE(dir_.empty());
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    std::string error;
    ASSERT_TRUE(logs::open_log_files_at((dir_ / "status.txt").string(), (dir_ / "orders.txt").string(), error));
  }
  void TearDown() override {
    // The old working directory is restored before the temporary one is deleted, so the process is
    // not left in a directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    StateTest::TearDown();
  }
  fs::path dir_, old_cwd_;
};

TEST_F(WriteConfigexTest, WritesTheListInTheFileLayout) {
  // save_pair_list does not create this directory itself, as the failure test below shows.
  fs::create_directory(dir_ / "config");
  PairConfig row;
  row.base_asset = "BTC";
  row.quote_asset = "USDT";
  row.last_buy_price = 0.1f;
  stored_pairs = {row};
  std::lock_guard lock(state_mutex);
  save_pair_list();
  std::string expected;
  // The expected text comes from the same serialiser, so this checks that the file holds exactly
  // that text, not what the layout looks like.
  ASSERT_TRUE(pair_list_text(stored_pairs, expected));
  EXPECT_EQ(read_all(dir_ / "config" / "exchange.cfg"), expected);
  EXPECT_TRUE(global_error_line.empty());
}

TEST_F(WriteConfigexTest, FailuresGoToTheLogsAndTheGlobalErrorLine) {
  PairConfig row;
  // JSON has no notation for NaN, so saving fails while the text is being built, before any file
  // is touched.
  row.noise_pct = std::numeric_limits<float>::quiet_NaN();
  stored_pairs = {row};
  std::lock_guard lock(state_mutex);
  save_pair_list();  // not serialisable
  EXPECT_TRUE(std::regex_match(global_error_line, std::regex(kDashTime + " > writeconfigexfile json err!"))) << global_error_line;

  // A list that can be serialised, so that this time the failure comes from the file system.
  stored_pairs = {PairConfig{}};
  save_pair_list();  // no config directory
  EXPECT_NE(global_error_line.find(" > cannot create a temporary file in config: No such file or directory"),
            std::string::npos)
      << global_error_line;
  const std::string status = read_all(dir_ / "status.txt");
  EXPECT_NE(status.find("ERROR  : "), std::string::npos);
  EXPECT_NE(status.find("not a finite number"), std::string::npos) << status;
  EXPECT_NE(status.find("No such file or directory"), std::string::npos) << status;
  // A failed save must neither alter the list in memory nor create the missing directory.
  EXPECT_EQ(stored_pairs, std::vector<PairConfig>{PairConfig{}});
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

}  // namespace
}  // namespace quolva
