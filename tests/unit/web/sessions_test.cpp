/*
 * Checks that web logins survive restarts through a file, and that logout, a changed password, age
 * and the table's size limit each end them. A restart is played by building a second table on the
 * same path, so whatever it knows must have come from the file. Times are passed in as seconds,
 * which lets thirty days go by at once.
 */
#include "web/sessions.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva::web {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;
constexpr const char* kPassword = "a-long-web-password";

// A sessions file in a temp directory, opened as the daemon opens it at start.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("quolva-sessions");
    // A fatal failure here keeps the test body from running without a directory.
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "sessions").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The table as a restart with `password` reads it.
  std::unique_ptr<Sessions> restart(const char* password = kPassword, int64_t now = kNow) {
    auto sessions = std::make_unique<Sessions>(path_, log_);
    sessions->open(password, now);
    return sessions;
  }

  fs::path dir_;
  std::string path_;
  Log log_;  // not opened: entries are dropped
};

TEST_F(SessionsTest, ALoginLastsAcrossARestartUntilLogoutAndTheFileHoldsNoToken) {
  auto sessions = restart();
  const std::string token = sessions->create("192.0.2.7", kNow);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(sessions->create("192.0.2.7", kNow), token) << "every login gets a token of its own";
  EXPECT_TRUE(sessions->check(token, kNow));
  EXPECT_FALSE(sessions->check("", kNow));
  EXPECT_FALSE(sessions->check(std::string(64, '0'), kNow));

  const std::string file = test_files::read_all(path_);
  EXPECT_EQ(file.find(token), std::string::npos) << "only a hash of the token is kept";
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  EXPECT_NE(file.find("192.0.2.7"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The new table is opened before the assignment destroys the old one, so the login must already
  // be in the file by then, not written when the old table goes away.
  sessions = restart();
  EXPECT_TRUE(sessions->check(token, kNow + 60));
  sessions->end(token);
  EXPECT_FALSE(sessions->check(token, kNow + 60));
  EXPECT_FALSE(restart()->check(token, kNow + 60)) << "a logout is written through";
}

TEST_F(SessionsTest, AChangedPasswordEndsEverySessionAtTheNextStart) {
  const std::string token = restart()->create("192.0.2.7", kNow);
  EXPECT_FALSE(restart("another-long-password")->check(token, kNow));
  // The second start must have removed the session from the file, not just refused it, since this
  // third start uses the original password again.
  EXPECT_FALSE(restart()->check(token, kNow)) << "going back to the old password brings nothing back";
}

TEST_F(SessionsTest, ASessionExpiresThirtyDaysAfterItsLastUse) {
  auto sessions = restart();
  const std::string token = sessions->create("192.0.2.7", kNow);
  const std::string idle = sessions->create("192.0.2.8", kNow);
  // Ten seconds before the session would expire.
  const int64_t later = kNow + Sessions::kLifetime_s - 10;
  EXPECT_TRUE(sessions->check(token, later));
  // The end is exclusive: exactly one lifetime after its last use a session is already over.
  EXPECT_FALSE(sessions->check(idle, kNow + Sessions::kLifetime_s));
  // This is 20 s short of two lifetimes after the login, so it passes only if the check at the
  // earlier time moved the expiry.
  EXPECT_TRUE(sessions->check(token, later + Sessions::kLifetime_s - 10)) << "the expiry slid with the use";
  // The slide reached the file: a restart keeps it.
  EXPECT_TRUE(restart(kPassword, later + Sessions::kLifetime_s - 5)->check(token, later + Sessions::kLifetime_s - 5));
}

TEST_F(SessionsTest, TheThirtyThirdLoginEndsTheSessionUsedLeastRecently) {
  auto sessions = restart();
  std::vector<std::string> tokens;
  // The logins are one second apart, so there is a clear order of last use.
  for (size_t i = 0; i < Sessions::kMaxSessions; ++i) tokens.push_back(sessions->create("192.0.2.1", kNow + int64_t(i)));
  EXPECT_TRUE(sessions->check(tokens[0], kNow + 100));  // the first is in use; the second is now the stalest
  const std::string newest = sessions->create("192.0.2.2", kNow + 101);
  EXPECT_TRUE(sessions->check(newest, kNow + 102));
  EXPECT_TRUE(sessions->check(tokens[0], kNow + 102));
  EXPECT_FALSE(sessions->check(tokens[1], kNow + 102));
  EXPECT_TRUE(sessions->check(tokens[2], kNow + 102));
}

TEST_F(SessionsTest, AnUnreadableFileStartsAnEmptyTableAndIsReplaced) {
  // Three ways to be unusable: no JSON at all, an entry lacking its other fields, and an array
  // where an object belongs.
  for (const char* content : {"not json", R"({"sessions":[{"token_sha256":"x"}]})", "[]"}) {
    SCOPED_TRACE(content);
    test_files::write_all(path_, content);
    auto sessions = restart();
    const std::string token = sessions->create("192.0.2.7", kNow);
    // A further restart finds the login, so the bad content was overwritten.
    EXPECT_TRUE(restart()->check(token, kNow));
  }
}

}  // namespace
}  // namespace quolva::web
