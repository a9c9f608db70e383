/*
 * Turns manifest text into a ReleaseManifest and decides whether that release may be taken. The
 * parser judges form only: a wrong program or an empty version still parses and is left to
 * check_manifest. Neither function looks at a signature, so fetch_manifest verifies the text
 * before it calls them, parser first. Both stop at the first fault and return its text.
 */
#include "update/manifest.h"

#include <algorithm>
#include <charconv>

#include "base/version_order.h"

namespace quolva::update {
namespace {

struct Field {
  std::string_view key;
  std::string ReleaseManifest::*text;  // nullptr: the size
};

// The position in this table is also the index into `seen` in parse_manifest, so a key added here
// is at once required and refused when repeated.
constexpr Field kFields[] = {
    {"program", &ReleaseManifest::program},
    {"version", &ReleaseManifest::version},
    {"architecture", &ReleaseManifest::architecture},
    {"size", nullptr},
    {"sha256", &ReleaseManifest::sha256},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The hard-float test must come before the plain __arm__ one, which is true for both ARM variants.
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

Result<ReleaseManifest> parse_manifest(std::string_view text) {
  ReleaseManifest manifest;
  bool seen[std::size(kFields)] = {};
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without its newline is still read; `start` then passes the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before empty lines are skipped, so the number in an error matches the text.
    ++line_number;
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Error{"release manifest line " + std::to_string(line_number) + " is not key=value"};
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (kFields[i].key != key) continue;
      if (seen[i]) return Error{"release manifest names " + std::string(key) + " twice"};
      seen[i] = true;
      if (kFields[i].text) manifest.*kFields[i].text = std::string(value);
    }
    if (key == "size") {
      // std::from_chars alone would stop at the first other character and take "12x" as 12. Its
      // error code still catches a number too large for 64 bits.
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), is_digit);
      if (!digits || std::from_chars(value.data(), value.data() + value.size(), manifest.size_bytes).ec != std::errc()) {
        return Error{"release manifest size \"" + std::string(value) + "\" is not a number of bytes"};
      }
    }
  }
  // A key with an empty value counts as present.
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (!seen[i]) return Error{"release manifest has no " + std::string(kFields[i].key)};
  }
  if (manifest.sha256.size() != 64 || !std::all_of(manifest.sha256.begin(), manifest.sha256.end(), is_hex_digit)) {
    return Error{"release manifest sha256 is not 64 hexadecimal digits"};
  }
  // download_release compares this with the computed digest as plain text, so letter case must not
  // differ.
  std::transform(manifest.sha256.begin(), manifest.sha256.end(), manifest.sha256.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  return manifest;
}

Status check_manifest(const ReleaseManifest& manifest, const ReleaseExpectation& expected) {
  const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
  if (manifest.program != kProgramName) {
    return Error{"Release refused: it is for the program " + quoted(manifest.program) + ", not " +
                 std::string(kProgramName)};
  }
  if (manifest.architecture != expected.architecture) {
    return Error{"Release refused: it is for the architecture " + quoted(manifest.architecture) +
                 ", this program runs on " + std::string(expected.architecture)};
  }
  if (manifest.version != expected.offered_version) {
    return Error{"Release refused: it is version " + quoted(manifest.version) + ", not the offered " +
                 quoted(expected.offered_version)};
  }
  // Tested before allow_downgrade is looked at, so that setting cannot let an unorderable version
  // through.
  const auto order = compare_versions(manifest.version, expected.running_version);
  if (!order) {
    return Error{"Release refused: its version " + quoted(manifest.version) +
                 " cannot be ordered against the running " + quoted(expected.running_version)};
  }
  // Zero means the same version: taking the running release again needs allow_downgrade too.
  if (*order <= 0 && !expected.allow_downgrade) {
    return Error{"Release refused: version " + quoted(manifest.version) + " is not newer than the running " +
                 quoted(expected.running_version) + " (allow_downgrade is not set)"};
  }
  return ok_status();
}

}  // namespace quolva::update
