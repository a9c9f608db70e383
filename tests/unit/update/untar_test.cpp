/*
 * Checks the unpacker of downloaded updates against archives built in memory, judging it by the
 * files that end up on disk as well as by the returned status. The fixture's unpack() saves the
 * archive bytes in a temporary directory and hands the file to untar(), and tree() then lists what
 * was created. Tests that loop over a case table compare whole trees, so they empty the staging
 * directory before each case. The final test calls unpack_limits() directly, since it computes its
 * limits from plain values.
 */
#include "update/untar.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_maker.h"
#include "../test_files.h"

namespace quolva::update {
namespace {

namespace fs = std::filesystem;
using namespace test_archives;

// A working directory with the staging directory "tmp" and the archive beside it;
// anything an entry manages to write outside "tmp" lands in the working directory.
class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::make_temp_dir("quolva-untar");
    ASSERT_FALSE(root_.empty());
    fs::create_directory(target());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path target() const { return root_ / "tmp"; }
  std::string archive_path() const { return (root_ / "dl.tar.bz2").string(); }
  // Reuses one archive path for each call and leaves the staging directory as it is, so a test can
  // unpack over earlier results. The default of false puts a test under the stricter size limit
  // for unsigned archives.
  Status unpack(std::string_view bytes, bool signature_verified = false) {
    test_files::write_all(archive_path(), bytes);
    return untar(target().string(), archive_path(), signature_verified);
  }
  // Every path below the working directory except the archive, relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string p = fs::relative(e.path(), root_).string();
      // is_directory() follows links, so the is_symlink() check keeps a link to a directory from
      // getting the slash that marks a real one.
      if (p != "dl.tar.bz2") paths.push_back(p + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    // Directory iteration has no fixed order; sorting makes the list comparable with the expected
    // ones.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  fs::path root_;
};

struct Case {
  const char* what;
  std::vector<Entry> entries;
  Format format;
  const char* error;                // part of the error text; nullptr: unpacks
  // Must be in sorted order, as tree() returns it, and include "tmp/" itself.
  std::vector<std::string> written;  // the tree afterwards, below the working directory
};

// 4 + 90 = 94 bytes, which still fits the 100-byte name field of a tar header; kLongFile comes to
// 94 + 1 + 80 = 175 and does not. Both must stay above kCases, because objects in one source file
// are initialized in order of definition.
const std::string kLongDir = "app/" + std::string(90, 'd');
const std::string kLongFile = kLongDir + "/" + std::string(80, 'f');

// Entries take effect in order, and these errors do not undo earlier ones: with "../evil" in
// second place, first.txt stays and after.txt never appears. Names are resolved before use, so
// "app/./x/../b.txt" becomes app/b.txt without creating x, while "app/../../evil" climbs one level
// above the target. A directory entry creates missing parents; a file entry does not.
const Case kCases[] = {
    {"a release in ustar",
     {dir("app/"), file("app/quolva", "binary", 0755), dir("app/pages/"), file("app/pages/a.html", "<html>")},
     Format::kUstar, nullptr,
     {"tmp/", "tmp/app/", "tmp/app/pages/", "tmp/app/pages/a.html", "tmp/app/quolva"}},
    {"a name past 100 bytes in a PAX header", {dir("app/"), dir(kLongDir), file(kLongFile, "x")}, Format::kPax,
     nullptr, {"tmp/", "tmp/app/", "tmp/" + kLongDir + "/", "tmp/" + kLongFile}},
    {"a name past 100 bytes in a GNU header", {dir("app/"), dir(kLongDir), file(kLongFile, "x")}, Format::kGnu,
     nullptr, {"tmp/", "tmp/app/", "tmp/" + kLongDir + "/", "tmp/" + kLongFile}},
    {"dot parts and doubled separators are cleaned inside the target",
     {dir("./app//"), file("app/./x/../b.txt", "b")}, Format::kPax, nullptr, {"tmp/", "tmp/app/", "tmp/app/b.txt"}},
    {"a directory entry makes its missing parents", {dir("a/b/c/"), file("a/b/c/f", "f")}, Format::kUstar, nullptr,
     {"tmp/", "tmp/a/", "tmp/a/b/", "tmp/a/b/c/", "tmp/a/b/c/f"}},
    {"symbolic and hard links are skipped",
     {dir("app/"), file("app/quolva", "bin"), symbolic_link("app/passwd", "/etc/passwd"), hard_link("app/hard", "app/quolva"),
      symbolic_link("app/up", "..")},
     Format::kPax, nullptr, {"tmp/", "tmp/app/", "tmp/app/quolva"}},
    {"a climbing entry stops before it is written",
     {file("first.txt", "1"), file("../evil", "x"), file("after.txt", "2")}, Format::kUstar, "lies outside",
     {"tmp/", "tmp/first.txt"}},
    {"a climbing entry hidden behind a directory stops",
     {dir("app/"), file("app/../../evil", "x")}, Format::kPax, "lies outside", {"tmp/", "tmp/app/"}},
    {"a climbing directory entry stops", {dir("../evil/")}, Format::kUstar, "lies outside", {"tmp/"}},
    {"an absolute name stops", {file("/tmp/quolva-untar-absolute", "x")}, Format::kPax, "lies outside", {"tmp/"}},
    {"a file without its directory fails", {file("nodir/file", "x")}, Format::kUstar, "No such file or directory",
     {"tmp/"}},
};

TEST_F(UntarTest, UnpacksOnlyRegularFilesAndDirectoriesInsideTheTarget) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target());
    fs::create_directory(target());
    const Status result = unpack(make(c.entries, c.format));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().text;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().text.find(c.error), std::string::npos) << result.error().text;
    }
    // Compared after failures too, so a stray file is noticed even when the right error came back.
    EXPECT_EQ(tree(), c.written);
    // This path lies outside root_, where tree() cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/quolva-untar-absolute"));
  }
}

