// The update helper's confinement before it unpacks: writes only below the staging
// directory. Each case runs in a child process, since the rule lasts for the process.
#include "update_helper/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva::update_helper {
namespace {

namespace fs = std::filesystem;

bool kernel_has_landlock() {
#ifdef SYS_landlock_create_ruleset
  // LANDLOCK_CREATE_RULESET_VERSION (1): asks for the ABI version only.
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) >= 1;
#else
  return false;
#endif
}

// Runs `attempt` in a child confined to `dir`; its exit status: 0 when the attempt
// succeeded, 1 when it failed, 2 when the confinement itself failed.
int confined_child(const fs::path& dir, const std::function<bool()>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!confine_writes_to(dir.string()).ok()) ::_exit(2);
    ::_exit(attempt() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

bool make_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(HelperConfinement, WritesOnlyBelowTheStagingDirectory) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
  const fs::path root = test_files::make_temp_dir("quolva-confine");
  ASSERT_FALSE(root.empty());
  fs::create_directories(root / "tmp/quolva");
  test_files::write_all(root / "config.cfg", "{}");
  const struct {
    const char* what;
    std::function<bool()> attempt;
    int status;
  } cases[] = {
      {"a file in the staging directory", [&] { return make_file(root / "tmp/quolva/quolva"); }, 0},
      {"a directory below it", [&] { return ::mkdir((root / "tmp/quolva/sub").c_str(), 0755) == 0; }, 0},
      {"a file beside it", [&] { return make_file(root / "evil"); }, 1},
      {"rewriting the settings", [&] { return make_file(root / "config.cfg"); }, 1},
      {"removing the settings", [&] { return ::unlink((root / "config.cfg").c_str()) == 0; }, 1},
      {"a link out of it", [&] { return ::symlink("/etc", (root / "out").c_str()) == 0; }, 1},
      {"reading the settings", [&] { return ::access((root / "config.cfg").c_str(), R_OK) == 0; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(confined_child(root / "tmp", c.attempt), c.status);
  }
  EXPECT_EQ(test_files::read_all(root / "config.cfg"), "{}");
  EXPECT_FALSE(fs::exists(root / "evil"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quolva::update_helper
