// The update service against a small download server made of the program's own web
// server on loopback.
#include "update/service.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "archive_maker.h"
#include "base/mutex.h"
#include "../test_files.h"
#include "web/server.h"

namespace quolva::update {
namespace {

namespace fs = std::filesystem;
using namespace test_archives;
using ::testing::HasSubstr;

constexpr const char* kVersion = "1.1.5 260923T1608";

// One server for every test of this file: it lives as long as the process.
class DownloadServer {
 public:
  struct Reply {
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string location;  // a redirect (302) to this target
  };

  static DownloadServer& get() {
    static DownloadServer* server = new DownloadServer();
    return *server;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What GET `target` (path and query) answers, after `delay`; an unknown target
  // gets 404.
  void serve(const std::string& target, std::string body, std::chrono::milliseconds delay = {}) {
    MutexLock lock(mutex_);
    replies_[target] = Reply{std::move(body), delay, ""};
  }
  // GET `target` answers 302 to `location`.
  void redirect(const std::string& target, std::string location) {
    MutexLock lock(mutex_);
    replies_[target] = Reply{"", {}, std::move(location)};
  }
  void clear() {
    MutexLock lock(mutex_);
    replies_.clear();
    requests_.clear();
  }
  int requests(const std::string& target) {
    MutexLock lock(mutex_);
    return requests_[target];
  }

 private:
  DownloadServer() {
    routes_.add("/", [this](web::Call& call) {
      const std::string target(call.request.target());
      Reply reply;
      bool found = false;
      {
        MutexLock lock(mutex_);
        ++requests_[target];
        if (auto it = replies_.find(target); it != replies_.end()) {
          reply = it->second;
          found = true;
        }
      }
      std::this_thread::sleep_for(reply.delay);
      if (!found) call.response.result(boost::beast::http::status::not_found);
      if (!reply.location.empty()) {
        call.response.result(boost::beast::http::status::found);
        call.response.set(boost::beast::http::field::location, reply.location);
      }
      call.response.body() = found ? reply.body : "<html>404 Not Found</html>";
    }, [](const web::Request&) { return true; });  // a reply may be delayed
    const auto listening = server_.start({});
    port_ = listening.ok() ? listening.value() : 0;
  }

  web::Routes routes_;
  int port_ = 0;
  Mutex mutex_;
  std::map<std::string, Reply> replies_ GUARDED_BY(mutex_);
  std::map<std::string, int> requests_ GUARDED_BY(mutex_);
  web::Server server_{web::ServerOptions{}, routes_};  // last: stopped before what its handler uses goes
};

const std::string kCheckPath = "/downloads/checkversion.php";
const std::string kArchivePath = "/downloads/dl.php?F=quolva-armel.tar.bz2";

// An Ed25519 key pair made for the test: the public half as PEM and a signer.
class ReleaseKey {
 public:
  ReleaseKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(size));
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server().clear();
    root_ = test_files::make_temp_dir("quolva-update");
    ASSERT_FALSE(root_.empty());
    test_files::write_all(root_ / ".progname", "quolva-armel\n");
    config_.version = kVersion;
    config_.check_url = server().base() + kCheckPath;
    config_.download_url = server().base() + "/downloads/dl.php?F=";
    config_.package_name_path = (root_ / ".progname").string();
    config_.archive_path = (root_ / "dl.tar.bz2").string();
    config_.staging_dir = (root_ / "tmp").string();
    config_.exit_delay_ms = 300;
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(root_);
  }

