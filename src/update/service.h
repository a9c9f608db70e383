// The update service behind "/update": the version check, the download task that
// stages a new release in the staging directory, the status report and the delayed
// exit that hands over to the launcher.
//
// The check and the download run in the update helper program (update/
// helper_protocol.h), a process of their own started for each and holding no key or
// password; this service only starts it, hands it the job and reads its outcome.
//
// The status lock (UpdateStatus) is held only while the state is read or set; the
// service's own lock only while it looks after its two tasks. Neither is held over a
// request, a file operation or the exit delay.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "update/helper_protocol.h"
#include "update/manifest.h"
#include "update/status.h"

namespace quolva::update {

struct UpdateConfig {
  // What every helper run is handed: the running version, the check and download
  // addresses, the release key, the files (ReleaseJob). Its command and the offered
  // version are each run's own.
  // A signed release must be built for this build's architecture.
  ReleaseJob job = [] {
    ReleaseJob j;
    j.architecture = std::string(build_architecture());
    return j;
  }();
  int exit_delay_ms = 3000;       // lets the reply reach the page before the process ends
  std::string helper_path;        // the update helper program, quolva-update beside the daemon
  // How long a helper run may take before it is stopped: the check gives up by itself
  // after 30 s, a download after its own limits (update/release_job.h) plus unpacking.
  std::chrono::milliseconds check_deadline = std::chrono::seconds(45);
  std::chrono::milliseconds download_deadline = std::chrono::minutes(40);
};

// Exit status that asks the launcher to install what is staged.
constexpr int kUpdateExitStatus = 99;

class UpdateService {
 public:
  // `status` must outlive the service; `end_process` is called with
  // kUpdateExitStatus on the delayed-exit task.
  UpdateService(UpdateConfig config, UpdateStatus& status, std::function<void(int status)> end_process);
  // Stops a helper still running and waits for the tasks (a download, the exit delay).
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // "btn_check", whose reply comes later: returns at once, and `done` gets the reply
  // once, on the service's check thread. The reply: the offer object with "ret" and "verified" added, and
  // "unconfined" when the helper could not confine itself (read_offer); or only "ret"
  // 1 and "info" for a failed request, "ret" 2 and "info" for a body that is not one
  // JSON object. Gives up after 30 s. An offer of another version is remembered as the
  // one a signed download must be. A helper that cannot be started, dies, hangs past
  // check_deadline or answers garbage gives "ret" 1 with the reason. One helper checks
  // at a time: a check asked for while one runs gets that one's reply. Any thread.
  void check_version(std::function<void(std::string reply)> done);

  // Each returns the JSON reply of its command. Any request thread.
  //
  // "btn_dl": kDownloading and a download task, unless one is still running (after a
  // cancel): that one's outcome stands, and no second task writes the same files.
  // In kEnding (about to end for an update) it only answers that state: the staged
  // release the launcher is about to install must not be rewritten.
  //
  // With a release key the task fetches the release's manifest and its signature
  // first (update/manifest.h) and refuses, with the reason as the status text, a
  // manifest that does not verify or does not match the offer, and then an archive
  // whose size or SHA-256 is not the manifest's. Without a key the archive is taken
  // as the server sends it. A helper that cannot be started, dies, hangs past
  // download_deadline or answers garbage ends the task in kIdle with the reason.
  std::string start_download();
  // "btn_dlcancel": kIdle; a running download goes on and sets its outcome.
  std::string cancel_download();
  // "btn_update": taken only when a download is complete and checked (kStaged): then
  // kEnding, and the process ends with kUpdateExitStatus after the exit delay. In any
  // other state it answers {"status":n} with the state as it is and changes nothing.
  std::string request_update();
  // "status": {"status":n} and "statusinfo" when there is a text, which this read
  // clears (UpdateStatus::take_report).
  std::string status_report();

 private:
  // The download task: every failure ends in kIdle with its text, success in kStaged.
  void download(const std::string& offered_version);
  // The check task: runs the helper and hands its reply to every check waiting.
  void check();
  // One run of the helper for `job`; its outcome, or why there is none.
  Result<HelperOutcome> run(const ReleaseJob& job);
  ReleaseJob job_for(HelperCommand command) const;

  const UpdateConfig config_;
  UpdateStatus& status_;
  const std::function<void(int)> end_process_;
  std::atomic<bool> stopping_{false};  // set on destruction: a helper still running is stopped

  Mutex mutex_;
  bool downloading_ GUARDED_BY(mutex_) = false;
  std::string offered_version_ GUARDED_BY(mutex_);  // of the last check that offered one; empty: none
  std::thread download_task_ GUARDED_BY(mutex_);
  std::thread check_task_ GUARDED_BY(mutex_);
  // The checks waiting for the check task's reply; empty: no check runs.
  std::vector<std::function<void(std::string)>> check_waiters_ GUARDED_BY(mutex_);
  std::thread exit_task_ GUARDED_BY(mutex_);
};

}  // namespace quolva::update
