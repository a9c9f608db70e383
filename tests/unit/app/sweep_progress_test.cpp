// What a sweep says while it runs: a first line, one about every 5 % of its points,
// and a last one with the time and the rate; every line whole.
#include "app/sweep_progress.h"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quolva {
namespace {

// A line break at the very end adds no empty line, so the size is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SweepProgress, ALineAboutEveryFivePercentAndTheRateAtTheEnd) {
  std::ostringstream err;
  {
    SweepProgress progress("shard 1/3", 14016, 4, err);
    // Four workers at once: every line still comes whole.
    std::vector<std::thread> workers;
    // Four workers with 3,504 points each make exactly the 14,016 announced.
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (int i = 0; i < 3504; ++i) progress.point_done(1000);
      });
    // All workers are joined before finish(), so the last line can count every point.
    for (std::thread& worker : workers) worker.join();
    progress.finish();
  }
  const auto lines = lines_of(err.str());
  // 5 % of 14,016 is 700.8, and the first progress line stands at 700. Steps of 700 fit 20 times,
  // which with the first and last lines makes 22; one fewer is tolerated.
  ASSERT_GE(lines.size(), 21u) << err.str();
  EXPECT_EQ(lines.front(), "shard 1/3: 14,016 points on 4 worker threads");
  EXPECT_EQ(lines[1].rfind("shard 1/3: 700 of 14,016 points, 0 s, ", 0), 0u) << lines[1];
  // Leaves out the first and last lines, which have their own wording.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" of 14,016 points, "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" point-events/s")) << lines[i];
  }
  EXPECT_LE(lines.size(), 22u) << "about one a 5 %";
  EXPECT_EQ(lines.back().rfind("shard 1/3: 14,016 of 14,016 points in 0 s, ", 0), 0u) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" point-events/s")) << lines.back();
}

TEST(SweepProgress, OnePointOneThreadAndTheFiguresAsPeopleReadThem) {
  std::ostringstream err;
  SweepProgress progress("sweep", 1, 1, err);
  progress.point_done(5);
  progress.finish();
  EXPECT_EQ(lines_of(err.str()).front(), "sweep: 1 point on 1 worker thread");
  // A sweep of one point has only its opening and closing lines, with no progress line between
  // them.
  EXPECT_EQ(lines_of(err.str()).size(), 2u) << err.str();
  const std::vector<std::pair<int64_t, std::string>> numbers = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {14016, "14,016"}, {1234567, "1,234,567"}, {-4100, "-4,100"}};
  for (const auto& [n, text] : numbers) EXPECT_EQ(grouped(n), text);
  using std::chrono::seconds;
  // Only the larger units are shown: 130 s is 2 min 10 s, and 3,900 s is 1 h 5 min with no seconds
  // given.
  const std::vector<std::pair<seconds, std::string>> spans = {
      {seconds(38), "38 s"}, {seconds(130), "2 min 10 s"}, {seconds(3900), "1 h 5 min"}};
  for (const auto& [span, text] : spans) EXPECT_EQ(duration_text(span), text);
}

}  // namespace
}  // namespace quolva