  static DownloadServer& server() { return DownloadServer::get(); }
  UpdateService& service() {
    if (!service_) {
      service_ = std::make_unique<UpdateService>(config_, status_, [this](int code) {
        ++exit_requests_;
        exit_code_ = code;
      });
    }
    return *service_;
  }
  // Waits until no download is under way; the state it ended in.
  int download_outcome() {
    for (int i = 0; i < 500 && status_.get().state == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_.get().state;
  }

  fs::path root_;
  UpdateConfig config_;
  UpdateStatus status_;
  std::atomic<int> exit_requests_{0};
  std::atomic<int> exit_code_{0};
  std::unique_ptr<UpdateService> service_;
};

TEST_F(UpdateServiceTest, VersionCheckComparesTheOfferWithTheRunningVersion) {
  const struct {
    const char* what;
    std::string offer;
    std::string reply;
  } cases[] = {
      {"the same version", R"({"version":"1.1.5 260923T1608","info":"<b>new</b>"})",
       R"({"version":"1.1.5 260923T1608","info":"Your version is up to date","ret":0})"},
      {"another version keeps the offer and its other keys",
       R"({"version":"1.1.6 261001T0900","info":"<b>new</b> & better","size":12.5,"n":[1,true,null]})",
       R"({"version":"1.1.6 261001T0900","info":"\u003cb\u003enew\u003c/b\u003e \u0026 better","size":12.5,"n":[1,true,null],"ret":99})"},
      {"a version that differs only in a blank", R"({"version":"1.1.5 260923T1608 "})",
       R"({"version":"1.1.5 260923T1608 ","ret":99})"},
      {"a version that is a number", R"({"version":115})", R"({"version":115,"ret":99})"},
      {"no version", R"({"info":"x"})", R"({"info":"x","ret":99})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().serve(kCheckPath, c.offer);
    EXPECT_EQ(service().check_version(), c.reply);
  }
}

TEST_F(UpdateServiceTest, VersionCheckFailuresCarryTheirText) {
  for (const char* body : {"[1,2]", "<html>Bad gateway</html>", ""}) {
    SCOPED_TRACE(body);
    server().serve(kCheckPath, body);
    EXPECT_THAT(service().check_version(), ::testing::StartsWith(R"({"ret":2,"info":")"));
  }
  // Nothing listens on port 1 of loopback.
  config_.check_url = "http://127.0.0.1:1/downloads/checkversion.php";
  service_.reset();
  const std::string reply = service().check_version();
  EXPECT_THAT(reply, ::testing::StartsWith(R"({"ret":1,"info":")"));
  EXPECT_THAT(reply, HasSubstr("127.0.0.1"));
}

TEST_F(UpdateServiceTest, VersionCheckFollowsTenRedirectsButNotEleven) {
  // /r/0 -> /r/1 -> ... -> /r/<hops> -> the offer.
  const auto chain = [&](int hops) {
    server().clear();
    for (int i = 0; i < hops; ++i) server().redirect("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1));
    server().serve("/r/" + std::to_string(hops), R"({"version":"2"})");
    config_.check_url = server().base() + "/r/0";
    service_.reset();
    return service().check_version();
  };
  EXPECT_EQ(chain(10), R"({"version":"2","ret":99})");
  EXPECT_THAT(chain(11), ::testing::StartsWith(R"({"ret":1,"info":")"));
}

TEST_F(UpdateServiceTest, DownloadStagesTheReleaseInAFreshStagingDirectory) {
  const std::string archive = make({dir("quolva/"), file("quolva/quolva", "new binary", 0755)});
  server().serve(kArchivePath, archive);
  fs::create_directories(root_ / "tmp/left-over");
  EXPECT_EQ(service().start_download(), R"({"status":1})");
  ASSERT_EQ(download_outcome(), 2);
  EXPECT_EQ(test_files::read_all(root_ / "tmp/quolva/quolva"), "new binary");
  EXPECT_FALSE(fs::exists(root_ / "tmp/left-over"));
  EXPECT_EQ(test_files::read_all(root_ / "dl.tar.bz2"), archive);
  // 0660 less the umask: never readable by others.
  EXPECT_EQ(fs::status(root_ / "dl.tar.bz2").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(service().status_report(), R"({"status":2})");
  EXPECT_EQ(service().status_report(), R"({"status":2})");
}

TEST_F(UpdateServiceTest, AFailedDownloadIsReportedToOneStatusRequest) {
  const struct {
    const char* what;
    std::optional<std::string> package_name;  // nothing: no .progname
    std::optional<std::string> served;        // nothing: 404 page
    const char* text;
  } cases[] = {
      {"no package name", std::nullopt, make({file("a", "a")}), "Progname file not found!"},
      {"an error page saved as the archive", "quolva-armel\n", std::nullopt, "dl.tar.bz2"},
      {"a damaged archive", "quolva-armel", std::string("BZh91AY&SY") + std::string(100, '\1'), "dl.tar.bz2"},
      {"a climbing entry", "quolva-armel\n", make({file("../evil", "x")}), "lies outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().clear();
    fs::remove(root_ / ".progname");
    if (c.package_name) test_files::write_all(root_ / ".progname", *c.package_name);
    if (c.served) server().serve(kArchivePath, *c.served);
    service().start_download();
    ASSERT_EQ(download_outcome(), 0);
    const std::string report = service().status_report();
    EXPECT_THAT(report, ::testing::StartsWith(R"({"status":0,"statusinfo":")"));
    EXPECT_THAT(report, HasSubstr(c.text));
    EXPECT_EQ(service().status_report(), R"({"status":0})");
    EXPECT_FALSE(fs::exists(root_ / "evil"));
    EXPECT_EQ(server().requests(kArchivePath), c.package_name ? 1 : 0);
  }
}

TEST_F(UpdateServiceTest, ASignedReleaseIsUnpackedOnlyWhenItsSignatureVerifies) {
  const ReleaseKey key;
  const ReleaseKey other;
  config_.public_key_pem = key.public_pem();
  const std::string archive = make({file("quolva", "new")});
  const struct {
    const char* what;
    std::optional<std::string> signature;
    int outcome;
  } cases[] = {
      {"signed with the release key", key.sign(archive), 2},
      {"signed with another key", other.sign(archive), 0},
      {"signature of another archive", key.sign(archive + "x"), 0},
      {"no signature", std::nullopt, 0},
  };
  server().serve(kArchivePath, archive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "tmp");
    if (c.signature) {
      server().serve(kArchivePath + ".sig", *c.signature);
    } else {
      server().serve(kArchivePath + ".sig", "<html>404</html>");
    }
    service().start_download();
    ASSERT_EQ(download_outcome(), c.outcome);
    // A refused archive is never unpacked.
    EXPECT_EQ(fs::exists(root_ / "tmp/quolva"), c.outcome == 2);
    if (c.outcome == 0) {
      EXPECT_THAT(service().status_report(), HasSubstr("does not verify"));
    }
  }
}

TEST_F(UpdateServiceTest, ADownloadAskedForAgainAfterACancelStartsNoSecondTransfer) {
  server().serve(kArchivePath, make({file("quolva", "new")}), std::chrono::milliseconds(800));
  service().start_download();
  EXPECT_EQ(service().cancel_download(), R"({"status":0})");
  EXPECT_EQ(service().status_report(), R"({"status":0})");
  EXPECT_EQ(service().start_download(), R"({"status":1})");
  EXPECT_EQ(download_outcome(), 2);
  EXPECT_EQ(server().requests(kArchivePath), 1);
  // Once that task has ended, a new request downloads again.
  service().start_download();
  EXPECT_EQ(download_outcome(), 2);
  EXPECT_EQ(server().requests(kArchivePath), 2);
}

TEST_F(UpdateServiceTest, ACancelledDownloadStillSetsItsOutcome) {
  server().serve(kArchivePath, make({file("quolva", "new")}), std::chrono::milliseconds(500));
  service().start_download();
  service().cancel_download();
  EXPECT_EQ(status_.get().state, 0);
  for (int i = 0; i < 200 && status_.get().state != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status_.get().state, 2);
}

TEST_F(UpdateServiceTest, UpdateRequestEndsTheProcessOnceAfterTheDelay) {
  EXPECT_EQ(service().request_update(), R"({"status":3})");
  EXPECT_EQ(service().request_update(), R"({"status":3})");
  EXPECT_EQ(exit_requests_, 0) << "the reply must reach the page first";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(exit_requests_, 1);
  EXPECT_EQ(exit_code_, 99);
  EXPECT_EQ(service().status_report(), R"({"status":3})");
}

}  // namespace
}  // namespace quolva::update
