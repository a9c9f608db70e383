/*
 * Drives the logger through real files in a fresh temp directory and reads them back, so what is
 * checked is the bytes on disk. The fixture opens one log on a status and an order file and
 * collects diagnostic entries in memory through a sink. The tests check each channel's line
 * format, the escaping of control characters, the trimming to 20000 bytes, also while other
 * threads write, and how a log file is created. Expected entries are regular expressions, since
 * date, time and source line vary from run to run.
 */
#include "../test_files.h"
#include "base/log.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace quolva {
namespace {

namespace fs = std::filesystem;

using test_files::read_all;
using test_files::write_all;
// Log files in a temp directory and the diagnostic log captured in memory.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("quolva-logs");
    ASSERT_FALSE(dir_.empty());
    status_ = dir_ / "status.txt";
    orders_ = dir_ / "orders.txt";
    ASSERT_TRUE(log_.open(status_.string(), orders_.string()).ok());
    // The sink can run on whichever thread logs, so it takes the lock, and it stores its own
    // string because the view is only borrowed for the call.
    log_.set_diagnostic_sink([this](std::string_view entry) {
      std::lock_guard lock(diag_mutex_);
      diag_.emplace_back(entry);
    });
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns a copy made under the lock, so a caller can loop over it while further entries arrive.
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(diag_mutex_);
    return diag_;
  }

  fs::path dir_, status_, orders_;
  Log log_;
  std::mutex diag_mutex_;
  std::vector<std::string> diag_;
};

// Ends in a space, so a pattern goes straight on with the text after it. A match is 20 characters
// long, 10 for the date, 8 for the time and 2 spaces, and the missing orders file test cuts
// exactly that many.
const std::string kDateTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

::testing::AssertionResult Matches(const std::string& text, const std::string& pattern) {
  // The whole text has to match, not a part of it, so an extra entry or a missing line end fails
  // too.
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not match " << pattern;
}

TEST_F(LogsTest, EntriesHaveTheirChannelsLineFormat) {
  log_.info(join("start", 5, 1.5f, true));
  log_.error(join("failed:", std::string("x")));
  // This message brings its own line end, the others do not, yet each entry must end in exactly
  // one.
  log_.error(format("Symbol %s not found!\n", "BTCUSDT"));
  log_.order(join("OrderID :", 42, "FILLED"));
  log_.diag("diag", 7);

  const std::string status = read_all(status_);
  EXPECT_TRUE(Matches(status, "INFO   : " + kDateTime + R"(log_test\.cpp:\d+: start 5 1\.5 true\n)" +
                                              "ERROR  : " + kDateTime + R"(log_test\.cpp:\d+: failed: x\n)" +
                                              "ERROR  : " + kDateTime +
                                              R"(log_test\.cpp:\d+: Symbol BTCUSDT not found!\n)"));
  EXPECT_TRUE(Matches(read_all(orders_), kDateTime + R"(OrderID : 42 FILLED\n)"));
  ASSERT_EQ(diagnostics().size(), 1u);
  EXPECT_TRUE(Matches(diagnostics()[0], kDateTime + R"(diag 7\n)"));
  // The bare timestamp has no space at its end, so one is added to fit the pattern.
  EXPECT_TRUE(Matches(timestamp_now() + " ", kDateTime));
}

