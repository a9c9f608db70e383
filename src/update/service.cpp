#include "update/service.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "update/fetch.h"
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
constexpr std::size_t kMaxSignature_bytes = 1024;

void write_json(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& member : v.get_object()) {
        w.key(member.key());
        write_json(w, member.value());
      }
      w.end_object();
      break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : v.get_array()) write_json(w, item);
      w.end_array();
      break;
    case boost::json::kind::string: w.value(std::string_view(v.get_string())); break;
    case boost::json::kind::bool_: w.value(v.get_bool()); break;
    case boost::json::kind::int64: w.value(int64_t(v.get_int64())); break;
    case boost::json::kind::uint64: w.raw(std::to_string(v.get_uint64())); break;
    case boost::json::kind::double_: {
      // The shortest text that reads back the same, as the server most likely wrote it.
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, v.get_double()).ptr;
      w.raw(std::string_view(text, std::size_t(end - text)));
      break;
    }
    case boost::json::kind::null: w.null(); break;
  }
}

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

  boost::system::error_code ec;
  boost::json::value offer = boost::json::parse(body.value(), ec);
  if (ec) return check_failure(2, ec.message());
  if (!offer.is_object()) return check_failure(2, "the version reply is not one JSON object");

  boost::json::object& fields = offer.as_object();
  const auto* version = fields.if_contains("version");
  int ret = 99;
  if (version && version->is_string() && version->get_string() == config_.version) {
    fields["info"] = "Your version is up to date";
    ret = 0;
  }
  fields["ret"] = ret;
  json::Writer w;
  write_json(w, offer);
  return w.take();
}

std::string UpdateService::start_download() {
  MutexLock lock(mutex_);
  // Under the service's lock, so a task that ends now either sets its outcome before
  // this (and a new task starts) or after it (and its outcome stands).
  status_.set_state(UpdateState::kDownloading);
  if (!downloading_) {
    downloading_ = true;
    // The task before has ended (downloading_ was false): its thread joins at once.
    if (download_task_.joinable()) download_task_.join();
    download_task_ = std::thread([this] { download(); });
  }
  return state_reply(UpdateState::kDownloading);
}

std::string UpdateService::cancel_download() {
  status_.set_state(UpdateState::kIdle);
  return state_reply(UpdateState::kIdle);
}

std::string UpdateService::request_update() {
  status_.set_state(UpdateState::kEnding);
  MutexLock lock(mutex_);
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

void UpdateService::download() {
  const Status done = download_and_unpack();
  MutexLock lock(mutex_);
  if (done.ok()) {
    status_.set_state(UpdateState::kStaged);
  } else {
    status_.set(UpdateState::kIdle, done.error().text);
  }
  downloading_ = false;
}

Status UpdateService::download_and_unpack() {
  auto name = read_file(config_.package_name_path);
  if (!name.ok()) return Error{"Progname file not found!"};
  std::string package = std::move(name).value();
  if (package.ends_with('\n')) package.pop_back();  // one line end only: anything else is part of the name
  const std::string url = config_.download_url + package + ".tar.bz2";

  // Straight to the download server, never through a proxy.
  FetchOptions options;
  options.ca_file = config_.ca_file;
  options.use_proxy = false;
  options.total_timeout_s = kDownloadTimeout_s;
  options.stall_timeout_s = kDownloadStall_s;
  options.max_bytes = kMaxArchive_bytes;
  if (auto fetched = fetch_to_file(url, config_.archive_path, 0660, options); !fetched.ok()) return fetched;

  if (!config_.public_key_pem.empty()) {
    options.max_bytes = kMaxSignature_bytes;
    auto signature = fetch_text(url + ".sig", options);
    if (!signature.ok()) return signature.error();
    if (auto verified = verify_file_signature(config_.public_key_pem, config_.archive_path, signature.value());
        !verified.ok()) {
      return verified;
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(config_.staging_dir, ec);
  if (ec) return Error{"remove " + config_.staging_dir + ": " + ec.message()};
  if (::mkdir(config_.staging_dir.c_str(), 0777) != 0) return Error{system_error_text("mkdir", config_.staging_dir)};
  return untar(config_.staging_dir, config_.archive_path);
}

}  // namespace quolva::update
