// Release manifests: the small signed text that says what a release archive is. The
// release key signs the manifest, and the manifest names the archive by its size and
// SHA-256, so one signature binds the bytes to a program, a version and an
// architecture. A signed archive can then not be passed off as another release (an
// older one, or the one for the other architecture).
//
// The text is one "key=value" line per key, each line ended by a newline:
//
//   program=quolva
//   version=1.1.6 261001T0900
//   architecture=armel
//   size=2318336
//   sha256=<64 hexadecimal digits>
//
// The value is everything after the first "=". Each of the five keys must be there
// once; empty lines and keys this program does not know are skipped, so a later
// release may add keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::update {

// The "program" every release of this daemon names.
inline constexpr std::string_view kProgramName = "quolva";

// The Debian name of the architecture this program was built for ("amd64", "armel",
// ...), which a release must name; "unknown" for a build this list does not know, so
// that no release matches it.
std::string_view build_architecture();

struct ReleaseManifest {
  std::string program;       // "program"
  std::string version;       // "version", in the form the version check offers
  std::string architecture;  // "architecture"
  uint64_t size_bytes = 0;   // "size" of the archive
  std::string sha256;        // "sha256" of the archive, lower-case hexadecimal
};

// Reads a manifest. Fails with the line or key at fault: a line without "=", a key
// given twice, a missing key, a size that is not a whole number of bytes, a sha256
// that is not 64 hexadecimal digits.
Result<ReleaseManifest> parse_manifest(std::string_view text);

// What a downloaded release must be to be installed.
struct ReleaseExpectation {
  std::string_view offered_version;  // the version the update check offered and the operator chose
  std::string_view running_version;
  std::string_view architecture;     // build_architecture(), or another in tests
  bool allow_downgrade = false;      // "allow_downgrade": a version not newer is taken too
};

// Checks a manifest against what the download was asked for. Fails with a text for the
// operator when it names another program, another architecture or another version
// than the one offered, or a version not newer than the running one (unless
// downgrades are allowed; a version that cannot be ordered is refused either way).
Status check_manifest(const ReleaseManifest& manifest, const ReleaseExpectation& expected);

}  // namespace quolva::update