TEST_F(UntarTest, FilesKeepTheirContentAndPermissionBits) {
  // Being incompressible also keeps the content close to the archive's size, well under the
  // fourfold limit for unsigned archives.
  const std::string big = incompressible(300000);  // many read blocks
  ASSERT_TRUE(unpack(make({dir("app/"), file("app/quolva", big, 04755), file("app/cfg", "c", 0600)})).ok());
  EXPECT_EQ(test_files::read_all(target() / "app/quolva"), big);
  const auto perms = [&](const char* p) { return fs::status(target() / p).permissions(); };
  // The set-user-id bit is never given to an unpacked file.
  EXPECT_EQ(perms("app/quolva") & fs::perms::set_uid, fs::perms::none);
  EXPECT_NE(perms("app/quolva") & fs::perms::owner_exec, fs::perms::none);
  // The mask covers all nine permission bits, so cfg must be exactly 0600, with nothing for group
  // or others.
  EXPECT_EQ(perms("app/cfg") & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The second content is shorter on purpose: written over the first without truncation, it would
// leave "shortger first content".
TEST_F(UntarTest, AFileNamedTwiceHoldsOnlyTheLastContent) {
  ASSERT_TRUE(unpack(make({file("f", "a longer first content"), file("f", "short")})).ok());
  EXPECT_EQ(test_files::read_all(target() / "f"), "short");
}

// Covers a link as a parent directory and a link as the file itself. The victim link dangles, so
// opening it for creation in the ordinary way would make the file in "outside"; the directory must
// therefore still be empty at the end.
TEST_F(UntarTest, NeverWritesThroughALinkAlreadyInTheTarget) {
  fs::create_directory(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", target() / "app");
  fs::create_symlink(root_ / "outside" / "victim", target() / "victim");
  EXPECT_FALSE(unpack(make({file("app/x", "x")})).ok());
  EXPECT_FALSE(unpack(make({file("victim", "x")})).ok());
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// The entry counts as a success, not as a conflict, although a regular file holds the name.
TEST_F(UntarTest, ADirectoryEntryLeavesWhatExistsAtItsPath) {
  test_files::write_all(target() / "app", "a file");
  ASSERT_TRUE(unpack(make({dir("app/")})).ok());
  EXPECT_EQ(test_files::read_all(target() / "app"), "a file");
}

TEST_F(UntarTest, RefusesWhatIsNotAWholeBzip2Tar) {
  const std::string good = make({dir("app/"), file("app/quolva", incompressible(100000))});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an error page saved as the archive", "<html><body>404 Not Found</body></html>"},
      {"an empty file", ""},
      {"a plain tar", make({file("a", "a")}, Format::kUstar, false)},
      {"a truncated archive", good.substr(0, good.size() / 2)},
      {"bzip2 data that is not a tar", "BZh91AY&SY" + std::string(64, '\x17')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status result = unpack(c.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().text.empty());
  }
  // Calls untar() directly, since unpack() would create the archive first.
  EXPECT_FALSE(untar(target().string(), (root_ / "missing.tar.bz2").string(), false).ok());
}

// `size` bytes that bzip2 packs to about 1/`ratio` of their size: incompressible runs
// spread among zeros, as an unstripped program's code sits among its debug tables.
std::string compressible(std::size_t size, double ratio) {
  std::string bytes(size, '\0');
  const std::string noise = incompressible(size);
  // With a ratio of 6.7 this gives 611 bytes of noise at the start of each 4096-byte block.
  const auto run = std::size_t(4096 / ratio);
  // Both lengths are cut to what remains after `at`, so a short last block cannot change the
  // string's size.
  for (std::size_t at = 0; at < size; at += 4096) bytes.replace(at, std::min(run, size - at), noise, at, run);
  return bytes;
}

TEST_F(UntarTest, AnArchiveThatUnpacksPastItsLimitStopsAndLeavesNothing) {
  const std::string program = incompressible(20000);
  const std::string unstripped = compressible(400000, 6.7);
  const double ratio = double(unstripped.size()) / double(make({file("quolva", unstripped)}).size());
  // Confirms that the sample suits the cases below. Even at a ratio of 6 the archive is about
  // 66,700 bytes and its fourfold limit about 267,000, less than the 400,000 bytes of content, so
  // the unsigned case must be refused.
  ASSERT_TRUE(ratio > 6 && ratio < 7.5) << ratio;
  // Passes the index as text so that each entry gets its own name.
  const auto many = [](int count, auto make_entry) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) entries.push_back(make_entry(std::to_string(i)));
    return entries;
  };
  // A signature lifts the fourfold limit but not the entry limit: 1000 entries pass unsigned, 1001
  // fail even when signed. The 200 small files hold 819,200 bytes together, so they are caught
  // only if sizes are summed across entries.
  const struct {
    const char* what;
    std::vector<Entry> entries;
    bool signature_verified;
    const char* refusal;  // part of the error; nullptr: unpacks
  } cases[] = {
      {"a release of incompressible content", {dir("app/"), file("app/quolva", program, 0755)}, false, nullptr},
      {"one file of zeros", {file("bomb", std::string(1 << 20, '\0'))}, false, "4 times its size"},
      {"files written before the one that passes the limit",
       {dir("app/"), file("app/quolva", program), dir("app/more/"), file("app/more/zeros", std::string(1 << 20, '\0'))},
       false, "4 times its size"},
      {"many small files that add up", many(200, [](std::string n) { return file("f" + n, std::string(4096, 'x')); }),
       false, "4 times its size"},
      {"an unsigned program that packs to a seventh", {file("quolva", unstripped, 0755)}, false, "4 times its size"},
      {"the same program, signed", {file("quolva", unstripped, 0755)}, true, nullptr},
      {"a thousand entries", many(1000, [](std::string n) { return dir("d" + n + "/"); }), false, nullptr},
      {"a thousand and one entries", many(1001, [](std::string n) { return dir("d" + n + "/"); }), true,
       "more than 1000 entries"},
      {"skipped links count as entries",
       many(1001, [](std::string n) { return symbolic_link("l" + n, "/etc/passwd"); }), true, "more than 1000 entries"},
      {"a hundred thousand directories", many(100000, [](std::string n) { return dir(n + "/"); }), false,
       "more than 1000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this reset, app/quolva from the first case would still be there when the next one
    // expects an empty directory.
    fs::remove_all(target());
    fs::create_directory(target());
    const Status result = unpack(make(c.entries, Format::kPax), c.signature_verified);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().text;
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find("unpacking stopped"), std::string::npos) << result.error().text;
    EXPECT_NE(result.error().text.find(c.refusal), std::string::npos) << result.error().text;
    // Unlike the errors in kCases, passing a limit also removes the entries already written; only
    // the staging directory itself remains.
    EXPECT_EQ(tree(), std::vector<std::string>{"tmp/"});
  }
}

TEST(UnpackLimits, EntriesAlwaysAndTheRatioOnlyWithoutASignature) {
  const uint64_t MiB = 1 << 20;
  const struct {
    uint64_t archive;
    bool signature_verified;
    uint64_t max_bytes;
  } cases[] = {
      {0, false, 0},
      {1000, false, 4000},
      {64 * MiB - 1, false, 256 * MiB - 4},
      {64 * MiB, false, 256 * MiB},
      {300 * MiB, false, 256 * MiB},
      {UINT64_MAX, false, 256 * MiB},
      {0, true, 256 * MiB},
      {1000, true, 256 * MiB},
      {UINT64_MAX, true, 256 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.archive) + (c.signature_verified ? " signed" : " unsigned"));
    const UnpackLimits limits = unpack_limits(c.archive, c.signature_verified);
    EXPECT_EQ(limits.max_bytes, c.max_bytes);
    EXPECT_EQ(limits.max_entries, 1000u);
  }
}

}  // namespace
}  // namespace quolva::update
