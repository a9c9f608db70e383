// Where the system's trusted roots are read from: the hashed directory only when it
// really is one and the user named no bundle of their own.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "exchange/extra_roots.h"
#include "../test_files.h"

namespace quolva::exchange {
namespace {

namespace fs = std::filesystem;

class HashedRootsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::make_temp_dir("quolva-roots");
    ASSERT_FALSE(root_.empty());
    hashed_ = (root_ / "hashed").string();
    plain_ = (root_ / "plain").string();
    fs::create_directories(hashed_);
    fs::create_directories(plain_);
    test_files::write_all(fs::path(hashed_) / "ca-certificates.crt", "bundle");
    test_files::write_all(fs::path(hashed_) / "5ad8a5d6.0", "root");
    // Names that look close to a hashed one but are not what OpenSSL looks up.
    for (const char* name : {"ca-certificates.crt", "5ad8a5d6.pem", "5AD8A5D6.0", "5ad8a5d.0", "5ad8a5d6.", "README"}) {
      test_files::write_all(fs::path(plain_) / name, "x");
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::string hashed_;
  std::string plain_;
};

TEST_F(HashedRootsDir, ChoosesTheDirectoryOnlyWhenItHoldsHashedNamesAndNoBundleIsNamed) {
  const std::string missing = (root_ / "missing").string();
  struct Case {
    const char* what;
    const char* cert_file_env;
    const char* cert_dir_env;
    std::string default_dir;
    std::string want;
  };
  const Case cases[] = {
      {"default directory with hashed names", nullptr, nullptr, hashed_, hashed_},
      {"default directory without hashed names", nullptr, nullptr, plain_, ""},
      {"default directory missing", nullptr, nullptr, missing, ""},
      {"a bundle named in the environment", "/etc/ssl/mine.pem", nullptr, hashed_, ""},
      {"an empty bundle variable counts as unset", "", nullptr, hashed_, hashed_},
      {"the environment's directory before the default", nullptr, hashed_.c_str(), plain_, hashed_},
      {"the environment's directory without hashed names", nullptr, plain_.c_str(), hashed_, ""},
      {"an empty directory variable counts as unset", nullptr, "", hashed_, hashed_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hashed_roots_dir(c.cert_file_env, c.cert_dir_env, c.default_dir), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quolva::exchange
