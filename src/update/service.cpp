#include "update/service.h"

#include <chrono>

#include "base/json_writer.h"
#include "update/helper_process.h"

namespace quolva::update {
namespace {

// The helper's answer: a check's reply (the offer of at most 1 MiB, written again with
// its markup escaped, then escaped once more on the line) and a few lines of progress.
constexpr std::size_t kMaxHelperOutput_bytes = std::size_t(16) << 20;

std::string state_reply(UpdateState state) {
  json::Writer w;
  w.begin_object().key("status").value(update_state_number(state)).end_object();
  return w.take();
}

}  // namespace

UpdateService::UpdateService(UpdateConfig config, UpdateStatus& status, std::function<void(int)> end_process)
    : config_(std::move(config)), status_(status), end_process_(std::move(end_process)) {}

UpdateService::~UpdateService() {
  stopping_ = true;
  MutexLock lock(mutex_);
  std::thread download = std::move(download_task_);
  std::thread check = std::move(check_task_);
  std::thread exit = std::move(exit_task_);
  mutex_.run_unlocked([&] {
    for (std::thread* task : {&download, &check, &exit}) {
      if (task->joinable()) task->join();
    }
    return 0;
  });
}

ReleaseJob UpdateService::job_for(HelperCommand command) const {
  ReleaseJob job = config_.job;
  job.command = command;
  job.offered_version.clear();
  return job;
}

Result<HelperOutcome> UpdateService::run(const ReleaseJob& job) {
  HelperLaunch launch;
  launch.program = config_.helper_path;
  launch.argument = helper_command_name(job.command);
  launch.input = encode_request(job);
  launch.deadline = job.command == HelperCommand::kCheck ? config_.check_deadline : config_.download_deadline;
  launch.max_output_bytes = kMaxHelperOutput_bytes;
  auto output = run_helper(launch, stopping_);
  if (!output.ok()) return output.error();
  return read_helper_output(job.command, output.value());
}

void UpdateService::check_version(std::function<void(std::string)> done) {
  MutexLock lock(mutex_);
  check_waiters_.push_back(std::move(done));
  if (check_waiters_.size() > 1) return;  // a check runs: its reply is this one's too
  // The task before has handed out its reply (the list was empty): it joins at once.
  if (check_task_.joinable()) check_task_.join();
  check_task_ = std::thread([this] { check(); });
}

void UpdateService::check() {
  auto outcome = run(job_for(HelperCommand::kCheck));
  const std::string reply = outcome.ok() ? outcome.value().check_reply : failed_check_reply(outcome.error().text);
  std::vector<std::function<void(std::string)>> waiters;
  {
    MutexLock lock(mutex_);
    if (outcome.ok()) offered_version_ = outcome.value().offered_version.value_or("");
    waiters.swap(check_waiters_);
  }
  for (auto& waiter : waiters) waiter(reply);
}

std::string UpdateService::start_download() {
  MutexLock lock(mutex_);
  if (const UpdateState state = status_.get().state; state == UpdateState::kEnding) return state_reply(state);
  // Under the service's lock, so a task that ends now either sets its outcome before
  // this (and a new task starts) or after it (and its outcome stands).
  status_.set_state(UpdateState::kDownloading);
  if (!downloading_) {
    downloading_ = true;
    // The task before has ended (downloading_ was false): its thread joins at once.
    if (download_task_.joinable()) download_task_.join();
    download_task_ = std::thread([this, offered = offered_version_] { download(offered); });
  }
  return state_reply(UpdateState::kDownloading);
}

std::string UpdateService::cancel_download() {
  MutexLock lock(mutex_);
  status_.set_state(UpdateState::kIdle);
  return state_reply(UpdateState::kIdle);
}

std::string UpdateService::request_update() {
  // Under the service's lock, as the download task sets its outcome under it: a
  // release is never handed over while it is still being written or checked.
  MutexLock lock(mutex_);
  if (const UpdateState state = status_.get().state; state != UpdateState::kStaged) return state_reply(state);
  status_.set_state(UpdateState::kEnding);
  if (!exit_task_.joinable()) {
    exit_task_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.exit_delay_ms));
      end_process_(kUpdateExitStatus);
    });
  }
  return state_reply(UpdateState::kEnding);
}

std::string UpdateService::status_report() {
  const UpdateStatus::Report report = status_.take_report();
  json::Writer w;
  w.begin_object().key("status").value(update_state_number(report.state));
  if (!report.text.empty()) w.key("statusinfo").value(report.text);
  w.end_object();
  return w.take();
}

void UpdateService::download(const std::string& offered_version) {
  ReleaseJob job = job_for(HelperCommand::kDownload);
  job.offered_version = offered_version;
  auto outcome = run(job);
  const Status done = outcome.ok() ? outcome.value().download : Status(outcome.error());
  MutexLock lock(mutex_);
  if (done.ok()) {
    status_.set_state(UpdateState::kStaged);
  } else {
    status_.set(UpdateState::kIdle, done.error().text);
  }
  downloading_ = false;
}

}  // namespace quolva::update
