// Installing a new version in the working directory, keeping the running one for a
// rollback, and putting it back. Every step is synced before the next (see
// workdir.h), in an order that leaves, after a power cut at any point, a launcher that
// starts a working version: the previous program is kept before the trial mark is
// written, and the mark is written before the new program takes the place of the old.
//
// Files in the working directory:
//   quolva            the program; replaced on update, so it lives here and not in /usr/bin
//   quolva.prev       the version that ran before the last update, kept for a rollback
//   quolva-update     the daemon's update helper, installed and rolled back with it
//                     (quolva-update.prev)
//   tmp/quolva        a new version staged by the daemon's download, and its helper
//                     tmp/quolva-update (an archive without one keeps the helper)
//   .prgrunok         written by the daemon once it has live market data
//   .updateinfo       "<1 or 0>,<message>": the outcome of an update, shown by the next start
//   .update-trial     present while a newly installed version has not yet proved itself:
//                     "update" or "package", and "resumed" on a second line once a
//                     launcher started again has resumed the trial
//   .rollback-failed  left when a rejected version could not be replaced by quolva.prev
//   .package-rejected the checksum of a packaged program whose trial failed
//
// One thread only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "launcher/settings.h"

namespace quolva::launcher {

class Events;

inline constexpr const char* kProgram = "quolva";
inline constexpr const char* kPrevious = "quolva.prev";
inline constexpr const char* kStaged = "tmp/quolva";
inline constexpr const char* kHelper = "quolva-update";
inline constexpr const char* kPreviousHelper = "quolva-update.prev";
inline constexpr const char* kStagedHelper = "tmp/quolva-update";
inline constexpr const char* kRunOk = ".prgrunok";
inline constexpr const char* kUpdateInfo = ".updateinfo";
inline constexpr const char* kTrialMark = ".update-trial";
inline constexpr const char* kRollbackFailed = ".rollback-failed";
inline constexpr const char* kPackageRejected = ".package-rejected";

// What a trial mark left by an earlier launcher means now.
enum class LeftTrial {
  kNone,            // no trial to resume
  kResume,          // resumed once: the next start is a trial
  kRolledBack,      // cut short twice: the previous version is back
  kRollbackFailed,  // cut short twice, and the previous version could not be put back
};

class Installer {
 public:
  Installer(const Settings& settings, Events& events);

  // Before the first start: refuses to go on after a rollback that failed, copies the
  // packaged program into a working directory that has none, and the packaged update
  // helper where there is none. Fails with the line to log when no program can run.
  Status prepare_working_directory();

  // Takes up the trial mark an earlier launcher left.
  LeftTrial take_up_left_trial();

  // Installs the staged tmp/quolva (and tmp/quolva-update). True when installed: the
  // next start is a trial. False when not, with nothing changed and .updateinfo
  // saying why.
  bool install_staged();

  // Installs the packaged program, as an update with a trial, when it differs from
  // ./quolva, reports (-ver) a newer version and has not failed a trial before. True
  // when installed.
  bool install_packaged_if_newer();

  // Ends the trial under way (its version reached market data, or was rolled back).
  void end_trial();

  // Puts quolva.prev (and quolva-update.prev) back after a failed trial, says `why` in
  // .updateinfo and ends the trial. False when the previous version could not be put
  // back: .rollback-failed is left and the launcher must stop rather than run the
  // rejected version.
  bool roll_back(const std::string& why);

 private:
  enum class Source { kUpdate, kPackage };  // "update" or "package" in the trial mark

  bool install_program(const std::string& source, std::string_view report, Source kind,
                       const std::string& source_helper);

  const Settings& settings_;
  Events& events_;
  Source trial_source_ = Source::kUpdate;  // of the trial under way
  // The checksum of a packaged program that failed its trial, also kept here in case
  // .package-rejected could not be written: it is not tried again either way.
  std::string rejected_package_;
};

}  // namespace quolva::launcher
