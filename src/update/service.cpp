#include "update/service.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json_writer.h"
#include "exchange/curl_transfer.h"
#include "update/fetch.h"
#include "update/offer.h"
#include "update/signature.h"
#include "update/untar.h"

namespace quolva::update {
namespace {

constexpr long kCheckTimeout_s = 30;
constexpr std::size_t kMaxOffer_bytes = std::size_t(1) << 20;
// A download that delivers nothing for a minute, or takes half an hour in all, is
// given up: the state would otherwise stay "downloading" for good.
constexpr long kDownloadStall_s = 60;
constexpr long kDownloadTimeout_s = 30 * 60;
// Far above any release, far below the box's free space.
constexpr std::size_t kMaxArchive_bytes = std::size_t(256) << 20;
constexpr std::size_t kMaxManifest_bytes = 4096;
constexpr std::size_t kMaxSignature_bytes = 1024;

std::string check_failure(int ret, std::string_view info) {
  json::Writer w;
  w.begin_object().key("ret").value(int32_t(ret)).key("info").value(info).end_object();
  return w.take();
}

std::string state_reply(UpdateState state) {
  json::Writer w;
  w.begin_object().key("status").value(update_state_number(state)).end_object();
  return w.take();
}

}  // namespace

UpdateService::UpdateService(UpdateConfig config, UpdateStatus& status, std::function<void(int)> end_process)
    : config_(std::move(config)), status_(status), end_process_(std::move(end_process)) {}

UpdateService::~UpdateService() {
  MutexLock lock(mutex_);
  std::thread download = std::move(download_task_);
  std::thread exit = std::move(exit_task_);
  mutex_.run_unlocked([&] {
    if (download.joinable()) download.join();
    if (exit.joinable()) exit.join();
    return 0;
  });
}

std::string UpdateService::check_version() {
  FetchOptions options;
  options.ca_file = config_.ca_file;
  options.use_proxy = true;
  options.total_timeout_s = kCheckTimeout_s;
  options.max_bytes = kMaxOffer_bytes;
  auto body = fetch_text(config_.check_url, options);
  if (!body.ok()) return check_failure(1, body.error().text);
  OfferReading offer = read_offer(body.value(), config_.version, !config_.public_key_pem.empty());
  {
    MutexLock lock(mutex_);
    offered_version_ = offer.offered_version.value_or("");
  }
  return std::move(offer.reply);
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
  const UpdateStatus::Snapshot report = status_.take_report();
  json::Writer w;
  w.begin_object().key("status").value(update_state_number(report.state));
  if (!report.text.empty()) w.key("statusinfo").value(report.text);
  w.end_object();
  return w.take();
}

void UpdateService::download(const std::string& offered_version) {
  const Status done = download_and_unpack(offered_version);
  MutexLock lock(mutex_);
  if (done.ok()) {
    status_.set_state(UpdateState::kStaged);
  } else {
    status_.set(UpdateState::kIdle, done.error().text);
  }
  downloading_ = false;
}

Result<ReleaseManifest> UpdateService::fetch_manifest(const std::string& url, const std::string& offered_version) {
  if (offered_version.empty()) {
    return Error{"Release refused: no version was offered to check it against; check for an update first"};
  }
  FetchOptions options;
  options.ca_file = config_.ca_file;
  options.use_proxy = false;
  options.total_timeout_s = kCheckTimeout_s;
  options.max_bytes = kMaxManifest_bytes;
  auto text = fetch_text(url + ".manifest", options);
  if (!text.ok()) return text.error();
  options.max_bytes = kMaxSignature_bytes;
  auto signature = fetch_text(url + ".manifest.sig", options);
  if (!signature.ok()) return signature.error();
  // Nothing in the manifest is looked at before its signature is known to be good.
  if (auto verified = verify_signature(config_.public_key_pem, text.value(), signature.value(), "the release manifest");
      !verified.ok()) {
    return Error{"Release refused: " + verified.error().text};
  }
  auto manifest = parse_manifest(text.value());
  if (!manifest.ok()) return Error{"Release refused: " + manifest.error().text};
  ReleaseExpectation expected;
  expected.offered_version = offered_version;
  expected.running_version = config_.version;
  expected.architecture = config_.architecture;
  expected.allow_downgrade = config_.allow_downgrade;
  if (auto matches = check_manifest(manifest.value(), expected); !matches.ok()) return matches.error();
  if (manifest.value().size_bytes > kMaxArchive_bytes) {
    return Error{"Release refused: its archive of " + std::to_string(manifest.value().size_bytes) +
                 " bytes is larger than " + std::to_string(kMaxArchive_bytes)};
  }
  return manifest;
}

Status UpdateService::download_and_unpack(const std::string& offered_version) {
  auto name = read_file(config_.package_name_path);
  if (!name.ok()) return Error{"Progname file not found!"};
  std::string package = std::move(name).value();
  if (package.ends_with('\n')) package.pop_back();  // one line end only: anything else is part of the name
  const std::string url = config_.download_url + package + ".tar.bz2";

  std::optional<ReleaseManifest> manifest;
  if (!config_.public_key_pem.empty()) {
    auto fetched = fetch_manifest(url, offered_version);
    if (!fetched.ok()) return fetched.error();
    manifest = std::move(fetched).value();
  }

  // Straight to the download server, never through a proxy.
  FetchOptions options;
  options.ca_file = config_.ca_file;
  options.use_proxy = false;
  options.total_timeout_s = kDownloadTimeout_s;
  options.stall_timeout_s = kDownloadStall_s;
  // A signed release stops at the size its manifest names.
  options.max_bytes = manifest ? std::size_t(manifest->size_bytes) : kMaxArchive_bytes;
  if (auto fetched = fetch_to_file(url, config_.archive_path, 0660, options); !fetched.ok()) {
    // fetch_to_file's own text for a body past max_bytes.
    if (manifest && fetched.error().code == exchange::kReplyTooLargeCode) {
      return Error{"Release refused: the archive is larger than the " + std::to_string(manifest->size_bytes) +
                   " bytes its manifest says"};
    }
    return fetched;
  }

  if (manifest) {
    auto digest = digest_file(config_.archive_path);
    if (!digest.ok()) return digest.error();
    if (digest.value().size_bytes != manifest->size_bytes) {
      return Error{"Release refused: the archive is " + std::to_string(digest.value().size_bytes) +
                   " bytes, its manifest says " + std::to_string(manifest->size_bytes)};
    }
    if (digest.value().sha256 != manifest->sha256) {
      return Error{"Release refused: the archive's SHA-256 is not the one its manifest names"};
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(config_.staging_dir, ec);
  if (ec) return Error{"remove " + config_.staging_dir + ": " + ec.message()};
  if (::mkdir(config_.staging_dir.c_str(), 0777) != 0) return Error{system_error_text("mkdir", config_.staging_dir)};
  return untar(config_.staging_dir, config_.archive_path);
}

}  // namespace quolva::update
