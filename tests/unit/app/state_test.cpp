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
    logs::set_diagnostic_sink([this](std::string_view e) { diag_.emplace_back(e); });
  }
  void TearDown() override {
    logs::set_diagnostic_sink({});
    vars_ex.clear();
    configex.clear();
    log_info_g.clear();
    log_err_g.clear();
    teststr.clear();
  }
  // Clears the records in place: the cases below hold pointers into them.
  void reset() {
    vars_ex.resize(2);
    for (auto& v : vars_ex) v = Vars_ex_{};
    log_info_g.clear();
    log_err_g.clear();
    teststr.clear();
    diag_.clear();
  }
  std::vector<std::string> diag_;
};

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
  const Case cases[] = {
      {0, 0, &vars_ex[0].Log_info}, {1, 0, &vars_ex[1].Log_info}, {1, 1, &vars_ex[1].Log_opt},
      {0, 2, &vars_ex[0].Log_err},  {-1, 0, &log_info_g},         {-1, 2, &log_err_g},
  };
  for (const auto& c : cases) {
    reset();
    std::lock_guard lock(state_mutex);
    logD("msg " + std::to_string(c.level), c.index, c.level);
    EXPECT_TRUE(std::regex_match(*c.slot, std::regex(kDashTime + " > msg " + std::to_string(c.level))))
        << c.index << "/" << c.level << ": " << *c.slot;
    // Nothing but that slot changed.
    int set = 0;
    for (const std::string* s : {&vars_ex[0].Log_info, &vars_ex[0].Log_opt, &vars_ex[0].Log_err,
                                 &vars_ex[1].Log_info, &vars_ex[1].Log_opt, &vars_ex[1].Log_err, &log_info_g,
                                 &log_err_g}) {
      set += !s->empty();
    }
    EXPECT_EQ(set, 1) << c.index << "/" << c.level;
    EXPECT_EQ(diag_.size(), c.level == 2 ? 1u : 0u);
  }
}

TEST_F(StateTest, OtherLevelsAndGlobalOrderProgressChangeNothing) {
  std::lock_guard lock(state_mutex);
  for (int level : {3, -1, 7}) {
    logD("x", 0, level);
    logD("x", -1, level);
  }
  logD("x", -1, 1);
  for (const auto& v : vars_ex) EXPECT_TRUE(v.Log_info.empty() && v.Log_opt.empty() && v.Log_err.empty());
  EXPECT_TRUE(log_info_g.empty());
  EXPECT_TRUE(log_err_g.empty());
  EXPECT_TRUE(diag_.empty());
}

TEST_F(StateTest, SecondLineReplacesTheFirstAndTestMarkLeadsWithoutBlank) {
  std::lock_guard lock(state_mutex);
  logD("first", -1, 2);
  teststr = "*TEST*";
  logD("second", -1, 2);
  EXPECT_TRUE(std::regex_match(log_err_g, std::regex(R"(\*TEST\*)" + kDashTime + " > second"))) << log_err_g;
  ASSERT_EQ(diag_.size(), 2u);
  EXPECT_EQ(diag_[1].substr(20), "logD-> " + log_err_g + "\n");
}

TEST_F(StateTest, GlobalErrorReachesTheDiagnosticLogOnlyWhileItIsOn) {
  std::lock_guard lock(state_mutex);
  logs::set_diagnostic(false);
  logD("quiet", -1, 2);
  logs::set_diagnostic(true);
  EXPECT_TRUE(diag_.empty());
  EXPECT_NE(log_err_g.find("quiet"), std::string::npos);
}

// writeconfigexfile works on config/exchange.cfg under the working directory.
class WriteConfigexTest : public StateTest {
 protected:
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
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    StateTest::TearDown();
  }
  fs::path dir_, old_cwd_;
};

TEST_F(WriteConfigexTest, WritesTheListInTheFileLayout) {
  fs::create_directory(dir_ / "config");
  Exchange_ row;
  row.Cur0 = "BTC";
  row.Cur1 = "USDT";
  row.Buyvalue = 0.1f;
  configex = {row};
  std::lock_guard lock(state_mutex);
  writeconfigexfile();
  std::string expected;
  ASSERT_TRUE(serialize_exchange_cfg(configex, expected));
  EXPECT_EQ(read_all(dir_ / "config" / "exchange.cfg"), expected);
  EXPECT_TRUE(log_err_g.empty());
}

TEST_F(WriteConfigexTest, FailuresGoToTheLogsAndTheGlobalErrorLine) {
  Exchange_ row;
  row.Noise = std::numeric_limits<float>::quiet_NaN();
  configex = {row};
  std::lock_guard lock(state_mutex);
  writeconfigexfile();  // not serialisable
  EXPECT_TRUE(std::regex_match(log_err_g, std::regex(kDashTime + " > writeconfigexfile json err!"))) << log_err_g;

  configex = {Exchange_{}};
  writeconfigexfile();  // no config directory
  EXPECT_NE(log_err_g.find(" > cannot create a temporary file in config: No such file or directory"),
            std::string::npos)
      << log_err_g;
  const std::string status = read_all(dir_ / "status.txt");
  EXPECT_NE(status.find("ERROR  : "), std::string::npos);
  EXPECT_NE(status.find("not a finite number"), std::string::npos) << status;
  EXPECT_NE(status.find("No such file or directory"), std::string::npos) << status;
  EXPECT_EQ(configex, std::vector<Exchange_>{Exchange_{}});
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

}  // namespace
}  // namespace quolva
