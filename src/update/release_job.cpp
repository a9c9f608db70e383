#include "update/release_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "exchange/http_client.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/offer.h"
#include "update/signature.h"
#include "update/untar.h"

namespace quolva::update {
namespace {

// Set for each fetch on its own: the offer, the manifest and its signature.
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

// The hook is optional, so an unset one is skipped rather than called.
void report_stage(const DownloadHooks& hooks, std::string_view stage) {
  if (hooks.on_stage) hooks.on_stage(stage);
}

// Empties `dir`, or makes it when there is none. The directory itself stays, so that
// a helper confined to what lies below it may do this too.
Status make_fresh_directory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove(dir, ec);  // a link or a file where the directory belongs
    if (::mkdir(dir.c_str(), 0777) != 0) return Error{system_error_text("mkdir", dir)};
    return ok_status();
  }
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Error{"read " + dir + ": " + ec.message()};
  for (const auto& entry : entries) {
    std::filesystem::remove_all(entry, ec);  // never follows a link
    if (ec) return Error{"remove " + entry.string() + ": " + ec.message()};
  }
  return ok_status();
}

// With a release key: fetches and checks the manifest of the release at `url`.
Result<ReleaseManifest> fetch_manifest(const ReleaseJob& job, const std::string& url) {
  // Tested before anything is fetched: check_manifest demands exactly the offered version, so
  // without one no manifest could pass.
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
  // The same options serve the second fetch, with only the size limit changed.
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
  // The expectation holds views into `job`, so it must not outlive the job.
  ReleaseExpectation expected;
  expected.offered_version = job.offered_version;
  expected.running_version = job.version;
  expected.architecture = job.architecture;
  expected.allow_downgrade = job.allow_downgrade;
  if (auto matches = check_manifest(manifest.value(), expected); !matches.ok()) return matches.error();
  // The manifest's size becomes the fetch limit in download_release, so it is held to the general
  // cap here. 268435456 bytes still pass, one more is refused.
  if (manifest.value().size_bytes > kMaxArchive_bytes) {
    return Error{"Release refused: its archive of " + std::to_string(manifest.value().size_bytes) +
                 " bytes is larger than " + std::to_string(kMaxArchive_bytes)};
  }
  return manifest;
}

}  // namespace

CheckOutcome check_release(const ReleaseJob& job, std::string_view unconfined_why) {
  FetchOptions options;
  options.ca_file = job.ca_file;
  options.use_proxy = true;
  options.total_timeout_s = kCheckTimeout_s;
  options.max_bytes = kMaxOffer_bytes;
  auto body = fetch_text(job.check_url, options);
  if (!body.ok()) return {failed_check_reply(body.error().text), std::nullopt};
  OfferReading offer = read_offer(body.value(), job.version, !job.public_key_pem.empty(), unconfined_why);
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
  if (auto fresh = make_fresh_directory(job.staging_dir); !fresh.ok()) return fresh;
  return untar(job.staging_dir, job.archive_path, manifest.has_value());
}

Status prepare_download_files(const ReleaseJob& job) {
  struct stat st {};
  if (::lstat(job.staging_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(job.staging_dir.c_str()) != 0) return Error{system_error_text("remove", job.staging_dir)};
  }
  if (::mkdir(job.staging_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Error{system_error_text("mkdir", job.staging_dir)};
  }
  // Not truncated: a download that is refused before it fetches leaves the last archive.
  UniqueFd archive(::open(job.archive_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!archive.valid()) return Error{system_error_text("open", job.archive_path)};
  // What is staged below the directory must survive a power cut once the release is
  // reported ready, and the confined helper may not open the working directory later.
  return sync_folder(folder_of(job.staging_dir));
}

}  // namespace quolva::update
