#include "launcher/install.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/version_order.h"
#include "launcher/child.h"
#include "launcher/say.h"
#include "launcher/workdir.h"

namespace quolva::launcher {
namespace {

constexpr const char* kPackageCopy = "quolva.package";
constexpr const char* kPackageHelperCopy = "quolva-update.package";

// Line `n` (from 0) of `text`, without its line end.
std::string line_of(std::string_view text, int n) {
  for (; n > 0; --n) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return "";
    text.remove_prefix(end + 1);
  }
  return std::string(text.substr(0, text.find('\n')));
}

// Logs `what` with the reason a step failed.
void say_failed(const std::string& what, const Status& status) { say(what + " (" + status.error().text + ")"); }

// .updateinfo as one line "<flag>,<message>": the daemon splits it at its commas, so
// the message holds none.
void write_update_report(bool installed, std::string_view message) {
  std::string text = installed ? "1," : "0,";
  std::copy_if(message.begin(), message.end(), std::back_inserter(text), [](char c) { return c != ',' && c != '\n'; });
  text += '\n';
  if (auto written = write_marker(kUpdateInfo, text); !written.ok()) say_failed("could not write .updateinfo", written);
}

// Keeps the running update helper as quolva-update.prev when a new one comes with the
// new version; otherwise drops any older copy, so that a rollback keeps the helper in
// place.
Status keep_helper(bool new_helper_comes) {
  if (new_helper_comes && entry_exists(kHelper)) return link_synced(kHelper, kPreviousHelper);
  return remove_synced(kPreviousHelper);
}

std::string working_directory() {
  char path[PATH_MAX];
  return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

}  // namespace

Installer::Installer(const Settings& settings, Events& events) : settings_(settings), events_(events) {}

Status Installer::prepare_working_directory() {
  if (entry_exists(kRollbackFailed)) {
    return Error{"the last update could not be rolled back (.rollback-failed): put a working ./quolva in place "
                 "and remove .rollback-failed"};
  }
  const std::string& packaged = settings_.packaged_program;
  if (!entry_exists(kProgram)) {
    if (!is_executable_file(packaged)) {
      return Error{"no ./quolva in " + working_directory() + ", and no packaged program at " + packaged + " to copy"};
    }
    if (auto copied = copy_synced(packaged, kProgram, 0755); !copied.ok()) {
      return Error{"could not copy " + packaged + " to ./quolva (" + copied.error().text + ")"};
    }
    say("copied " + packaged + " to ./quolva");
  }
  // An update helper that predates the helper left none here.
  const std::string& helper = settings_.packaged_helper;
  if (!entry_exists(kHelper) && is_executable_file(helper, true)) {
    if (auto copied = copy_synced(helper, kHelper, 0755); copied.ok()) {
      say("copied " + helper + " to ./quolva-update");
    } else {
      say_failed("could not copy " + helper + " to ./quolva-update; the update page cannot check or download", copied);
    }
  }
  return ok_status();
}

LeftTrial Installer::take_up_left_trial() {
  if (!entry_exists(kTrialMark)) return LeftTrial::kNone;
  if (!is_regular_file(kPrevious)) {
    // Nothing to roll back to: the version in place is the one there is.
    if (auto ended = remove_synced(kTrialMark); !ended.ok()) say_failed("could not remove .update-trial", ended);
    return LeftTrial::kNone;
  }
  const std::string mark = read_marker(kTrialMark).value_or("");
  trial_source_ = line_of(mark, 0) == "package" ? Source::kPackage : Source::kUpdate;
  // A trial cut short (a power cut, a stop) is resumed once. One cut short again is
  // ended with a rollback: a new version that hangs until systemd's watchdog ends the
  // whole service would otherwise be started again for ever.
  if (line_of(mark, 1) == "resumed") {
    return roll_back("The new version was stopped twice before reaching market data") ? LeftTrial::kRolledBack
                                                                                      : LeftTrial::kRollbackFailed;
  }
  say("resuming the trial of the version installed by the last update");
  if (auto marked = write_marker(kTrialMark, line_of(mark, 0) + "\nresumed\n"); !marked.ok()) {
    say_failed("could not write .update-trial", marked);
  }
  return LeftTrial::kResume;
}

bool Installer::install_staged() {
  return install_program(kStaged, "New version installed", Source::kUpdate, kStagedHelper);
}

bool Installer::install_program(const std::string& source, std::string_view report, Source kind,
                                const std::string& source_helper) {
  const bool with_helper = entry_exists(source_helper);
  std::string why;
  Status failure = ok_status();
  // A step that failed leaves `why`, the text for .updateinfo, and the reason for the log.
  auto step = [&](Status status, std::string text) {
    if (status.ok()) return true;
    why = std::move(text);
    failure = std::move(status);
    return false;
  };
  auto refuse = [&](std::string text) {
    why = std::move(text);
    return false;
  };
  const std::string trial_mark = kind == Source::kPackage ? "package\n" : "update\n";
  const bool installed = [&] {
    if (!entry_exists(source)) return refuse("No new version is staged in " + source);
    if (!is_executable_file(source)) return refuse("The staged " + source + " is not an executable regular file");
    if (with_helper && !is_executable_file(source_helper)) {
      return refuse("The staged " + source_helper + " is not an executable regular file");
    }
    if (!step(make_program(source), "Could not set the mode of " + source)) return false;
    if (with_helper && !step(make_program(source_helper), "Could not set the mode of " + source_helper)) return false;
    if (!step(link_synced(kProgram, kPrevious), "Could not keep the running version as quolva.prev")) return false;
    if (!step(keep_helper(with_helper), "Could not keep the running update helper as quolva-update.prev")) {
      return false;
    }
    if (!step(write_marker(kTrialMark, trial_mark), "Could not write .update-trial")) return false;
    if (!step(rename_synced(source, kProgram), "Could not move " + source + " into place")) {
      (void)remove_synced(kTrialMark);
      return false;
    }
    if (with_helper &&
        !step(rename_synced(source_helper, kHelper), "Could not move " + source_helper + " into place")) {
      (void)rename_synced(kPrevious, kProgram);
      (void)remove_synced(kTrialMark);
      return false;
    }
    return true;
  }();
  if (installed) {
    trial_source_ = kind;
    // The new version reads .updateinfo as it starts, so the good news goes first; a
    // failed trial replaces it before the previous version starts again.
    write_update_report(true, report);
    say("installed the new version from " + source + "; the previous one is kept as quolva.prev");
    return true;
  }
  if (failure.ok()) {
    say("update not installed: " + why);
  } else {
    say_failed("update not installed: " + why, failure);
  }
  write_update_report(false, why);
  return false;
}

bool Installer::install_packaged_if_newer() {
  const std::string& packaged = settings_.packaged_program;
  if (!is_executable_file(packaged) || same_content(packaged, kProgram)) return false;
  if (const auto checksum = checksum_of(packaged); checksum) {
    if (*checksum == rejected_package_) return false;
    const auto rejected = read_marker(kPackageRejected);
    if (rejected && line_of(*rejected, 0) == *checksum) return false;
  }
  const std::string packaged_version = program_version(events_, packaged);
  if (packaged_version.empty()) return false;
  const std::string working_version = program_version(events_, std::string("./") + kProgram);
  if (working_version.empty()) return false;
  const auto order = compare_versions(packaged_version, working_version);
  if (!order || *order <= 0) return false;
  say("the packaged program (" + packaged_version + ") is newer than ./quolva (" + working_version + ")");
  if (auto copied = copy_synced(packaged, kPackageCopy, 0755); !copied.ok()) {
    (void)remove_synced(kPackageCopy);
    say_failed("could not copy " + packaged + "; running ./quolva", copied);
    return false;
  }
  (void)remove_synced(kPackageHelperCopy);
  const std::string& helper = settings_.packaged_helper;
  if (is_regular_file(helper, true)) {
    if (auto copied = copy_synced(helper, kPackageHelperCopy, 0755); !copied.ok()) {
      (void)remove_synced(kPackageCopy);
      (void)remove_synced(kPackageHelperCopy);
      say_failed("could not copy " + helper + "; running ./quolva", copied);
      return false;
    }
  }
  return install_program(kPackageCopy, "New version " + packaged_version + " installed from the package",
                         Source::kPackage, kPackageHelperCopy);
}

void Installer::end_trial() {
  if (auto ended = remove_synced(kTrialMark); !ended.ok()) say_failed("could not remove .update-trial", ended);
}

bool Installer::roll_back(const std::string& why) {
  say("update failed: " + why + "; putting quolva.prev back");
  // A packaged program that failed its trial is not tried again.
  if (trial_source_ == Source::kPackage) {
    rejected_package_ = checksum_of(kProgram).value_or("");
    const Status written = rejected_package_.empty() ? Status(Error{"cannot read ./quolva"})
                                                     : write_marker(kPackageRejected, rejected_package_ + "\n");
    if (!written.ok()) say_failed("could not write .package-rejected", written);
  }
  // The helper first: cut short between the two, the rejected program is on trial again
  // (with the previous helper) and rolled back again, while the other way round would
  // leave the previous program for good with the rejected version's helper.
  if (is_regular_file(kPreviousHelper)) {
    if (auto restored = rename_synced(kPreviousHelper, kHelper); !restored.ok()) {
      say_failed("could not put quolva-update.prev back; the update page may not work until it is", restored);
    }
  }
  if (auto restored = rename_synced(kPrevious, kProgram); !restored.ok()) {
    write_update_report(false, why + "; the previous version could not be put back");
    if (auto marked = write_marker(kRollbackFailed, ""); !marked.ok()) {
      say_failed("could not write .rollback-failed", marked);
    }
    say_failed("could not put quolva.prev back; stopping rather than run the rejected version. "
               "Put a working ./quolva in place and remove .rollback-failed",
               restored);
    return false;
  }
  write_update_report(false, why);
  end_trial();
  return true;
}

}  // namespace quolva::launcher
