// config/exchange.cfg edited by hand while the daemon runs: never overwritten unread.
#include "engine/pair_list_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../test_files.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDaemons = "[\n\t{\"cur0\":\"BTC\",\"cur1\":\"USDT\",\"progress\":\"sell\"}\n]";
constexpr const char* kAfterAFill = "[\n\t{\"cur0\":\"BTC\",\"cur1\":\"USDT\",\"progress\":\"buy\"}\n]";

class PairListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("quolva-pairfile");
    ASSERT_FALSE(dir_.empty());
    test_files::write_all(path(), kDaemons);
    file_ = std::make_unique<PairListFile>(path());
    ASSERT_TRUE(file_->read().ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "exchange.cfg").string(); }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("exchange.cfg.rejected-")) found.push_back(entry.path());
    }
    return found;
  }
  // One save of the daemon's list; the message of what was set aside.
  std::string save(const std::string& text) {
    std::string message;
    const Status written = file_->write(text, ++ticket_, &message);
    EXPECT_TRUE(written.ok()) << written.error().text;
    return message;
  }

  fs::path dir_;
  std::unique_ptr<PairListFile> file_;
  int64_t ticket_ = 0;
};

TEST_F(PairListFileTest, AFileBrokenByHandIsKeptAsideWithWhereItBreaksBeforeTheRewrite) {
  const std::string broken = "[\n\t{\"cur0\":\"BTC\",\"cur1\":\"USDT\"\n\t \"progress\":\"sell\"}\n]";
  test_files::write_all(path(), broken);
  const std::string message = save(kAfterAFill);
  EXPECT_EQ(test_files::read_all(path()), kAfterAFill);
  const auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test_files::read_all(aside[0]), broken) << "the operator's edit is kept whole";
  EXPECT_EQ(message, path() + " line 3, column 3: expected ',' or '}'; kept as " + aside[0].string() +
                         "; trading goes on with the last good list");
  // The daemon's own file is not set aside again.
  EXPECT_EQ(save(kDaemons), "");
  EXPECT_EQ(set_aside().size(), 1u);
}

TEST_F(PairListFileTest, AReadableHandEditIsKeptAsideToo) {
  const std::string edited = "[{\"cur0\":\"ETH\",\"cur1\":\"USDT\",\"progress\":\"buy\"}]";
  test_files::write_all(path(), edited);
  const std::string message = save(kAfterAFill);
  const auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test_files::read_all(aside[0]), edited);
  EXPECT_TRUE(message.starts_with(path() + " was edited while the program ran; kept as ")) << message;
  // A second rejection within the same second gets a name of its own.
  test_files::write_all(path(), "[oops");
  EXPECT_FALSE(save(kDaemons).empty());
  EXPECT_EQ(set_aside().size(), 2u);
}

TEST_F(PairListFileTest, TheFileAsTheDaemonLeftItOrMissingIsSimplyWritten) {
  EXPECT_EQ(save(kAfterAFill), "");
  fs::remove(path());
  EXPECT_EQ(save(kDaemons), "");
  EXPECT_EQ(test_files::read_all(path()), kDaemons);
  EXPECT_TRUE(set_aside().empty());
  // A file read again after a hand edit is the known one.
  test_files::write_all(path(), kAfterAFill);
  ASSERT_TRUE(file_->read().ok());
  EXPECT_EQ(save(kDaemons), "");
  EXPECT_TRUE(set_aside().empty());
}

// Before its first read the daemon cannot tell a hand edit from its own file: one that
// reads is replaced, one that does not is still kept aside.
TEST_F(PairListFileTest, BeforeAnyReadOnlyAFileThatDoesNotReadIsKeptAside) {
  PairListFile unread(path());
  std::string message;
  ASSERT_TRUE(unread.write(kAfterAFill, 1, &message).ok());
  EXPECT_EQ(message, "");
  test_files::write_all(path(), "[oops");
  ASSERT_TRUE(unread.write(kDaemons, 2, &message).ok());
  EXPECT_EQ(set_aside().size(), 1u) << message;
  EXPECT_EQ(test_files::read_all(path()), kDaemons);
}

TEST_F(PairListFileTest, AnOlderListNeverReplacesANewerOne) {
  std::string message;
  ASSERT_TRUE(file_->write(kAfterAFill, 5, &message).ok());
  ASSERT_TRUE(file_->write(kDaemons, 4, &message).ok());
  EXPECT_EQ(test_files::read_all(path()), kAfterAFill);
}

}  // namespace
}  // namespace quolva
