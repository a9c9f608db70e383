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

TEST(AppendSynced, TextLandsAtTheEndAndTheHeaderGoesOnlyIntoAnEmptyFile) {
  const fs::path dir = test_files::make_temp_dir("quolva-append");
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    const char* after;
  };
  // An empty file is what a power cut leaves of a new file whose name was kept and
  // whose first write was lost: it gets its header like a new one.
  const Case cases[] = {{"new", nullptr, "H\nrow\n"}, {"empty", "", "H\nrow\n"}, {"rows", "H\nold\n", "H\nold\nrow\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.before != nullptr) test_files::write_all(path, c.before);
    ASSERT_TRUE(append_synced(path.string(), "row\n", "H\n", 0640).ok());
    EXPECT_EQ(test_files::read_all(path), c.after);
    if (c.before == nullptr) {
      EXPECT_EQ(mode_of(path), 0640u);
    }
  }
  // Without a header nothing is added to a new file.
  ASSERT_TRUE(append_synced((dir / "bare").string(), "x").ok());
  EXPECT_EQ(test_files::read_all(dir / "bare"), "x");
  EXPECT_EQ(mode_of(dir / "bare"), 0600u);
  fs::remove_all(dir);
}

TEST(AppendSynced, AMissingFolderFailsNamingThePath) {
  const fs::path dir = test_files::make_temp_dir("quolva-append");
  ASSERT_FALSE(dir.empty());
  const std::string path = (dir / "gone" / "file").string();
  const Status appended = append_synced(path, "x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().text, "cannot open " + path + ": No such file or directory");
  fs::remove_all(dir);
}

TEST(MakeFolderSynced, MakesAMissingFolderAndLeavesOneThatIsThere) {
  const fs::path dir = test_files::make_temp_dir("quolva-folder");
  ASSERT_FALSE(dir.empty());
  const fs::path made = dir / "ledger";
  ASSERT_TRUE(make_folder_synced(made.string(), 0750).ok());
  EXPECT_EQ(mode_of(made), 0750u);
  test_files::write_all(made / "kept", "k");
  ASSERT_TRUE(make_folder_synced(made.string(), 0700).ok());
  EXPECT_EQ(test_files::read_all(made / "kept"), "k");
  EXPECT_EQ(mode_of(made), 0750u);
  EXPECT_FALSE(make_folder_synced((dir / "no" / "such").string(), 0700).ok());
  fs::remove_all(dir);
}

TEST(FolderOf, NamesTheFolderOfEachFormOfPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"config/exchange.cfg", "config"}, {"/run/x", "/run"}, {"/x", "/"}, {"x", "."}, {"a/b/c", "a/b"}};
  for (const auto& [path, folder] : cases) EXPECT_EQ(folder_of(path), folder) << path;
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
