/*
 * Feeds manifest texts to parse_manifest and ready-made ReleaseManifest values to check_manifest,
 * so neither a network nor a signature is involved. Parsing is tried first on one unusual text
 * that must be read, then on a table of texts that must be refused. A second table compares a
 * manifest with what the caller expects: the offered version, the running version, the
 * architecture and whether a downgrade is allowed. Refusals are matched by a fragment of the error
 * text, so rewording an error can break a row.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace quolva::update {
namespace {

const std::string kHash(64, 'a');

std::string manifest_text(std::string_view tail = "") {
  return "program=quolva\nversion=1.1.6 261001T0900\narchitecture=armel\nsize=1234\nsha256=" + kHash + "\n" +
         std::string(tail);
}

TEST(ReleaseManifest, ReadsEachKeyAndSkipsWhatItDoesNotKnow) {
  // One text holds several allowed oddities: a blank first line, an unknown key whose value has a
  // second '=', keys in another order and no newline at the end. The upper-case hash must come
  // back in lower case.
  auto read = parse_manifest("\nsize=1234\nnotes=a=b\nsha256=" + std::string(64, 'F') +
                             "\nversion=1.1.6 261001T0900\nprogram=quolva\narchitecture=armel");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value().program, "quolva");
  EXPECT_EQ(read.value().version, "1.1.6 261001T0900");
  EXPECT_EQ(read.value().architecture, "armel");
  EXPECT_EQ(read.value().size_bytes, 1234u);
  EXPECT_EQ(read.value().sha256, std::string(64, 'f'));
}

TEST(ReleaseManifest, RefusesATextThatDoesNotSayExactlyWhatTheReleaseIs) {
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"a line without a key", manifest_text("just words\n"), "line 6 is not key=value"},
      {"a key given twice", manifest_text("version=9.9.9\n"), "names version twice"},
      {"no program", "version=1\narchitecture=armel\nsize=1\nsha256=" + kHash, "has no program"},
      {"no size", "program=quolva\nversion=1\narchitecture=armel\nsha256=" + kHash, "has no size"},
      {"a size with a sign", "program=quolva\nversion=1\narchitecture=armel\nsize=-1\nsha256=" + kHash,
       "is not a number of bytes"},
      {"a size past 64 bits", "program=quolva\nversion=1\narchitecture=armel\nsize=99999999999999999999\nsha256=" + kHash,
       "is not a number of bytes"},
      {"a short hash", "program=quolva\nversion=1\narchitecture=armel\nsize=1\nsha256=abc", "64 hexadecimal"},
      {"a hash with a line end of another system",
       "program=quolva\nversion=1\narchitecture=armel\nsize=1\nsha256=" + kHash + "\r\n", "64 hexadecimal"},
      {"an empty text", "", "has no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_manifest(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text.find(c.error), std::string::npos) << read.error().text;
  }
}

TEST(ReleaseManifest, IsCheckedAgainstTheOfferTheArchitectureAndTheRunningVersion) {
  const struct {
    const char* what;
    std::string program, version, architecture;
    bool allow_downgrade;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"the offered newer version", "quolva", "1.1.6 261001T0900", "armel", false, nullptr},
      {"another program", "quolva-sandbox", "1.1.6 261001T0900", "armel", false, "for the program"},
      {"another architecture", "quolva", "1.1.6 261001T0900", "amd64", false, "architecture \"amd64\""},
      {"another version than offered", "quolva", "1.1.7 261101T0900", "armel", false, "not the offered"},
      {"the running version", "quolva", "1.1.5 260923T1608", "armel", false, "not newer"},
      {"an older version", "quolva", "1.1.4 250101T0000", "armel", false, "not newer"},
      {"an older version with downgrades allowed", "quolva", "1.1.4 250101T0000", "armel", true, nullptr},
      {"a version that cannot be ordered, even with downgrades allowed", "quolva", "beta", "armel", true,
       "cannot be ordered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The size of 1 and kHash are only there to fill the struct; no row varies them or expects an
    // error about them.
    ReleaseManifest manifest{c.program, c.version, c.architecture, 1, kHash};
    // The offer is what the manifest must name; only one case offers another.
    const std::string offered = c.version == "1.1.7 261101T0900" ? "1.1.6 261001T0900" : c.version;
    // In the 1.1.7 row the offer is 1.1.6. Both are newer than the running 1.1.5, so only the
    // mismatch with the offer can refuse it. Elsewhere the offer equals the manifest's version,
    // which leaves the decision to the other rules.
    ReleaseExpectation expected;
    expected.offered_version = offered;
    expected.running_version = "1.1.5 260923T1608";
    expected.architecture = "armel";
    expected.allow_downgrade = c.allow_downgrade;
    const Status checked = check_manifest(manifest, expected);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().text.find(c.error), std::string::npos) << checked.error().text;
      EXPECT_TRUE(checked.error().text.starts_with("Release refused: ")) << checked.error().text;
    }
  }
}

TEST(ReleaseManifest, ThisBuildKnowsItsArchitecture) {
  EXPECT_NE(build_architecture(), "unknown");
}

}  // namespace
}  // namespace quolva::update
