// The work of the update helper program: the version check and the download, check
// and unpacking of a release. It runs in the helper's own process, never in the
// daemon, so that untrusted replies and archives are read where no key lives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/helper_protocol.h"

namespace quolva::update {

struct CheckOutcome {
  std::string reply;  // the JSON reply of "btn_check"
  std::optional<std::string> offered_version;  // the version a download may then fetch
};

// The version check: the offer object with "ret", "verified" and, when
// `unconfined_why` is not empty, "unconfined" added (read_offer); or only "ret" 1 and
// "info" for a failed request, "ret" 2 and "info" for a body that is not one JSON
// object. Gives up after 30 s.
CheckOutcome check_release(const ReleaseJob& job, std::string_view unconfined_why);

// What a download tells its caller on the way.
struct DownloadHooks {
  std::function<void(std::string_view stage)> on_stage;  // progress, for the daemon
};

// The download task's work: reads the package name, fetches (with a release key: the
// manifest and its signature first, checked against the offer) the archive, checks it
// against the manifest, makes the staging directory fresh (empties it, or makes it
// when there is none: the directory itself stays) and unpacks the archive into it.
// Fails with the text the update page shows: "Progname file not found!", a "Release
// refused: ..." reason, or the network, file, decompressor or tar error.
Status download_release(const ReleaseJob& job, const DownloadHooks& hooks);

// Makes what a download writes before it starts, so that a confined helper may be
// given exactly these: the staging directory (made when missing; anything else at its
// path, a link or a file, is removed first) and the archive file (made empty when
// missing, never through a link), both synced into the working directory. Fails with
// the file error.
Status prepare_download_files(const ReleaseJob& job);

}  // namespace quolva::update
