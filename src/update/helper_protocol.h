// What the daemon and its update helper (the program quolva-update) say to each other.
//
// The daemon starts the helper with one argument, the command ("check" or
// "download"), writes one request (a JSON object: the job below) to its standard
// input and closes it. The helper answers on its standard output with lines, each
// one JSON object: any number of progress lines {"stage":"<what it does now>"},
// then exactly one outcome line, and then it ends with status 0:
//
//   check     {"check":"<the reply for the update page>","offered":"<version>"}
//             ("offered" only when a version was offered for download)
//   download  {"staged":true}  or  {"failed":"<why, for the update page>"}
//
// Nothing in the request is secret: the helper gets no API key, no password and no
// settings file, only what the job needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::update {

enum class HelperCommand { kCheck, kDownload };

// The helper's argument for `command`: "check" or "download".
std::string_view helper_command_name(HelperCommand command);

// One run of the helper: everything the version check or the download needs.
struct ReleaseJob {
  HelperCommand command = HelperCommand::kCheck;
  std::string version;            // the running version, compared with the offer byte for byte
  std::string check_url;          // the version offer (JSON)
  std::string download_url;       // the package name and ".tar.bz2" are appended
  std::string ca_file;            // extra trusted CAs; empty: system roots only
  std::string public_key_pem;     // Ed25519 release key; empty: releases are not verified
  bool allow_downgrade = false;   // a signed release not newer than the running one is taken too
  std::string architecture;       // what a signed release must be built for
  std::string package_name_path;  // .progname
  std::string archive_path;       // dl.tar.bz2
  std::string staging_dir;        // tmp
  std::string offered_version;    // download: the version the last check offered; empty: none
};

// The request line for `job`.
std::string encode_request(const ReleaseJob& job);
// Reads a request. Fails with the reason for anything but one object holding every
// member with its type.
Result<ReleaseJob> decode_request(std::string_view text);

// The reply of a version check that failed ("ret" 1) with `info`, the reason.
std::string failed_check_reply(std::string_view info);

// The helper's lines, each ended by a newline.
std::string encode_stage(std::string_view stage);
std::string encode_check_outcome(std::string_view reply, const std::optional<std::string>& offered_version);
std::string encode_download_outcome(const Status& outcome);

// What a helper run came to.
struct HelperOutcome {
  std::string check_reply;                     // check: the reply for the update page
  std::optional<std::string> offered_version;  // check: the version on offer, if any
  Status download = ok_status();               // download: staged, or the reason it was not
};

// Reads the helper's whole output for `command`: progress lines, then one outcome
// line of that command, last. Anything else (a line that is not such an object, no
// outcome, a line after it, an outcome of the other command) fails with
// "The update helper sent an answer that cannot be read: <what>".
Result<HelperOutcome> read_helper_output(HelperCommand command, std::string_view output);

}  // namespace quolva::update