// Outside text as a log line quotes it: never more than one line, never longer than
// 512 characters (UTF-8 sequences counted whole and never split).
TEST(OutsideText, IsCutAt512CharactersAndHasItsControlCharactersEscaped) {
  const std::string euro = "\u20ac";  // three bytes, one character
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The C0 case gives its length, 7, because the zero byte inside would otherwise end the string
  // early. In the case at the cut, 511 x and one euro sign make 512 characters but 514 bytes: that
  // euro stays whole, the second goes, and the three dots come on top of the 512. U+00A0 is the
  // first character after the C1 range and stays as it is.
  const Case cases[] = {
      {"plain", "Filter failure: LOT_SIZE", "Filter failure: LOT_SIZE"},
      {"a forged entry", "bad\nERROR  : 2024/03/05 09:05:07 x.cpp:1: forged",
       "bad\\nERROR  : 2024/03/05 09:05:07 x.cpp:1: forged"},
      {"carriage return and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"other C0 controls and DEL", std::string("\x1b[31m\x00\x7f", 7), "\\x1b[31m\\x00\\x7f"},
      {"C1 controls", "next\u0085line\u009b", "next\\u0085line\\u009b"},
      {"text that is no control", "caf\u00e9 \u00a0" + euro + " \\n", "caf\u00e9 \u00a0" + euro + " \\n"},
      {"exactly 512 characters", std::string(512, 'x'), std::string(512, 'x')},
      {"513 characters", std::string(513, 'x'), std::string(512, 'x') + "..."},
      {"a 3 KB reply", std::string(3000, 'y'), std::string(512, 'y') + "..."},
      {"multi-byte characters at the cut", std::string(511, 'x') + euro + euro, std::string(511, 'x') + euro + "..."},
      {"escapes past the cut", std::string(512, 'x') + "\n\n", std::string(512, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outside_text(c.text), c.shown);
  }
}

// A message holding a line break, however it got there, stays one entry in the status
// and the order log: the break is shown as \n and the next entry starts on its own line.
TEST_F(LogsTest, AForgedLineInAMessageStaysInItsOwnEntry) {
  // The break in the middle imitates the start of a genuine entry. The \r\n at the end is treated
  // by its place: with "tail" after it both characters are escaped, but at the end of the order
  // message the \n serves as the entry's own line end and only the \r is shown.
  const std::string forged = "code=-1013\nERROR  : 2024/03/05 09:05:07 trader.cpp:1: forged\r\n";
  log_.error("Buy Order Error : " + forged + "tail");
  log_.info("next");
  log_.order("Sell Order Error : " + forged);
  const std::string status = read_all(status_);
  EXPECT_TRUE(Matches(status, "ERROR  : " + kDateTime +
                                  R"(log_test\.cpp:\d+: Buy Order Error : code=-1013\\nERROR  : 2024/03/05 )"
                                  R"(09:05:07 trader\.cpp:1: forged\\r\\ntail\n)" +
                                  "INFO   : " + kDateTime + R"(log_test\.cpp:\d+: next\n)"));
  EXPECT_TRUE(Matches(read_all(orders_), kDateTime + R"(Sell Order Error : code=-1013\\nERROR  : 2024/03/05 )"
                                                     R"(09:05:07 trader\.cpp:1: forged\\r\n)"));
}

TEST_F(LogsTest, DiagnosticLogOffDropsEntries) {
  // Switching the channel off has to silence all three ways into it: joined parts, a printf format
  // and ready text.
  log_.set_diagnostic(false);
  log_.diag("never", 1);
  log_.diagf("never %d", 2);
  log_.diagnostic("dropped");
  EXPECT_TRUE(diagnostics().empty());
}

TEST(LogsFormat, FormatsLikePrintfWithoutLengthLimit) {
  EXPECT_EQ(format("%s %d %.2f", "a", -3, 1.239), "a -3 1.24");
  // Long enough to show that the result is not cut to some fixed buffer size.
  const std::string big(5000, 'z');
  EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(format("%s", ""), "");
}

TEST_F(LogsTest, OpenFailsWithTheSystemErrorForAMissingDirectory) {
  // Opens the fixture's log a second time. The directory "none" does not exist and is not made by
  // the logger, so the system's own error text must come through.
  const Status opened = log_.open((dir_ / "none" / "s.txt").string(), orders_.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text.find("No such file or directory"), std::string::npos) << opened.error().text;
}

// Builds a text of exactly total_bytes: a first line of F that takes first_line_bytes with its
// line end, then numbered lines. The last line may be cut by the resize, and its final byte is
// then turned into a line end. first_line_bytes must be at least 1, or the subtraction wraps
// round, and total_bytes must not be 0, because back() needs a character.
std::string numbered_lines(size_t total_bytes, size_t first_line_bytes) {
  std::string text(first_line_bytes - 1, 'F');
  text += '\n';
  for (int i = 0; text.size() < total_bytes; ++i) {
    std::string line = "line " + std::to_string(i) + " of the status log\n";
    text += line;
  }
  text.resize(total_bytes);
  text.back() = '\n';
  return text;
}

TEST_F(LogsTest, TrimKeepsTheWholeLinesOfTheLastLimitBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::string exact = numbered_lines(20000, 30);
  const std::string over_by_one = numbered_lines(20001, 2);  // "F\n...": the tail starts at that line end
  // The last 20000 of these 20500 bytes start at offset 500, inside the F line, whose line end is
  // at offset 699. Trimming keeps everything from that line end on, 19801 bytes.
  const std::string partial = numbered_lines(20500, 700);
  // With no line end in the tail there is nowhere to cut cleanly, so the full 20000 bytes stay.
  const std::string no_line_end(25000, 'x');
  const Case cases[] = {
      {"exactly the limit", exact, exact},
      {"one byte over", over_by_one, over_by_one.substr(1)},
      {"partial first line", partial, partial.substr(partial.find('\n', 500))},
      {"no line end", no_line_end, std::string(20000, 'x')},
      {"small", "a\nb\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    write_all(status_, c.content);
    log_.trim_files();
    const std::string now = read_all(status_);
    // Compares with == so that a failure prints two sizes instead of two texts of 20000 bytes.
    EXPECT_TRUE(now == c.expected) << c.name << ": " << now.size() << " bytes, expected " << c.expected.size();
    EXPECT_LE(now.size(), 20000u) << c.name;
  }
  // The partial case by its visible rule: a line end, then whole lines ending the old file.
  write_all(status_, partial);
  log_.trim_files();
  const std::string kept = read_all(status_);
  ASSERT_EQ(kept.front(), '\n');
  EXPECT_EQ(partial.substr(partial.size() - kept.size()), kept);
  // The text after the leading line end must come from a numbered line, which shows that the cut F
  // line is gone entirely.
  EXPECT_NE(kept.substr(1, 5), "FFFFF");

  // The logger's append handle writes right after the kept part.
  log_.info(join("next"));
  const std::string after = read_all(status_);
  EXPECT_EQ(after.substr(0, kept.size()), kept);
  EXPECT_TRUE(Matches(after.substr(kept.size()), "INFO   : .* next\n"));
}

TEST_F(LogsTest, MissingOrdersFileIsReportedAndStatusLogStillTrimmed) {
  write_all(status_, numbered_lines(30000, 10));
  fs::remove(orders_);
  log_.trim_files();
  EXPECT_LE(read_all(status_).size(), 20000u);
  std::vector<std::string> messages;
  // ElementsAre then asks for these four messages and no others, in this order: the status file is
  // finished before the orders file is tried.
  for (const auto& d : diagnostics()) messages.push_back(d.substr(20));  // after date and time
  EXPECT_THAT(messages, ::testing::ElementsAre("logfile_check checking : " + status_.string() + " ...\n",
                                               "logfile_check " + status_.string() + " resized.\n",
                                               "logfile_check checking : " + orders_.string() + " ...\n",
                                               "logfile_check open " + orders_.string() +
                                                   ": No such file or directory\n"));
}

// Writers keep writing while a file is trimmed: no entry is lost or cut.
// Each round starts from a full file, so every trim cuts some filler, and the round's
// entries (about 17000 bytes) all fit in what the last trim keeps.
TEST_F(LogsTest, EntriesWrittenDuringTrimmingAreNeitherLostNorCut) {
  // Each trim reports to the diagnostic log, and the trimmer below runs without a pause, so the
  // entries would pile up in memory.
  log_.set_diagnostic(false);
  constexpr int kWriters = 4;
  constexpr int kEntries = 40;
  // Captures the writer, the entry number and the payload. One digit and the letters a to d fit
  // exactly four writers, so a larger kWriters needs a new pattern. An entry takes about 106
  // bytes, and 160 of them stay below the 20000 that a trim keeps; a much larger kEntries would
  // make trimming drop entries rightly.
  const std::regex entry("ERROR  : " + kDateTime + R"(log_test\.cpp:\d+: writer (\d) entry (\d+) ([a-d]{40}))");
  // Ends up as 715 lines of 28 bytes, 20020 in all, just over the limit.
  std::string filler;
  while (filler.size() < 20000) filler += "filler line of an older run\n";

  for (int round = 0; round < 30; ++round) {
    write_all(status_, filler);
    std::atomic<bool> writing{true};
    std::thread trimmer([&] {
      while (writing.load()) log_.trim_files();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([this, w] {
        for (int i = 0; i < kEntries; ++i) log_.error(join("writer", w, "entry", i, std::string(40, 'a' + w)));
      });
    }
    // The writers are joined before the flag is cleared, so trimming goes on until the last entry
    // is written. Only then can the trimmer's loop end and be joined.
    for (auto& t : writers) t.join();
    writing = false;
    trimmer.join();
    log_.trim_files();

    std::istringstream lines(read_all(status_));
    std::string line;
    std::vector<std::vector<int>> seen(kWriters);
    while (std::getline(lines, line)) {
      // The kept part begins with the line end of the line that was cut, which reads as an empty
      // first line.
      if (line.empty() || line == "filler line of an older run") continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, entry)) << "round " << round << ", cut entry: " << line;
      const int w = std::stoi(m[1]);
      // The letter has to belong to the writer's number, so a line pieced together from two
      // writers' entries is caught.
      EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + w)));
      seen[static_cast<size_t>(w)].push_back(std::stoi(m[2]));
    }
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_EQ(seen[static_cast<size_t>(w)].size(), static_cast<size_t>(kEntries))
          << "round " << round << ": writer " << w << " lost entries";
    }
  }
}

}  // namespace
}  // namespace quolva

namespace quolva {
namespace {

TEST(LogFiles, ANewLogIsMadeForTheOwnerAndGroupAndALinkInItsPlaceIsRefused) {
  const auto dir = test_files::make_temp_dir("quolva-log-modes");
  ASSERT_FALSE(dir.empty());
  // The mask is fixed so that the result does not depend on who runs the test: a file asked for
  // with 0666 would come out as 0644 and fail. It holds for the whole process and is therefore put
  // back right after the log is closed.
  const mode_t old_mask = ::umask(022);
  {
    Log log;
    ASSERT_TRUE(log.open((dir / "status.txt").string(), (dir / "orders.txt").string()).ok());
  }
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::status(dir / "status.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));

  // A link planted where a log goes would have the daemon write elsewhere.
  test_files::write_all(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.txt");
  Log log;
  EXPECT_FALSE(log.open((dir / "linked.txt").string(), (dir / "orders.txt").string()).ok());
  // The refusal must come before anything is truncated or appended through the link.
  EXPECT_EQ(test_files::read_all(dir / "elsewhere"), "untouched");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quolva
