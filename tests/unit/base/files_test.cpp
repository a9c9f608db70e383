/*
 * Checks that replacing a file atomically writes the new content and gives the right permission
 * bits, both for a new file and for one that already exists.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

// Returns 0 if the file cannot be examined, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AtomicReplace, ANewFileIsTheOwnersAloneAndAReplacedOneKeepsItsMode) {
  const fs::path dir = test_files::make_temp_dir("quolva-files");
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  const Case cases[] = {{"new", 0, 0600}, {"private", 0600, 0600}, {"group", 0640, 0640}, {"open", 0644, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.before != 0) {
      test_files::write_all(path, "old");
      // Set explicitly, because the mode a file is created with depends on the umask.
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    ASSERT_TRUE(replace_file_atomically(path.string(), "new").ok());
    EXPECT_EQ(test_files::read_all(path), "new");
    EXPECT_EQ(mode_of(path), c.after);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quolva
