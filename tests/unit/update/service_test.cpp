// The update service against a small download server made of the program's own web
// server on loopback.
#include "update/service.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_maker.h"
#include "release_signing.h"
#include "base/mutex.h"
#include "../test_files.h"
#include "web/server.h"

namespace quolva::update {
namespace {

namespace fs = std::filesystem;
using namespace test_archives;
using namespace test_releases;
using ::testing::HasSubstr;

// The version taken to be running. kNewer (1.1.6) and kOlder (1.1.4) further down lie on either
// side of it, so changing it can turn an upgrade row into a downgrade.
constexpr const char* kVersion = "1.1.5 260923T1608";

// One server for every test of this file: it lives as long as the process.
class DownloadServer {
 public:
  // A location that is not empty turns the answer into a 302, whatever the body holds.
  struct Reply {
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string location;  // a redirect (302) to this target
  };

  // The server is created on first use and never deleted, so no destructor runs at process exit
  // while its threads may still be serving. The port therefore stays the same from test to test.
  static DownloadServer& get() {
    static DownloadServer* server = new DownloadServer();
    return *server;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What GET `target` (path and query) answers, after `delay`; an unknown target
  // gets 404.
  void serve(const std::string& target, std::string body, std::chrono::milliseconds delay = {}) {
    // The handler reads this table on the server's side while the test changes it, so each access
    // takes the mutex.
    MutexLock lock(mutex_);
    replies_[target] = Reply{std::move(body), delay, ""};
  }
  // GET `target` answers 302 to `location`.
  void redirect(const std::string& target, std::string location) {
    MutexLock lock(mutex_);
    replies_[target] = Reply{"", {}, std::move(location)};
  }
  // Forgets the request counts along with the replies, so requests() counts from the last clear().
  void clear() {
    MutexLock lock(mutex_);
    replies_.clear();
    requests_.clear();
  }
  // A target that was not asked for gives 0, because operator[] inserts a zero entry; that
  // insertion is why the method is not const.
  int requests(const std::string& target) {
    MutexLock lock(mutex_);
    return requests_[target];
  }

 private:
  DownloadServer() {
    // The one route at "/" takes the requests for all targets, and the handler looks up the full
    // target itself, query included. "/downloads/dl.php?F=a" and "/downloads/dl.php?F=b" are thus
    // separate entries.
    routes_.add("/", [this](web::Call& call) {
      const std::string target(call.request.target());
      Reply reply;
      bool found = false;
      {
        // The lock covers only the count and the copy of the reply. Sleeping under it would block
        // the test's own calls to serve() and requests() for the whole delay. The request is
        // counted before the delay, so a transfer still waiting for its reply already shows in
        // requests().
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
    // If the server cannot start, the port stays 0 and the tests fail later at their transfers,
    // not here.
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

// Gives each test its own directory, a configuration that points into it and at the shared server,
// and a service built on first use. Change config_ before the first call of service(), or call
// service_.reset() after the change; a service that already exists was built from the earlier
// values.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server outlives the tests, so replies and counts of the previous test would otherwise
    // still be there.
    server().clear();
    root_ = test_files::make_temp_dir("quolva-update");
    ASSERT_FALSE(root_.empty());
    // This name, without its line end, goes between download_url and ".tar.bz2", which gives the
    // target in kArchivePath. Change one and the other must follow.
    test_files::write_all(root_ / ".progname", "quolva-armel\n");
    config_.job.version = kVersion;
    config_.job.check_url = server().base() + kCheckPath;
    config_.job.download_url = server().base() + "/downloads/dl.php?F=";
    config_.job.package_name_path = (root_ / ".progname").string();
    config_.job.archive_path = (root_ / "dl.tar.bz2").string();
    config_.job.staging_dir = (root_ / "tmp").string();
    // Long enough to see that no exit is requested while the reply is being returned, and short
    // enough for the sleeps of 600 and 800 ms below to outlast it.
    config_.exit_delay_ms = 300;
    // The real helper program runs in these tests unless a test puts a script in its place.
    config_.helper_path = QUOLVA_UPDATE_HELPER;
  }
  void TearDown() override {
    // The service goes first because its end also stops a running helper, which could otherwise
    // still write into the directory being removed.
    service_.reset();
    fs::remove_all(root_);
  }

  static DownloadServer& server() { return DownloadServer::get(); }
  UpdateService& service() {
    if (!service_) {
      // The callback only records the request and the code instead of ending the test process. It
      // arrives while the test thread sleeps, hence the atomics.
      service_ = std::make_unique<UpdateService>(config_, status_, [this](int code) {
        ++exit_requests_;
        exit_code_ = code;
      });
    }
    return *service_;
  }
  // "btn_check" as the route asks for it; waits here for the reply.
  std::string check() {
    // The promise lives on this stack frame and is captured by reference, which works because
    // get() blocks until the reply has come. The reply must come exactly once: a second set_value
    // would throw, and a missing one would hang the test.
    std::promise<std::string> reply;
    service().check_version([&reply](std::string body) { reply.set_value(std::move(body)); });
    return reply.get_future().get();
  }
  // Waits until no download is under way; the state it ended in.
  UpdateState download_outcome() {
    // Polls for at most 500 x 20 ms, about 10 s. After that it returns kDownloading, so the
    // caller's assertion fails instead of the test hanging.
    for (int i = 0; i < 500 && status_.get().state == UpdateState::kDownloading; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_.get().state;
  }

  fs::path root_;
  UpdateConfig config_;
  // Kept outside the service, so a state survives service_.reset(), and tests can set or read it
  // directly.
  UpdateStatus status_;
  std::atomic<int> exit_requests_{0};
  std::atomic<int> exit_code_{0};
  // Declared last, so it is destroyed before the status and the counters that it uses.
  std::unique_ptr<UpdateService> service_;
};

// Versions are compared as exact text: one trailing blank, or a number in place of a string,
// already counts as another version and gives ret 99. An up-to-date answer has its info replaced.
// No public key is configured here, so verified is false even where the server says true; that
// member is overwritten in place, which is why it stands before ret in the last row.
TEST_F(UpdateServiceTest, VersionCheckComparesTheOfferWithTheRunningVersion) {
  const struct {
    const char* what;
    std::string offer;
    std::string reply;
  } cases[] = {
      {"the same version", R"({"version":"1.1.5 260923T1608","info":"<b>new</b>"})",
       R"({"version":"1.1.5 260923T1608","info":"Your version is up to date","ret":0,"verified":false})"},
      {"another version keeps the offer and its other keys",
       R"({"version":"1.1.6 261001T0900","info":"<b>new</b> & better","size":12.5,"n":[1,true,null]})",
       R"({"version":"1.1.6 261001T0900","info":"\u003cb\u003enew\u003c/b\u003e \u0026 better","size":12.5,"n":[1,true,null],"ret":99,"verified":false})"},
      {"a version that differs only in a blank", R"({"version":"1.1.5 260923T1608 "})",
       R"({"version":"1.1.5 260923T1608 ","ret":99,"verified":false})"},
      {"a version that is a number", R"({"version":115})", R"({"version":115,"ret":99,"verified":false})"},
      {"no version", R"({"info":"x"})", R"({"info":"x","ret":99,"verified":false})"},
      {"a server that claims its releases are verified", R"({"version":"2","verified":true})",
       R"({"version":"2","verified":false,"ret":99})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().serve(kCheckPath, c.offer);
    EXPECT_EQ(check(), c.reply);
  }
}

TEST_F(UpdateServiceTest, VersionCheckFailuresCarryTheirText) {
  // A body that arrives but is not a JSON object gives ret 2, the empty body included; a transfer
  // that fails gives ret 1, as the unreachable port below shows.
  for (const char* body : {"[1,2]", "<html>Bad gateway</html>", ""}) {
    SCOPED_TRACE(body);
    server().serve(kCheckPath, body);
    EXPECT_THAT(check(), ::testing::StartsWith(R"({"ret":2,"info":")"));
  }
  // Nothing listens on port 1 of loopback.
  config_.job.check_url = "http://127.0.0.1:1/downloads/checkversion.php";
  // The existing service was built with the old check_url; only a new one uses the changed
  // address.
  service_.reset();
  const std::string reply = check();
  EXPECT_THAT(reply, ::testing::StartsWith(R"({"ret":1,"info":")"));
  EXPECT_THAT(reply, HasSubstr("127.0.0.1"));
}

TEST_F(UpdateServiceTest, VersionCheckFollowsTenRedirectsButNotEleven) {
  // /r/0 -> /r/1 -> ... -> /r/<hops> -> the offer.
  const auto chain = [&](int hops) {
    server().clear();
    // With 10 hops, /r/0 to /r/9 redirect and /r/10 holds the offer. With 11, /r/10 redirects as
    // well, and that eleventh redirect ends the check with ret 1.
    for (int i = 0; i < hops; ++i) server().redirect("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1));
    server().serve("/r/" + std::to_string(hops), R"({"version":"2"})");
    config_.job.check_url = server().base() + "/r/0";
    service_.reset();
    return check();
  };
  EXPECT_EQ(chain(10), R"({"version":"2","ret":99,"verified":false})");
  EXPECT_THAT(chain(11), ::testing::StartsWith(R"({"ret":1,"info":")"));
}

TEST_F(UpdateServiceTest, DownloadStagesTheReleaseInAFreshStagingDirectory) {
  const std::string archive = make({dir("quolva/"), file("quolva/quolva", "new binary", 0755)});
  server().serve(kArchivePath, archive);
  // Something left by an earlier download, which must be gone afterwards: a release may not be
  // mixed with old files.
  fs::create_directories(root_ / "tmp/left-over");
  EXPECT_EQ(service().start_download(), R"({"status":1})");
  ASSERT_EQ(download_outcome(), UpdateState::kStaged);
  EXPECT_EQ(test_files::read_all(root_ / "tmp/quolva/quolva"), "new binary");
  EXPECT_FALSE(fs::exists(root_ / "tmp/left-over"));
  EXPECT_EQ(test_files::read_all(root_ / "dl.tar.bz2"), archive);
  // 0660 less the umask: never readable by others.
  EXPECT_EQ(fs::status(root_ / "dl.tar.bz2").permissions() & fs::perms::others_all, fs::perms::none);
  // Asked twice on purpose: reporting a staged release does not use up the state, unlike the text
  // of a failure, which is handed out once.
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
    // SetUp wrote this file, and the row before may have too, so it is removed first; otherwise
    // the row without a package name would find one.
    fs::remove(root_ / ".progname");
    if (c.package_name) test_files::write_all(root_ / ".progname", *c.package_name);
    if (c.served) server().serve(kArchivePath, *c.served);
    // The same service runs all rows, so this also shows that a failed download leaves it able to
    // start the next one.
    service().start_download();
    ASSERT_EQ(download_outcome(), UpdateState::kIdle);
    const std::string report = service().status_report();
    EXPECT_THAT(report, ::testing::StartsWith(R"({"status":0,"statusinfo":")"));
    EXPECT_THAT(report, HasSubstr(c.text));
    // The first report took the failure text with it; the second has only the state.
    EXPECT_EQ(service().status_report(), R"({"status":0})");
    // Unpacked below root_/tmp, "../evil" would land exactly here.
    EXPECT_FALSE(fs::exists(root_ / "evil"));
    // Without a package name no address can be formed, so no request goes out. The other rows fail
    // only after their one request.
    EXPECT_EQ(server().requests(kArchivePath), c.package_name ? 1 : 0);
  }
}

const std::string kNewer = "1.1.6 261001T0900";
const std::string kOlder = "1.1.4 250101T0000";

// With a public key configured, the signed manifest is settled before the archive is requested.
// Each row changes one thing and names both the refusal it expects and whether the archive was
// fetched by then, which pins the order of the checks as well as their result.
TEST_F(UpdateServiceTest, ASignedReleaseIsStagedOnlyWhenItsManifestVerifiesAndMatchesTheOffer) {
  const ReleaseKey key;
  const ReleaseKey other;
  config_.job.public_key_pem = key.public_pem();
  // The row with the swapped archive needs other_archive to be the larger of the two. The payloads
  // of 2000 and 2100 bytes therefore hold data that bzip2 cannot shrink to a similar size.
  const std::string archive = make({file("quolva", incompressible(2000), 0755)});
  const std::string other_archive = make({file("quolva", incompressible(2100), 0755)});
  const std::string arch(build_architecture());
  // An empty string or a size of 0 stands for the true value of the archive, so a row spells out
  // only what it falsifies. A manifest that really says size=0 cannot be made this way.
  const auto manifest = [&](const std::string& version, const std::string& architecture = "",
                            const std::string& program = "quolva", std::size_t size = 0,
                            const std::string& hash = "") {
    return "program=" + program + "\nversion=" + version + "\narchitecture=" +
           (architecture.empty() ? arch : architecture) + "\nsize=" + std::to_string(size ? size : archive.size()) +
           "\nsha256=" + (hash.empty() ? sha256_hex(archive) : hash) + "\n";
  };
  // The signature is made over the manifest text as the row gives it. The rows with a false size
  // or hash thus carry a valid signature, and only the comparison with the fetched archive can
  // refuse them.
  enum class Signer { kReleaseKey, kOtherKey, kNone };
  const struct {
    const char* what;
    std::optional<std::string> offer;  // the version the check offered; nothing: no check
    std::string manifest;
    Signer signer;
    std::string served;  // the archive the server hands out
    bool allow_downgrade;
    const char* refusal;  // nullptr: staged
    // True also for refusals over size and hash, since these need the archive's bytes.
    bool archive_fetched;
  } cases[] = {
      {"the offered newer release", kNewer, manifest(kNewer), Signer::kReleaseKey, archive, false, nullptr, true},
      {"a manifest signed with another key", kNewer, manifest(kNewer), Signer::kOtherKey, archive, false,
       "does not verify", false},
      {"no signature beside the manifest", kNewer, manifest(kNewer), Signer::kNone, archive, false,
       "does not verify", false},
      {"a release signed for another version than offered", kNewer, manifest("1.1.7 261101T0900"),
       Signer::kReleaseKey, archive, false, "not the offered", false},
      {"an older signed release offered again", kOlder, manifest(kOlder), Signer::kReleaseKey, archive, false,
       "not newer", false},
      {"an older signed release with allow_downgrade", kOlder, manifest(kOlder), Signer::kReleaseKey, archive, true,
       nullptr, true},
      {"the release for another architecture", kNewer, manifest(kNewer, arch == "armel" ? "amd64" : "armel"),
       Signer::kReleaseKey, archive, false, "architecture", false},
      {"a release of another program", kNewer, manifest(kNewer, "", "quolva-sandbox"), Signer::kReleaseKey, archive,
       false, "for the program", false},
      {"an archive swapped for a larger one", kNewer, manifest(kNewer), Signer::kReleaseKey, other_archive, false,
       "larger than", true},
      {"a size tampered upwards", kNewer, manifest(kNewer, "", "quolva", archive.size() + 1), Signer::kReleaseKey,
       archive, false, "its manifest says", true},
      {"a hash tampered", kNewer, manifest(kNewer, "", "quolva", 0, std::string(64, '0')), Signer::kReleaseKey,
       archive, false, "SHA-256", true},
      {"a download without a check first", std::nullopt, manifest(kNewer), Signer::kReleaseKey, archive, false,
       "check for an update first", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().clear();
    // The tree and the archive of the previous row go first, so the check for tmp/quolva below
    // speaks of this row alone.
    fs::remove_all(root_ / "tmp");
    fs::remove(root_ / "dl.tar.bz2");
    config_.job.allow_downgrade = c.allow_downgrade;
    // A new service takes in the changed allow_downgrade. The last row also counts on no check
    // having been made through it.
    service_.reset();
    server().serve(kArchivePath, c.served);
    server().serve(kArchivePath + ".manifest", c.manifest);
    // For kNone the signature's target is not served, so a request for it is answered with 404.
    if (c.signer != Signer::kNone) {
      server().serve(kArchivePath + ".manifest.sig", (c.signer == Signer::kReleaseKey ? key : other).sign(c.manifest));
    }
    if (c.offer) {
      server().serve(kCheckPath, R"({"version":")" + *c.offer + R"("})");
      // Here verified is true even for rows refused later. It is given before the download, so it
      // cannot tell whether this release will pass.
      EXPECT_EQ(check(), R"({"version":")" + *c.offer + R"(","ret":99,"verified":true})");
    }
    service().start_download();
    ASSERT_EQ(download_outcome(), c.refusal ? UpdateState::kIdle : UpdateState::kStaged);
    // A refused release is never unpacked, and one refused by its manifest is not
    // even fetched.
    EXPECT_EQ(fs::exists(root_ / "tmp/quolva"), c.refusal == nullptr);
    EXPECT_EQ(server().requests(kArchivePath), c.archive_fetched ? 1 : 0);
    if (c.refusal) {
      const std::string report = service().status_report();
      EXPECT_THAT(report, HasSubstr(c.refusal));
      EXPECT_THAT(report, HasSubstr("Release refused"));
    } else {
      EXPECT_EQ(test_files::read_all(root_ / "tmp/quolva").size(), 2000u);
    }
  }
}

TEST_F(UpdateServiceTest, TheOldSignatureOverTheArchiveAloneIsNotEnough) {
  const ReleaseKey key;
  config_.job.public_key_pem = key.public_pem();
  const std::string archive = make({file("quolva", "new")});
  // Only the offer, the archive and a signature over the archive are served. The manifest and its
  // signature get 404, so a valid signature over the bare archive must not count.
  server().serve(kCheckPath, R"({"version":")" + kNewer + R"("})");
  server().serve(kArchivePath, archive);
  server().serve(kArchivePath + ".sig", key.sign(archive));
  check();
  service().start_download();
  ASSERT_EQ(download_outcome(), UpdateState::kIdle);
  EXPECT_THAT(service().status_report(), HasSubstr("does not verify"));
  // Nothing is unpacked. (The helper makes the staging directory before it fetches
  // anything, so that it can be confined to it.)
  EXPECT_TRUE(fs::is_directory(root_ / "tmp") && fs::is_empty(root_ / "tmp"));
}

TEST_F(UpdateServiceTest, ADownloadAskedForAgainAfterACancelStartsNoSecondTransfer) {
  // The delay of 800 ms keeps the first transfer open while the cancel and the second start are
  // made.
  server().serve(kArchivePath, make({file("quolva", "new")}), std::chrono::milliseconds(800));
  service().start_download();
  // Cancelling sets the state back to idle at once but does not end the transfer. The next start
  // takes up the transfer still running, which is why one request is counted after two starts.
  EXPECT_EQ(service().cancel_download(), R"({"status":0})");
  EXPECT_EQ(service().status_report(), R"({"status":0})");
  EXPECT_EQ(service().start_download(), R"({"status":1})");
  EXPECT_EQ(download_outcome(), UpdateState::kStaged);
  EXPECT_EQ(server().requests(kArchivePath), 1);
  // Once that task has ended, a new request downloads again.
  service().start_download();
  EXPECT_EQ(download_outcome(), UpdateState::kStaged);
  EXPECT_EQ(server().requests(kArchivePath), 2);
}

TEST_F(UpdateServiceTest, ACancelledDownloadStillSetsItsOutcome) {
  server().serve(kArchivePath, make({file("quolva", "new")}), std::chrono::milliseconds(500));
  service().start_download();
  service().cancel_download();
  EXPECT_EQ(status_.get().state, UpdateState::kIdle);
  // download_outcome() would return at once here, because the state is already idle after the
  // cancel. This loop waits up to 4 s for the cancelled task to finish and set kStaged.
  for (int i = 0; i < 200 && status_.get().state != UpdateState::kStaged; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status_.get().state, UpdateState::kStaged);
}

TEST_F(UpdateServiceTest, UpdateIsTakenOnlyWhenADownloadIsStaged) {
  const struct {
    // The number the page sees. Only 2, a staged release, moves on to 3 and asks for the exit; 3
    // is answered the same way but asks for nothing more.
    int state;
    const char* text;
    const char* reply;
    int exits;
  } cases[] = {
      {0, "", R"({"status":0})", 0},
      {0, "a failed download", R"({"status":0})", 0},
      {1, "", R"({"status":1})", 0},
      {2, "", R"({"status":3})", 1},
      {3, "", R"({"status":3})", 0},
      {4, "1,New version installed,Current Version is: 1.1.5 260923T1608", R"({"status":4})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    service_.reset();
    exit_requests_ = 0;
    // The state is set directly, so each row starts from it without a download.
    status_.set(static_cast<UpdateState>(c.state), c.text);
    EXPECT_EQ(service().request_update(), c.reply);
    // A refused request leaves the state and its text for the status report.
    if (c.exits == 0) {
      EXPECT_EQ(update_state_number(status_.get().state), c.state);
      EXPECT_EQ(status_.get().text, c.text);
    }
    EXPECT_EQ(exit_requests_, 0) << "the reply must reach the page first";
    // Twice the exit delay of 300 ms, so rows that expect no exit are also checked after one would
    // have come.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(exit_requests_, c.exits);
  }
  // Set by the row with state 2; the rows after it request no exit and leave the code as it was.
  EXPECT_EQ(exit_code_, 99);
}

TEST_F(UpdateServiceTest, UpdateEndsTheProcessOnceHoweverOftenItIsAsked) {
  status_.set(UpdateState::kStaged, "");
  EXPECT_EQ(service().request_update(), R"({"status":3})");
  EXPECT_EQ(service().request_update(), R"({"status":3})");
  // A download asked for now would rewrite what the launcher is about to install.
  EXPECT_EQ(service().start_download(), R"({"status":3})");
  // Long enough for a second exit to show up if the second request had scheduled its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(exit_requests_, 1);
  EXPECT_EQ(service().status_report(), R"({"status":3})");
  EXPECT_FALSE(fs::exists(root_ / "dl.tar.bz2"));
}

// A stand-in for the update helper: a shell script that does what a broken one would.
fs::path write_fake_helper(const fs::path& dir, const std::string& body) {
  const fs::path path = dir / "fake-quolva-update";
  test_files::write_all(path, "#!/bin/sh\n" + body + "\n");
  // The file is written without execute permission, and it must have it to be started as a
  // program.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Signal 0 delivers nothing and only tests whether the process exists. An ended child that has not
// been waited for still exists in this sense, so a false result for a helper also means it was
// reaped. An empty text, read when no pid file was written, counts as not alive.
bool process_alive(const std::string& pid_text) {
  return !pid_text.empty() && ::kill(std::stoi(pid_text), 0) == 0;
}

TEST_F(UpdateServiceTest, AHelperThatFailsEndsTheCheckAndTheDownloadWithItsReason) {
  // Each script has to serve both the check and the download, so the row with good answers prints
  // one line for each. The hanging scripts use exec, which keeps the process id: the number in the
  // pid file is then that of the sleep itself.
  const struct {
    const char* what;
    std::string script;  // empty: no helper at all
    const char* reason;
  } cases[] = {
      {"no helper beside the program", "", "cannot be started: No such file or directory"},
      {"garbage on the pipe", "cat >/dev/null; echo 'Segmentation fault'", "cannot be read"},
      {"an answer cut short", "cat >/dev/null; printf '{\"stage\":\"unpacking\"}\\n{\"sta'", "cut short"},
      {"death by a signal before answering", "kill -KILL $$", "ended by signal 9"},
      {"an exit before answering", "exit 3", "ended with status 3"},
      {"an exit with a failure after a good answer",
       "cat >/dev/null; echo '{\"check\":\"{}\"}'; echo '{\"staged\":true}'; exit 1", "ended with status 1"},
      {"a hang after reading the job", "cat >/dev/null; echo $$ > pid; exec sleep 60", "did not finish within 1 s"},
      {"a hang without reading the job", "echo $$ > pid; exec sleep 60", "did not finish within 1 s"},
  };
  // Must stay at one second, as two rows look for "within 1 s" in the text.
  config_.check_deadline = std::chrono::seconds(1);
  config_.download_deadline = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A pid file from the previous row would be taken for this row's helper.
    fs::remove(root_ / "pid");
    // The script changes into the test directory first, so its relative "pid" lands where the test
    // reads it.
    config_.helper_path = c.script.empty() ? (root_ / "no-such-helper").string()
                                           : write_fake_helper(root_, "cd " + root_.string() + "\n" + c.script).string();
    service_.reset();

    const std::string reply = check();
    EXPECT_THAT(reply, ::testing::StartsWith(R"({"ret":1,"info":")"));
    EXPECT_THAT(reply, HasSubstr(c.reason));

    // The download starts a second helper, which overwrites the pid file. The check for a live
    // process at the end therefore concerns this helper, not the one from the version check.
    EXPECT_EQ(service().start_download(), R"({"status":1})");
    ASSERT_EQ(download_outcome(), UpdateState::kIdle);
    const std::string report = service().status_report();
    EXPECT_THAT(report, ::testing::StartsWith(R"({"status":0,"statusinfo":"The update helper)"));
    EXPECT_THAT(report, HasSubstr(c.reason));
    // A helper stopped at its deadline is gone, not left running.
    EXPECT_FALSE(process_alive(test_files::read_all(root_ / "pid")));
  }
}

TEST_F(UpdateServiceTest, AHelperStillRunningIsStoppedWhenTheServiceEnds) {
  config_.helper_path = write_fake_helper(root_, "cd " + root_.string() + "\necho $$ > pid; exec sleep 60").string();
  service().start_download();
  // Starting the download returns before the script has run, so the test waits up to 5 s for the
  // file that shows it is under way.
  for (int i = 0; i < 250 && !fs::exists(root_ / "pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string pid = test_files::read_all(root_ / "pid");
  ASSERT_TRUE(process_alive(pid));
  // The page's polling is answered while the helper runs.
  EXPECT_EQ(service().status_report(), R"({"status":1})");
  const auto started = std::chrono::steady_clock::now();
  service_.reset();
  // The script sleeps for 60 s, so staying under 20 s shows that the helper was stopped and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the shutdown waited for the helper";
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(UpdateServiceTest, TheHelperGetsTheJobOnItsInputAndOnlyTheProxyFromTheEnvironment) {
  // The script records what it was started with. /proc/$$/environ holds the environment as it was
  // at exec, so variables the shell sets for itself do not appear; the options of sanitizers are
  // filtered out since a test build may have them. The input is read to its end into "request",
  // and the last line is an answer that the check accepts.
  config_.helper_path =
      write_fake_helper(root_, "cd " + root_.string() +
                                   "\ntr '\\0' '\\n' < /proc/$$/environ | grep -v '^[A-Z]*SAN_OPTIONS=' > environ\n"
                                   "tr '\\0' '\\n' < /proc/$$/cmdline | tail -n +3 > arguments\n"
                                   "cat > request\n"
                                   "ls -l /proc/$$/fd/ > descriptors\n"
                                   "echo '{\"check\":\"{\\\"ret\\\":0}\",\"offered\":\"2\"}'")
          .string();
  // Has line breaks inside, so it also shows that the encoding of the request carries them
  // unchanged.
  config_.job.public_key_pem = "-----BEGIN PUBLIC KEY-----\nkey\n-----END PUBLIC KEY-----\n";
  // A descriptor of this process that is not closed on exec, as a library might leave one.
  test_files::write_all(root_ / "held-open", "");
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on to the helper.
  const int held = ::open((root_ / "held-open").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ::setenv("QUOLVA_TEST_CANARY", "must-not-pass", 1);
  ::setenv("HTTPS_PROXY", "http://proxy.test:3128", 1);
  // The helper is started inside this call, so the two variables and the open file are needed only
  // around it.
  const std::string reply = check();
  ::unsetenv("QUOLVA_TEST_CANARY");
  ::unsetenv("HTTPS_PROXY");
  ::close(held);
  EXPECT_EQ(reply, R"({"ret":0})");
  // Compared as a whole: the canary must be absent, and so must ordinary variables such as PATH
  // and HOME.
  EXPECT_EQ(test_files::read_all(root_ / "environ"), "HTTPS_PROXY=http://proxy.test:3128\n");
  // cmdline: the interpreter, the script, then the helper's own arguments.
  EXPECT_EQ(test_files::read_all(root_ / "arguments"), "check\n");
  // The listing shows where each descriptor points: a socket appears as "socket:" with a number, a
  // file by its path. The file held open above would therefore show up by name.
  const std::string descriptors = test_files::read_all(root_ / "descriptors");
  EXPECT_THAT(descriptors, HasSubstr("socket:"));
  EXPECT_THAT(descriptors, ::testing::Not(HasSubstr("held-open")));
  auto request = decode_request(test_files::read_all(root_ / "request"));
  ASSERT_TRUE(request.ok()) << request.error().text;
  EXPECT_EQ(request.value().command, HelperCommand::kCheck);
  EXPECT_EQ(request.value().check_url, config_.job.check_url);
  EXPECT_EQ(request.value().public_key_pem, config_.job.public_key_pem);
  EXPECT_EQ(request.value().staging_dir, config_.job.staging_dir);
}

}  // namespace
}  // namespace quolva::update
