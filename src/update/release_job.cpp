#include "update/release_job.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/json_writer.h"
#include "exchange/http_client.h"
#include "update/fetch.h"
#include "update/manifest.h"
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

void report_stage(const DownloadHooks& hooks, std::string_view stage) {
  if (hooks.on_stage) hooks.on_stage(stage);
}

// With a release key: fetches and checks the manifest of the release at `url`.
Result<ReleaseManifest> fetch_manifest(const ReleaseJob& job, const std::string& url) {
  if (job.offered_version.empty()) {
    return Error{"Release refused: no version was offered to check it against; check for an update first"};
  }
  FetchOptions options;
  options.ca_file = job.ca_file;
  options.use_proxy = false;
  options.total_timeout_s = kCheckTimeout_s;
  options.max_bytes = kMaxManifest_bytes;
  auto text = fetch_text(url + ".manifest", options);
  if (!text.ok()) return text.error();
  options.max_bytes = kMaxSignature_bytes;
  auto signature = fetch_text(url + ".manifest.sig", options);
  if (!signature.ok()) return signature.error();
  // Nothing in the manifest is looked at before its signature is known to be good.
  if (auto verified = verify_signature(job.public_key_pem, text.value(), signature.value(), "the release manifest");
      !verified.ok()) {
    return Error{"Release refused: " + verified.error().text};
  }
  auto manifest = parse_manifest(text.value());
  if (!manifest.ok()) return Error{"Release refused: " + manifest.error().text};
  ReleaseExpectation expected;
  expected.offered_version = job.offered_version;
  expected.running_version = job.version;
  expected.architecture = job.architecture;
  expected.allow_downgrade = job.allow_downgrade;
  if (auto matches = check_manifest(manifest.value(), expected); !matches.ok()) return matches.error();
  if (manifest.value().size_bytes > kMaxArchive_bytes) {
    return Error{"Release refused: its archive of " + std::to_string(manifest.value().size_bytes) +
                 " bytes is larger than " + std::to_string(kMaxArchive_bytes)};
  }
  return manifest;
}

}  // namespace

CheckOutcome check_release(const ReleaseJob& job) {
  FetchOptions options;
  options.ca_file = job.ca_file;
  options.use_proxy = true;
  options.total_timeout_s = kCheckTimeout_s;
  options.max_bytes = kMaxOffer_bytes;
  auto body = fetch_text(job.check_url, options);
  if (!body.ok()) return {check_failure(1, body.error().text), std::nullopt};
  OfferReading offer = read_offer(body.value(), job.version, !job.public_key_pem.empty());
  return {std::move(offer.reply), std::move(offer.offered_version)};
}

Status download_release(const ReleaseJob& job, const DownloadHooks& hooks) {
  auto name = read_file(job.package_name_path);
  if (!name.ok()) return Error{"Progname file not found!"};
  std::string package = std::move(name).value();
  if (package.ends_with('\n')) package.pop_back();  // one line end only: anything else is part of the name
  const std::string url = job.download_url + package + ".tar.bz2";

  std::optional<ReleaseManifest> manifest;
  if (!job.public_key_pem.empty()) {
    report_stage(hooks, "fetching the release manifest");
    auto fetched = fetch_manifest(job, url);
    if (!fetched.ok()) return fetched.error();
    manifest = std::move(fetched).value();
  }

  // Straight to the download server, never through a proxy.
  report_stage(hooks, "fetching the archive");
  FetchOptions options;
  options.ca_file = job.ca_file;
  options.use_proxy = false;
  options.total_timeout_s = kDownloadTimeout_s;
  options.stall_timeout_s = kDownloadStall_s;
  // A signed release stops at the size its manifest names.
  options.max_bytes = manifest ? std::size_t(manifest->size_bytes) : kMaxArchive_bytes;
  if (auto fetched = fetch_to_file(url, job.archive_path, 0660, options); !fetched.ok()) {
    // fetch_to_file's own text for a body past max_bytes.
    if (manifest && fetched.error().code == exchange::kReplyTooLargeCode) {
      return Error{"Release refused: the archive is larger than the " + std::to_string(manifest->size_bytes) +
                   " bytes its manifest says"};
    }
    return fetched;
  }

  if (manifest) {
    report_stage(hooks, "checking the archive");
    auto digest = digest_file(job.archive_path);
    if (!digest.ok()) return digest.error();
    if (digest.value().size_bytes != manifest->size_bytes) {
      return Error{"Release refused: the archive is " + std::to_string(digest.value().size_bytes) +
                   " bytes, its manifest says " + std::to_string(manifest->size_bytes)};
    }
    if (digest.value().sha256 != manifest->sha256) {
      return Error{"Release refused: the archive's SHA-256 is not the one its manifest names"};
    }
  }

  report_stage(hooks, "unpacking");
  std::error_code ec;
  std::filesystem::remove_all(job.staging_dir, ec);
  if (ec) return Error{"remove " + job.staging_dir + ": " + ec.message()};
  if (::mkdir(job.staging_dir.c_str(), 0777) != 0) return Error{system_error_text("mkdir", job.staging_dir)};
  // What is staged below it must survive a power cut once the release is reported ready.
  if (auto synced = sync_folder(folder_of(job.staging_dir)); !synced.ok()) return synced.error();
  if (hooks.before_unpack) {
    if (auto narrowed = hooks.before_unpack(job.staging_dir); !narrowed.ok()) return narrowed;
  }
  return untar(job.staging_dir, job.archive_path);
}

}  // namespace quolva::update
