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

  if (job.value().command == update::HelperCommand::kCheck) {
    const update::CheckOutcome outcome = update::check_release(job.value());
    return say(update::encode_check_outcome(outcome.reply, outcome.offered_version)) ? 0 : kCannotAnswerStatus;
  }
  update::DownloadHooks hooks;
  hooks.on_stage = [](std::string_view stage) { say(update::encode_stage(stage)); };
  // The archive is parsed from here on: the helper may then write only below the
  // staging directory.
  hooks.before_unpack = [](const std::string& staging_dir) {
    return update_helper::confine_writes_to(staging_dir);
  };
  const Status outcome = update::download_release(job.value(), hooks);
  return say(update::encode_download_outcome(outcome)) ? 0 : kCannotAnswerStatus;
}
