// The console's What-if runner over stand-in replay programs (shell scripts that
// answer as `quolva replay --whatif --json` does): its progress and result as the
// replay wrote them, a replay that fails, a request that ends the one still running,
// and a query refused before anything starts.
#include "app/whatif_runner.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// Every test gets its own temporary folder for the scripts it writes and any file those scripts
// leave behind. The runners are locals of the test bodies, so they are gone before TearDown
// removes the folder.
class WhatIfRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::make_temp_dir("quolva-runner"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Turns shell lines into a program the runner can start: the interpreter line is put in front
  // and the file is made executable, since a written file is not so by itself.
  std::string program(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    test_files::write_all(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Waits until the state holds `text`; the state then.
  static std::string wait_for(const WhatIfRunner& runner, const std::string& text) {
    // The steady clock keeps the ten seconds true when the wall clock is set meanwhile. On a
    // timeout the last state read is returned, so the caller's check fails and prints it instead
    // of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = runner.state_json();
      if (state.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }

  // Hours and settings are text here, as a request brings them. A setting left empty is one the
  // request does not give.
  static web::WhatIfQuery query(std::string hours = "1", std::string profit = "") {
    web::WhatIfQuery q;
    q.symbol = "BTCUSDT";
    q.hours = std::move(hours);
    q.profit = std::move(profit);
    return q;
  }

  fs::path dir_;
};

TEST_F(WhatIfRunnerTest, ARunReportsItsProgressAndThenItsResultAsTheReplayWroteIt) {
  // The arguments the replay got come back in its result.
  WhatIfRunner runner(program("replay.sh", R"(echo '{"progress":{"done":1,"total":2}}'
echo 'not json'
echo '{"progress":{"done":2,"total":2}}'
echo "{\"result\":{\"args\":\"$*\",\"quote\":\"\u003cUSDT\u003e\"}}"
)"),
                      nullptr);
  // rfind with position 0 matches only at the start, so this is a prefix test: idle, and no run
  // numbered yet.
  EXPECT_EQ(runner.state_json().rfind(R"({"state":"idle","id":0)", 0), 0u);
  auto started = runner.start(query("6", "1:2:0.5"));
  ASSERT_TRUE(started.ok()) << started.error().text;
  const std::string done = wait_for(runner, R"("state":"done")");
  // The line that is no JSON neither failed the run nor disturbed the count, which stands at the
  // second progress line's 2 of 2. The hours went in as the text "6" and come out as a number.
  EXPECT_NE(done.find(R"("state":"done","id":1,"cancelled":0,"ended_previous":false,"pair":"BTCUSDT","hours":6,)"
                      R"("done":2,"total":2,"error":"",)"),
            std::string::npos)
      << done;
  EXPECT_NE(done.find(R"("result":{"args":"replay --whatif --pair BTCUSDT --hours 6 --json --profit 1:2:0.5",)"
                      R"("quote":"\u003cUSDT\u003e"}})"),
            std::string::npos)
      << done;
}

TEST_F(WhatIfRunnerTest, AReplayThatEndsWithoutAResultHasFailedWithItsReason) {
  // The replay's own error text wins when it wrote one. Otherwise the status is named, and a death
  // by signal counts as 128 plus its number, so signal 9 gives 137.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo '{\"error\":\"the recording holds no event of BTCUSDT in the last 1 hour\"}'; exit 2\n",
       R"("error":"the recording holds no event of BTCUSDT in the last 1 hour")"},
      {"exit 3\n", R"("error":"the replay ended with status 3 and no result")"},
      {"kill -9 $$\n", R"("error":"the replay ended with status 137 and no result")"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    WhatIfRunner runner(program("fails" + std::to_string(i) + ".sh", cases[i].first), nullptr);
    ASSERT_TRUE(runner.start(query()).ok());
    const std::string state = wait_for(runner, R"("state":"failed")");
    EXPECT_NE(state.find(cases[i].second), std::string::npos) << state;
  }
  WhatIfRunner absent((dir_ / "no-such-program").string(), nullptr);
  // A program that does not exist still lets start succeed; the failure shows only in the state,
  // so a caller has to read that too.
  ASSERT_TRUE(absent.start(query()).ok());
  const std::string absent_state = wait_for(absent, R"("state":"failed")");
  EXPECT_NE(absent_state.find("cannot be started"), std::string::npos) << absent_state;
}

TEST_F(WhatIfRunnerTest, ANewRequestEndsTheRunStillGoingAndOnlyItsOwnResultShows) {
  const std::string marker = (dir_ / "first-ended").string();
  // The first run would take a minute; ended, it never writes its marker.
  WhatIfRunner runner(program("slow.sh",
                              "case \"$*\" in *'--profit 9'*) echo '{\"progress\":{\"done\":0,\"total\":1}}'; "
                              "sleep 60; echo > " + marker + ";; esac\n"
                              "echo '{\"result\":{\"second\":true}}'\n"),
                      nullptr);
  ASSERT_TRUE(runner.start(query("1", "9")).ok());
  // The second request may come only once the first script has written its progress and is on its
  // way into the sleep. Without this wait the test could pass with no script yet running.
  wait_for(runner, R"("total":1)");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.start(query("24")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the first is killed, not awaited";
  const std::string state = wait_for(runner, R"("state":"done")");
  // The second run takes the next number, 2, and the state carries its hours, 24, with nothing
  // left of the first run but the count of one cancelled.
  EXPECT_NE(state.find(R"("id":2,"cancelled":1,"ended_previous":true,"pair":"BTCUSDT","hours":24,)"), std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("result":{"second":true})"), std::string::npos) << state;
  // Had only the sleep been ended, the shell would have gone on to write the marker. Its absence
  // shows the script itself was stopped.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WhatIfRunnerTest, AQueryThatIsNoWhatIfIsRefusedBeforeAnythingStarts) {
  WhatIfRunner runner(program("never.sh", "echo started > " + (dir_ / "ran").string() + "\n"), nullptr);
  // Each query breaks one rule: hours outside the three allowed, a grid of 100 points (0.1 to 10
  // by 0.1), and a setting of 65 characters.
  const std::vector<std::pair<web::WhatIfQuery, std::string>> refusals = {
      {query("2"), "\"hours\" must be 1, 6 or 24"},
      {query("1", "0.1:10:0.1"), "the grid has 100 points; at most 50"},
      {query("1", std::string(65, '1')), "a setting's text is too long"},
  };
  for (const auto& [q, why] : refusals) {
    auto started = runner.start(q);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, why);
  }
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // The script's file might merely be late, so the state is checked as well: still idle with id 0,
  // a refused query uses up no run number.
  EXPECT_EQ(runner.state_json().rfind(R"({"state":"idle","id":0)", 0), 0u);
}

}  // namespace
}  // namespace quolva
