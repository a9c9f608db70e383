// A whole update cycle through the real launcher and the real daemon: the page's
// commands stage a new version, "Update & Restart" ends the daemon with 99, the
// launcher installs the staged program and starts it, and the next start shows the
// outcome. A new version that never reaches market data is rolled back.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "archive_maker.h"
#include "base/version.h"
#include "client_support.h"
#include "daemon_process.h"
#include "sandbox_process.h"
#include "spawn.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;

using testing_support::kBtcUsdtBuying;

// The launcher running in the daemon fixture's working directory, with the daemon
// binary as its program.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  LauncherUpdateTest()
      : scenario_(R"({"tick_ms":200,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000"}})"),
        sandbox_(scenario_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.write_config(daemon_.sandbox_settings(sandbox_)));
    ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
    std::filesystem::copy_file(QUOLVA_BIN, dir() + "/quolva");
    // Its update helper stands beside it, as the launcher and the package keep it.
    std::filesystem::copy_file(std::filesystem::path(QUOLVA_BIN).parent_path() / "quolva-update",
                               dir() + "/quolva-update");
    // Room for a loaded machine to start the new version and see its first event.
    ::setenv("QUOLVA_UPDATE_WAIT_S", "10", 1);
    ::setenv("QUOLVA_BACKOFF_START_S", "1", 1);
    testing_support::SpawnOptions options;
    options.work_dir = dir();
    options.stderr_to = testing_support::Output::kFile;
    options.output_file = dir() + "/launcher.err";
    std::string error;
    ASSERT_TRUE(testing_support::spawn({QUOLVA_LAUNCHER, "-v"}, options, launcher_, error)) << error;
    HttpResult login = daemon_.log_in(false, std::chrono::seconds(20));
    ASSERT_EQ(login.status, 303) << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
  }
  void TearDown() override {
    if (launcher_.pid > 0) testing_support::stop_child(launcher_.pid, std::chrono::seconds(15));
  }

  const std::string& dir() const { return daemon_.dir(); }

  // Offers a new version whose program is `program`.
  void offer(const std::string& program) {
    using namespace test_archives;
    ASSERT_TRUE(daemon_.write_file("offered.tar.bz2", make({file("quolva", program, 0755)})));
    boost::json::object body{{"offer", {{"version", "9.9.9 270101T0000"}, {"info", "test release"}}},
                             {"files", {{"quolva-test.tar.bz2", dir() + "/offered.tar.bz2"}}}};
    ASSERT_EQ(sandbox_.post_json("/sandbox/update", boost::json::serialize(body)).status, 200);
  }

  // The status reply, once the daemon answers (it may be restarting).
  std::string status() const {
    HttpResult r = daemon_.request("POST", "/update?c=status", "", {{"Cookie", cookie_}}, false,
                                   std::chrono::seconds(1));
    return r.status == 200 ? r.body : "";
  }
  std::string command(const std::string& c) const {
    return daemon_.request("POST", "/update?c=" + c, "", {{"Cookie", cookie_}}).body;
  }

  // Stages the offered version and asks for the update; true once the daemon took it.
  bool download_and_update() {
    if (command("btn_dl") != R"({"status":1})") return false;
    if (!wait_until([&] { return status() == R"({"status":2})"; }, std::chrono::seconds(20))) return false;
    return command("btn_update") == R"({"status":3})";
  }

  // Waits for the report of the next start; "" when none came.
  std::string report_after_restart() {
    std::string last;
    wait_until([&] {
      last = status();
      return last.starts_with(R"({"status":4)");
    }, std::chrono::seconds(40));
    return last;
  }

  std::string launcher_log() const { return daemon_.read_file("launcher.err").value_or(""); }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
  testing_support::Child launcher_;
  std::string cookie_;
};

TEST_F(LauncherUpdateTest, ANewVersionThatReachesMarketDataIsKept) {
  // The new version is the same daemon behind a small script, so the test can tell
  // which program the launcher runs.
  const std::string new_program = std::string("#!/bin/sh\n# new version\nexec ") + QUOLVA_BIN + " \"$@\"\n";
  ASSERT_NO_FATAL_FAILURE(offer(new_program));
  ASSERT_TRUE(download_and_update()) << launcher_log();
  EXPECT_EQ(report_after_restart(), std::string(R"({"status":4,"statusinfo":"1,New version installed,)") +
                                        "Current Version is: " + quolva::kVersion + R"("})")
      << launcher_log();
  EXPECT_EQ(status(), R"({"status":0})");
  EXPECT_EQ(daemon_.read_file("quolva").value_or(""), new_program);
  EXPECT_TRUE(daemon_.file_exists("quolva.prev"));
  EXPECT_TRUE(wait_until([&] { return daemon_.file_exists(".prgrunok"); }, std::chrono::seconds(20)));
}

TEST_F(LauncherUpdateTest, ANewVersionThatNeverReachesMarketDataIsRolledBack) {
  ASSERT_NO_FATAL_FAILURE(offer("#!/bin/sh\nexec sleep 600\n"));
  ASSERT_TRUE(download_and_update()) << launcher_log();
  const std::string report = report_after_restart();
  EXPECT_TRUE(report.starts_with(R"({"status":4,"statusinfo":"0,)")) << report << "\n" << launcher_log();
  EXPECT_NE(report.find("Current Version is: " + std::string(quolva::kVersion)), std::string::npos) << report;
  // The program in place is the daemon again.
  EXPECT_EQ(std::filesystem::file_size(dir() + "/quolva"), std::filesystem::file_size(QUOLVA_BIN));
}

}  // namespace
