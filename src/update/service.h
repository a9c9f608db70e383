// The update service behind "/update": the version check, the download task that
// stages a new release in the staging directory, the status report and the delayed
// exit that hands over to the launcher.
//
// The status lock (UpdateStatus) is held only while the state is read or set; the
// service's own lock only while it looks after its two tasks. Neither is held over a
// request, a file operation or the exit delay.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "update/status.h"

namespace quolva::update {

struct UpdateConfig {
  std::string version;            // the running version, compared with the offer byte for byte
  std::string check_url;          // the version offer (JSON)
  std::string download_url;       // the package name and ".tar.bz2" are appended
  std::string ca_file;            // extra trusted CAs for both; empty: system roots only
  std::string public_key_pem;     // Ed25519 release key; empty: archives are not signed
  std::string package_name_path;  // .progname, the package name on the download server
  std::string archive_path;       // dl.tar.bz2
  std::string staging_dir;        // tmp
  int exit_delay_ms = 3000;       // lets the reply reach the page before the process ends
};

// Exit status that asks the launcher to install what is staged.
constexpr int kUpdateExitStatus = 99;

class UpdateService {
 public:
  // `status` must outlive the service; `end_process` is called with
  // kUpdateExitStatus on the delayed-exit task.
  UpdateService(UpdateConfig config, UpdateStatus& status, std::function<void(int status)> end_process);
  // Waits for the tasks still running (a download, the exit delay).
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Each returns the JSON reply of its command. Any request thread.
  //
  // "btn_check": the offer object with "ret" added: 0 (and "info" "Your version is
  // up to date") when its "version" is the running one, 99 otherwise; or only "ret"
  // 1 and "info" for a failed request, "ret" 2 and "info" for a body that is not one
  // JSON object. Gives up after 30 s.
  std::string check_version();
  // "btn_dl": kDownloading and a download task, unless one is still running (after a
  // cancel): that one's outcome stands, and no second task writes the same files.
  std::string start_download();
  // "btn_dlcancel": kIdle; a running download goes on and sets its outcome.
  std::string cancel_download();
  // "btn_update": kEnding, and the process ends with kUpdateExitStatus after the
  // exit delay (once, however often this is asked).
  std::string request_update();
  // "status": {"status":n} and "statusinfo" when there is a text, which this read
  // clears (UpdateStatus::take_report).
  std::string status_report();

 private:
  // The download task: every failure ends in kIdle with its text, success in kStaged.
  void download();
  Status download_and_unpack();

  const UpdateConfig config_;
  UpdateStatus& status_;
  const std::function<void(int)> end_process_;

  Mutex mutex_;
  bool downloading_ GUARDED_BY(mutex_) = false;
  std::thread download_task_ GUARDED_BY(mutex_);
  std::thread exit_task_ GUARDED_BY(mutex_);
};

}  // namespace quolva::update
