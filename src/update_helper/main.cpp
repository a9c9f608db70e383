// quolva-update: the daemon's short-lived update helper. The daemon starts it for one
// version check or one download (the argument), hands it the job on standard input
// and reads its progress and outcome from standard output (update/helper_protocol.h).
// It holds no API key and no password, and it is the only process that parses the
// download server's replies and unpacks a release archive.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "exchange/extra_roots.h"
#include "update/helper_protocol.h"
#include "update/release_job.h"
#include "update_helper/confine.h"

namespace {

using namespace quolva;

// A request is a few settings; anything longer is not from the daemon.
constexpr std::size_t kMaxRequest_bytes = 256 * 1024;

// Exit statuses besides 0 (the outcome was written, whatever it says).
constexpr int kBadRequestStatus = 2;
constexpr int kCannotAnswerStatus = 3;

Result<std::string> read_request() {
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{system_error_text("read", "standard input")};
    if (got == 0) return text;
    text.append(block, std::size_t(got));
    if (text.size() > kMaxRequest_bytes) return Error{"the request is too long"};
  }
}

bool say(std::string_view line) { return write_all(STDOUT_FILENO, line).ok(); }

// Everything a run of `job` reads or writes, and nothing else: the system's libraries,
// settings and trusted roots, the extra CA file, and for a download the package
// name and, when it `writes`, the archive and the staging directory. Never config/
// or a key file.
update_helper::Allowance allowance_for(const update::ReleaseJob& job, bool writes) {
  update_helper::Allowance allowance;
  allowance.read_trees = update_helper::system_read_paths();
  if (const std::string& roots = exchange::system_roots_dir(); !roots.empty()) allowance.read_trees.push_back(roots);
  if (!job.ca_file.empty()) allowance.read_files.push_back(job.ca_file);
  if (job.command == update::HelperCommand::kDownload) allowance.read_files.push_back(job.package_name_path);
  if (writes) {
    allowance.write_files.push_back(job.archive_path);
    allowance.staging_dir = job.staging_dir;
  }
  return allowance;
}

// Confines the helper to what `job` needs before it reads a byte from the network.
// Nothing when that is done; the reason when the kernel cannot confine it (the run
// goes on, and says so); a failure when the rules cannot be applied.
Result<std::string> confine_for(const update::ReleaseJob& job) {
  // A download without a package name fails before it writes anything; one with a
  // name has its files made first, so that it can be given exactly those.
  const bool writes =
      job.command == update::HelperCommand::kDownload && ::access(job.package_name_path.c_str(), R_OK) == 0;
  if (writes) {
    if (auto prepared = update::prepare_download_files(job); !prepared.ok()) return prepared.error();
  }
  auto confinement = update_helper::confine(allowance_for(job, writes));
  if (!confinement.ok()) return confinement.error();
  if (!confinement.value().confined) {
    std::fprintf(stderr, "quolva-update: runs unconfined: %s\n", confinement.value().why_not.c_str());
  }
  return confinement.value().why_not;
}

}  // namespace

int main(int argc, char** argv) {
  update_helper::drop_new_privileges();
  const std::string_view command = argc == 2 ? argv[1] : "";
  auto text = read_request();
  if (!text.ok()) {
    std::fprintf(stderr, "quolva-update: %s\n", text.error().text.c_str());
    return kBadRequestStatus;
  }
  auto job = update::decode_request(text.value());
  if (!job.ok() || command != update::helper_command_name(job.value().command)) {
    std::fprintf(stderr, "quolva-update: %s\n",
                 job.ok() ? "the argument is not the request's command" : job.error().text.c_str());
    std::fprintf(stderr, "usage: quolva-update check|download < request (started by the quolva daemon)\n");
    return kBadRequestStatus;
  }

  const Result<std::string> unconfined_why = confine_for(job.value());
  if (job.value().command == update::HelperCommand::kCheck) {
    if (!unconfined_why.ok()) {
      const std::string failure =
          update::failed_check_reply("The update helper cannot confine itself: " + unconfined_why.error().text);
      return say(update::encode_check_outcome(failure, std::nullopt)) ? 0 : kCannotAnswerStatus;
    }
    const update::CheckOutcome outcome = update::check_release(job.value(), unconfined_why.value());
    return say(update::encode_check_outcome(outcome.reply, outcome.offered_version)) ? 0 : kCannotAnswerStatus;
  }
  if (!unconfined_why.ok()) {
    const Status failure = Error{"The update helper cannot confine itself: " + unconfined_why.error().text};
    return say(update::encode_download_outcome(failure)) ? 0 : kCannotAnswerStatus;
  }
  update::DownloadHooks hooks;
  hooks.on_stage = [](std::string_view stage) { say(update::encode_stage(stage)); };
  const Status outcome = update::download_release(job.value(), hooks);
  return say(update::encode_download_outcome(outcome)) ? 0 : kCannotAnswerStatus;
}
