#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../test_files.h"

namespace quolva {
namespace {

namespace fs = std::filesystem;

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
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    ASSERT_TRUE(replace_file_atomically(path.string(), "new").ok());
    EXPECT_EQ(test_files::read_all(path), "new");
    EXPECT_EQ(mode_of(path), c.after);
  }
  fs::remove_all(dir);
}

// A link planted where the file goes (a marker another program may write next to) is
// replaced by the new file: what it points at keeps its content and lends no mode.
TEST(AtomicReplace, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
  const fs::path dir = test_files::make_temp_dir("quolva-files");
  ASSERT_FALSE(dir.empty());
  const fs::path target = dir / "elsewhere";
  test_files::write_all(target, "keep");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    fs::create_symlink(std::string(name) == "link" ? target : dir / "missing", path);
    ASSERT_TRUE(replace_file_atomically(path.string(), "new").ok());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test_files::read_all(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
  }
  EXPECT_EQ(test_files::read_all(target), "keep");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A mode asked for is the new file's whatever stood there.
  ASSERT_TRUE(replace_file_atomically((dir / "elsewhere").string(), "program", 0755).ok());
  EXPECT_EQ(mode_of(target), 0755u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quolva
