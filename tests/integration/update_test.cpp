// The update commands of the real daemon against the sandbox's download server: the
// login and origin gate, the version check, a download staged in "tmp", the status
// that reports a failure or an outcome once, the launcher's report after a start,
// and the exit that hands over to the launcher.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_maker.h"
#include "base/version.h"
#include "client_support.h"
#include "daemon_process.h"
#include "fake_notify_socket.h"
#include "release_signing.h"
#include "sandbox_process.h"
#include "update/manifest.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;
using Headers = std::map<std::string, std::string>;

using testing_support::kBtcUsdtBuying;

// The fixture pairs one sandbox, which plays both the exchange and the download server, with one
// daemon whose working directory a test may fill before start(). Tests that need other settings
// skip start(), write their own config and call log_in() themselves.
class UpdateTest : public ::testing::Test {
 protected:
  // 3600000 ms is an hour, far longer than the 20 s a test waits at most for a download.
  UpdateTest()
      : scenario_(R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000"}})"),
        sandbox_(scenario_.path()) {}

  // Starts the daemon once the test has laid its files in the working directory.
  void start() {
    // A failed ASSERT_ leaves only this function, not the test that called it; the tests wrap
    // start() in ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.write_config(daemon_.sandbox_settings(sandbox_)));
    ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
    ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
    log_in();
  }

  // Once the daemon listens: logs in and keeps the session's cookie for update().
  void log_in() {
    // The process exists before its web server does: a login sent ahead of this line of output
    // could find nobody listening.
    ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready")) << out();
    HttpResult login = daemon_.log_in();
    ASSERT_EQ(login.status, 303) << login.body;
    cookie_ = DaemonProcess::session_cookie(login);
    // A 303 alone does not prove a session. Without the cookie each later command would be refused
    // with 403, which is harder to trace back than a failure here.
    ASSERT_NE(cookie_.find("psin="), std::string::npos) << "no session cookie: " << cookie_;
  }

  // Offers `version` with `archive` as the package "quolva-test".
  void offer(const std::string& version, const std::string& archive) {
    // The sandbox is told the path of the package, not its bytes. The name differs from
    // "dl.tar.bz2", which the download writes into the same directory, so the two can be compared
    // afterwards.
    ASSERT_TRUE(daemon_.write_file("offered.tar.bz2", archive));
    boost::json::object body{{"offer", {{"version", version}, {"info", "<b>fixes</b>"}}},
                             {"files", {{"quolva-test.tar.bz2", daemon_.dir() + "/offered.tar.bz2"}}}};
    ASSERT_EQ(sandbox_.post_json("/sandbox/update", boost::json::serialize(body)).status, 200);
  }

  // Sends one command with the session's cookie. It only reads cookie_, so a test may call it from
  // several threads once log_in() is done.
  HttpResult update(const std::string& command, const std::string& method = "POST", Headers headers = {}) const {
    // emplace() keeps an entry that is already there, so a "Cookie" given by the caller wins over
    // the session's.
    headers.emplace("Cookie", cookie_);
    return daemon_.request(method, "/update?c=" + command, "", headers);
  }
  std::string reply(const std::string& command) const {
    HttpResult r = update(command);
    // EXPECT_ and not ASSERT_: the latter returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(r.status, 200) << command;
    // Looks for the header before at(), which throws when the key is missing; a reply without a
    // type then fails the comparison with "".
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
    return r.body;
  }
  // Polls "status" until it is not 1 (the download is over); the last reply.
  std::string status_after_download() {
    std::string last;
    // The reply is kept by the poll itself because a failure is told only once: asking again after
    // the loop would give {"status":0}. If the 20 s run out, the last reply is still {"status":1}
    // and the caller's comparison fails.
    wait_until([&] {
      last = reply("status");
      return last != R"({"status":1})";
    }, std::chrono::seconds(20));
    return last;
  }

  std::string out() const { return daemon_.output(DaemonProcess::kStdout) + daemon_.output(DaemonProcess::kStderr); }

  // The order of these members matters: the sandbox is constructed from the scenario's path, and
  // destruction runs backwards, so the daemon goes before the sandbox it talks to and the sandbox
  // before its scenario file.
  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
  std::string cookie_;
};

TEST_F(UpdateTest, CommandsNeedTheLoginAndStateChangesAPostFromOurOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Each row breaks one rule: no cookie gives 403, GET for a command that changes state gives 405,
  // and a POST with the cookie but a foreign Origin gives 403. "null" is what browsers send for a
  // page with an opaque origin. A POST without any Origin is accepted, as the calls through
  // reply() show.
  const struct {
    const char* command;
    const char* method;
    bool cookie;
    Headers headers;
    int status;
  } cases[] = {
      {"status", "POST", false, {}, 403},
      {"btn_update", "POST", false, {}, 403},
      {"btn_check", "POST", false, {}, 403},
      {"btn_check", "GET", true, {}, 405},
      {"btn_check", "POST", true, {{"Origin", "http://evil.example"}}, 403},
      {"btn_dl", "GET", true, {}, 405},
      {"btn_update", "GET", true, {}, 405},
      {"btn_dl", "POST", true, {{"Origin", "http://evil.example"}}, 403},
      {"btn_update", "POST", true, {{"Origin", "null"}}, 403},
      {"btn_dlcancel", "POST", true, {{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.command);
    Headers headers = c.headers;
    // The request is built here instead of through update(), which would add the cookie to every
    // row.
    if (c.cookie) headers.emplace("Cookie", cookie_);
    HttpResult r = daemon_.request(c.method, std::string("/update?c=") + c.command, "", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
  // None of them changed anything; reads need no POST; an unknown command is empty.
  EXPECT_EQ(update("status", "GET").body, R"({"status":0})");
  // Empty means the body only: reply() still expects status 200 and the JSON content type.
  EXPECT_EQ(reply("nothing"), "");
  EXPECT_EQ(reply(""), "");
  EXPECT_TRUE(daemon_.running());
  // "dl.tar.bz2" is where a download leaves its package, so its absence shows that the refused
  // "btn_dl" rows started none.
  EXPECT_FALSE(daemon_.file_exists("dl.tar.bz2"));
}

TEST_F(UpdateTest, CheckDownloadAndStatusAsTheUpdatePageUsesThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string archive =
      test_archives::make({test_archives::dir("quolva/"), test_archives::file("quolva/quolva", "v2", 0755)});
  offer("9.9.9 270101T0000", archive);
  // "ret" is 99 when the offered version is not the running one; it does not say newer, since an
  // offer of 1.0.0 gets 99 too in the test of signed releases. "verified" is false because this
  // config sets no release key.
  EXPECT_EQ(reply("btn_check"),
            R"({"version":"9.9.9 270101T0000","info":"\u003cb\u003efixes\u003c/b\u003e","ret":99,"verified":false})");
  // Offering the daemon's own version turns "ret" to 0, and the daemon's own sentence takes the
  // place of the offered "info".
  offer(quolva::kVersion, archive);
  EXPECT_EQ(reply("btn_check"), std::string(R"({"version":")") + quolva::kVersion +
                                    R"(","info":"Your version is up to date","ret":0,"verified":false})");
  // Without a release key, the status log says so.
  EXPECT_NE(daemon_.read_file("logs/status.txt").value_or("").find("Releases are not verified"), std::string::npos);

  // Without a package name nothing is fetched, and the failure is told once.
  EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
  // "btn_dl" answers 1 as soon as the work is begun, even when it cannot succeed; the reason for a
  // failure comes only through "status".
  EXPECT_EQ(status_after_download(), R"({"status":0,"statusinfo":"Progname file not found!"})");
  EXPECT_EQ(reply("status"), R"({"status":0})");

  // Written while the daemon runs, and the next download finds it: the name is read per download,
  // not at the start. The newline is dropped, so "quolva-test" leads to the offered
  // "quolva-test.tar.bz2".
  ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
  EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
  EXPECT_EQ(status_after_download(), R"({"status":2})");
  // The archive is unpacked below "tmp" with its own paths, so "quolva/quolva" becomes
  // "tmp/quolva/quolva". The package itself stays beside it, byte for byte as offered.
  EXPECT_EQ(daemon_.read_file("tmp/quolva/quolva").value_or(""), "v2");
  EXPECT_EQ(daemon_.read_file("dl.tar.bz2").value_or(""), archive);
  // Unlike a failure, a staged download is a lasting state: status 2 has been told once already
  // and is told again.
  EXPECT_EQ(reply("status"), R"({"status":2})");
}

// A download server that takes connections and never answers.
class HangingServer {
 public:
  HangingServer() {
    // SOCK_CLOEXEC keeps the daemon, started later from this process, from inheriting the
    // listener. A copy held there would keep the port open after close(), and checks still queued
    // on it would go on waiting.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // sin_port stays 0 from the initializer, so the kernel picks a free port and getsockname()
    // tells which. If a step fails, port_ stays 0 and no connection can arrive.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  // The test may have called close() before; a second call finds taken_ empty and listener_ at -1
  // and does nothing.
  ~HangingServer() { close(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/downloads/checkversion.php"; }
  // Takes the next connection, if one comes within `limit`, and keeps it unanswered.
  bool take_connection(std::chrono::milliseconds limit) {
    // poll() puts a bound on the wait, which accept() on this blocking socket would not have; a
    // timeout returns 0 and so gives false.
    pollfd listening{listener_, POLLIN, 0};
    if (::poll(&listening, 1, int(limit.count())) != 1) return false;
    // The descriptor is stored so that the connection stays open: nothing is read from it or
    // written to it, and the client sees a server that is merely slow.
    taken_.push_back(::accept(listener_, nullptr, nullptr));
    return taken_.back() >= 0;
  }
  // Closes everything: whoever waits gets a reset.
  void close() {
    // The requests were never read, and closing a socket with unread data sends a reset instead of
    // an orderly end. Closing the listener drops the connections still waiting to be accepted.
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

TEST_F(UpdateTest, ChecksWaitingOnAHangingServerHoldUpNoOtherRequest) {
  HangingServer server;
  boost::json::object settings = daemon_.sandbox_settings(sandbox_);
  // Both check URLs lead to the hanging server, so the check hangs whichever of them the daemon
  // uses.
  settings["update_check_url"] = server.url();
  settings["update_check_url_test"] = server.url();
  ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
  ASSERT_TRUE(daemon_.write_config(settings));
  ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
  ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
  // start() would write the sandbox's settings without these URLs, so its steps are repeated above
  // and only the login is shared.
  ASSERT_NO_FATAL_FAILURE(log_in());

  // As many checks as the console has workers, each from a click of its own.
  auto first = std::async(std::launch::async, [&] { return update("btn_check"); });
  // Waiting for the first connection makes sure that one check is already hanging before the
  // second is sent.
  ASSERT_TRUE(server.take_connection(std::chrono::seconds(10))) << "the check never reached the server";
  auto second = std::async(std::launch::async, [&] { return update("btn_check"); });
  // The second has reached the daemon when its own connection to the server would.
  server.take_connection(std::chrono::milliseconds(500));

  const HttpResult health = daemon_.request("GET", "/health");
  // Any status but 0 will do: what counts is that an answer came at all while both checks were
  // waiting, not what it says about the daemon's health.
  EXPECT_NE(health.status, 0) << health.body;
  const HttpResult status = update("status");
  EXPECT_EQ(status.body, R"({"status":0})");
  // A wait of zero seconds only looks: timeout means the check is still unanswered, so the two
  // replies above came while it was pending. Without this a check that failed at once would let
  // the test pass without having tested anything.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the check did not wait";
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the check did not wait";

  // The server goes away: each check is answered with the failure.
  server.close();
  for (auto* check : {&first, &second}) {
    // get() blocks until the daemon has answered. A check whose connection was taken is reset and
    // one that connects later is refused; both end in "ret" 1. The text after "info" may differ
    // between them, so only the start is compared.
    const HttpResult reply = check->get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, ::testing::StartsWith(R"({"ret":1,"info":")"));
  }
}

TEST_F(UpdateTest, TheLaunchersReportIsShownOnceAfterTheStart) {
  // Laid before the start, as the launcher leaves it for the daemon it runs next.
  ASSERT_TRUE(daemon_.write_file(".updateinfo", "0,Rolled back: no market data\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  // The report's newline becomes a comma and the running version follows: "0,Rolled back: no
  // market data" and "Current Version is: ..." reach the page as one "statusinfo" under status 4.
  EXPECT_EQ(reply("status"), std::string(R"({"status":4,"statusinfo":"0,Rolled back: no market data,)") +
                                 "Current Version is: " + quolva::kVersion + R"("})");
  EXPECT_EQ(reply("status"), R"({"status":0})");
  // The file has to go once it is told, or the next start would show the same report again.
  EXPECT_FALSE(daemon_.file_exists(".updateinfo"));
}

TEST_F(UpdateTest, UpdateAndRestartIsTakenOnlyOnceADownloadIsStagedAndEndsTheProcessWith99) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Nothing staged: the state is told and nothing changes.
  EXPECT_EQ(reply("btn_update"), R"({"status":0})");
  ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
  // This archive has no directory of its own, so the program is staged as "tmp/quolva" and not as
  // "tmp/quolva/quolva".
  offer("9.9.9 270101T0000", test_archives::make({test_archives::file("quolva", "v2", 0755)}));
  EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
  EXPECT_EQ(status_after_download(), R"({"status":2})");
  // Staging alone must not end the process: it goes on trading until "btn_update" is sent.
  EXPECT_TRUE(daemon_.running());

  // Taken before the request is sent, so the measured time can only be longer than the daemon's
  // own delay, never shorter.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(reply("btn_update"), R"({"status":3})");
  // The process is still there to answer this: the page can learn of status 3 before the
  // connection is lost.
  EXPECT_EQ(reply("status"), R"({"status":3})");
  EXPECT_EQ(daemon_.wait_exit(std::chrono::seconds(15)), 99) << out();
  // At least 2.9 s must lie between the request and the exit; a daemon that ended at once would
  // leave the page no time to ask for the status.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2900));
}

// The daemon run from a directory of its own, where a test decides what stands beside
// it as its update helper.
class UpdateHelperTest : public UpdateTest {
 protected:
  // Copies the daemon into the working directory and runs it from there.
  void use_copied_daemon() {
    // The daemon looks for "quolva-update" in the directory of its own program. Run from a copy,
    // it finds what the test puts there, or nothing. copy_file() takes over the permissions, so
    // the copy can be executed, and it throws when it fails.
    std::filesystem::copy_file(QUOLVA_BIN, daemon_.dir() + "/quolva");
    daemon_.set_program(daemon_.dir() + "/quolva");
  }
  // The built helper next to the built daemon, for a script that records its input and then hands
  // over.
  static std::string real_helper() {
    return (std::filesystem::path(QUOLVA_BIN).parent_path() / "quolva-update").string();
  }
};

// A shell script takes the helper's place. It reads /proc/$$/environ, which holds the environment
// as it was at the start, without what the shell adds itself, and turns the NUL separators into
// newlines. The input is saved first because it can be read only once: the copy is both recorded
// and fed to the real helper. Appending with >> keeps the check's run and the download's run.
TEST_F(UpdateHelperTest, TheHelperGetsNoKeyNoPasswordAndNoEnvironmentOfTheDaemon) {
  use_copied_daemon();
  // Records, while it runs, what the helper was started with, then does the real work.
  ASSERT_TRUE(daemon_.write_file("quolva-update",
                                 "#!/bin/sh\n"
                                 "tr '\\0' '\\n' < /proc/$$/environ >> helper-environ\n"
                                 "tr '\\0' '\\n' < /proc/$$/cmdline >> helper-cmdline\n"
                                 "cat > helper-request\n"
                                 "cat helper-request >> helper-requests\n"
                                 "exec " + real_helper() + " \"$@\" < helper-request\n"));
  // The script needs the execute bit, or the daemon could not start it as a program.
  std::filesystem::permissions(daemon_.dir() + "/quolva-update", std::filesystem::perms::owner_all);
  const test_releases::ReleaseKey key;
  boost::json::object settings = daemon_.sandbox_settings(sandbox_);
  settings["update_public_key"] = key.public_pem();
  ::setenv("QUOLVA_TEST_CANARY", "daemon-environment", 1);
  // The daemon runs under a service manager, whose socket the helper must not learn.
  testing_support::FakeNotifySocket systemd("@quolva-update-notify-" + std::to_string(::getpid()));
  // The process id in the socket's name keeps test processes that run at the same time apart.
  ASSERT_TRUE(systemd.bound());
  ::setenv("NOTIFY_SOCKET", systemd.name().c_str(), 1);
  ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
  ASSERT_TRUE(daemon_.write_config(settings));
  ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
  ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
  // The result is kept and not asserted at once, so that NOTIFY_SOCKET is taken out of this
  // process again even when the start failed and the next ASSERT_ ends the test.
  const bool started = daemon_.start({"-v"});
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started) << daemon_.error();
  log_in();

  const std::string archive = test_archives::make({test_archives::file("quolva", "v2", 0755)});
  // The architecture is the one this test was built for, so that the manifest fits the daemon on
  // whatever machine the tests run.
  const std::string manifest =
      test_releases::manifest_for(archive, "9.9.9 270101T0000", quolva::update::build_architecture());
  ASSERT_TRUE(daemon_.write_file("offered.tar.bz2", archive));
  ASSERT_TRUE(daemon_.write_file("offered.manifest", manifest));
  // The signature is made over the manifest's text, so both files must come from the same string.
  ASSERT_TRUE(daemon_.write_file("offered.manifest.sig", key.sign(manifest)));
  // The download server finds the three files by name: the package, then the same name with
  // ".manifest" and with ".manifest.sig".
  boost::json::object body{{"offer", {{"version", "9.9.9 270101T0000"}}},
                           {"files",
                            {{"quolva-test.tar.bz2", daemon_.dir() + "/offered.tar.bz2"},
                             {"quolva-test.tar.bz2.manifest", daemon_.dir() + "/offered.manifest"},
                             {"quolva-test.tar.bz2.manifest.sig", daemon_.dir() + "/offered.manifest.sig"}}}};
  ASSERT_EQ(sandbox_.post_json("/sandbox/update", boost::json::serialize(body)).status, 200);
  // "verified" is true now that the config has a release key. The offer had no "info", so the
  // reply has none either.
  EXPECT_EQ(reply("btn_check"), R"({"version":"9.9.9 270101T0000","ret":99,"verified":true})");
  EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
  EXPECT_EQ(status_after_download(), R"({"status":2})");
  EXPECT_EQ(daemon_.read_file("tmp/quolva").value_or(""), "v2");

  // Read only after status 2, when both runs of the helper are over. A missing recording reads as
  // "", on which the searches for secrets would pass; the expected URL, key and command lines
  // below show that the script did record.
  const std::string environment = daemon_.read_file("helper-environ").value_or("");
  const std::string cmdline = daemon_.read_file("helper-cmdline").value_or("");
  const std::string requests = daemon_.read_file("helper-requests").value_or("");
  // What the helper needs did reach it, through its input.
  EXPECT_NE(requests.find(settings["update_check_url_test"].as_string().c_str()), std::string::npos) << requests;
  EXPECT_NE(requests.find("BEGIN PUBLIC KEY"), std::string::npos) << requests;
  // The interpreter and the script, then the helper's one argument, per run.
  EXPECT_EQ(cmdline, "/bin/sh\n" + daemon_.dir() + "/quolva-update\ncheck\n/bin/sh\n" + daemon_.dir() +
                         "/quolva-update\ndownload\n");
  // Nothing of the daemon's environment is passed on but a proxy the check may need
  // (and a sanitizer build's options).
  EXPECT_EQ(environment.find("NOTIFY_SOCKET"), std::string::npos) << environment;
  // One NAME=value per line after the script's tr. An empty environment yields no lines and
  // passes, which is the strictest outcome.
  std::istringstream lines(environment);
  for (std::string line; std::getline(lines, line);) {
    // MatchesRegex has to match the whole line: "https_proxy=..." passes, while "PATH=/bin" or
    // "NOTIFY_SOCKET=..." does not.
    EXPECT_THAT(line, ::testing::MatchesRegex("((https?|all|no|HTTPS?|ALL|NO)_(proxy|PROXY)|[A-Z]+SAN_OPTIONS)=.*"));
  }
  // Only the value is searched for: "psin=abc" gives "abc", which is found even if it was passed
  // on under another name.
  const std::string session = cookie_.substr(cookie_.find('=') + 1);
  // The last entry is the value of QUOLVA_TEST_CANARY, put into the environment before the start:
  // it would show up if the daemon handed its own environment on.
  for (const std::string& secret : {std::string(settings["api_key"].as_string()),
                                   std::string(settings["api_secret"].as_string()),
                                   std::string(testing_support::kWebPassword), session,
                                   std::string("daemon-environment")}) {
    SCOPED_TRACE(secret);
    for (const std::string* seen : {&environment, &cmdline, &requests}) {
      EXPECT_EQ(seen->find(secret), std::string::npos) << *seen;
    }
  }
}

TEST_F(UpdateHelperTest, AMissingHelperIsAnErrorOnTheUpdatePage) {
  // Nothing is put beside the copy, so the helper is missing although the built one exists.
  use_copied_daemon();
  ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string missing = "The update helper " + daemon_.dir() + "/quolva-update cannot be started: ";
  // The check answers with the error directly, while the download below first answers 1 and gives
  // the same text through "status".
  EXPECT_EQ(reply("btn_check"), R"({"ret":1,"info":")" + missing + R"(No such file or directory"})");
  EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
  EXPECT_EQ(status_after_download(), R"({"status":0,"statusinfo":")" + missing + R"(No such file or directory"})");
  // The error belongs to the update page alone: the daemon keeps running, and having told the
  // failure it is back at status 0.
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(reply("status"), R"({"status":0})");
}

// The daemon with a release key against releases signed by it: only the offered,
// newer release for this architecture is staged.
TEST_F(UpdateTest, ASignedReleaseIsStagedOnlyWhenItsManifestNamesTheOfferedNewerVersion) {
  const test_releases::ReleaseKey key;
  boost::json::object settings = daemon_.sandbox_settings(sandbox_);
  settings["update_public_key"] = key.public_pem();
  ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
  ASSERT_TRUE(daemon_.write_config(settings));
  ASSERT_TRUE(daemon_.write_exchange_cfg(kBtcUsdtBuying));
  ASSERT_TRUE(daemon_.write_file(".progname", "quolva-test\n"));
  ASSERT_TRUE(daemon_.start({"-v"})) << daemon_.error();
  log_in();

  const std::string archive = test_archives::make({test_archives::file("quolva", "v2", 0755)});
  ASSERT_TRUE(daemon_.write_file("offered.tar.bz2", archive));
  // The refused releases come first on purpose. The last row stages "tmp/quolva", and a refused
  // row after it would find that file and fail. A null status marks the row that must succeed.
  const struct {
    const char* what;
    const char* offered;
    const char* signed_version;
    const char* status;  // the start of the status after the download
  } cases[] = {
      {"an older release offered", "1.0.0 200101T0000", "1.0.0 200101T0000", "not newer"},
      {"a release signed for another version", "9.9.9 270101T0000", "9.9.8 270101T0000", "not the offered"},
      {"the offered newer release", "9.9.9 270101T0000", "9.9.9 270101T0000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each manifest is made for the right archive and architecture and signed with the right key,
    // so the versions are the only reason left for a refusal.
    const std::string manifest =
        test_releases::manifest_for(archive, c.signed_version, quolva::update::build_architecture());
    ASSERT_TRUE(daemon_.write_file("offered.manifest", manifest));
    ASSERT_TRUE(daemon_.write_file("offered.manifest.sig", key.sign(manifest)));
    boost::json::object body{{"offer", {{"version", c.offered}}},
                             {"files",
                              {{"quolva-test.tar.bz2", daemon_.dir() + "/offered.tar.bz2"},
                               {"quolva-test.tar.bz2.manifest", daemon_.dir() + "/offered.manifest"},
                               {"quolva-test.tar.bz2.manifest.sig", daemon_.dir() + "/offered.manifest.sig"}}}};
    ASSERT_EQ(sandbox_.post_json("/sandbox/update", boost::json::serialize(body)).status, 200);
    // The check does not weigh the versions: all three rows get 99 and "verified" true, even the
    // one whose manifest names 9.9.8 for an offered 9.9.9. The refusal comes with the download.
    EXPECT_EQ(reply("btn_check"), std::string(R"({"version":")") + c.offered + R"(","ret":99,"verified":true})");
    EXPECT_EQ(reply("btn_dl"), R"({"status":1})");
    // Asked for once and kept, since a failure is gone from "status" after it has been told.
    const std::string status = status_after_download();
    if (c.status) {
      EXPECT_NE(status.find(c.status), std::string::npos) << status;
      EXPECT_FALSE(daemon_.file_exists("tmp/quolva"));
      // A refused release counts as nothing staged, so the restart is not taken and the daemon
      // lives on for the next row.
      EXPECT_EQ(reply("btn_update"), R"({"status":0})");
    } else {
      EXPECT_EQ(status, R"({"status":2})");
      EXPECT_EQ(daemon_.read_file("tmp/quolva").value_or(""), "v2");
    }
  }
  // The counterpart of the test without a release key, where this warning must be in the log.
  EXPECT_EQ(daemon_.read_file("logs/status.txt").value_or("").find("Releases are not verified"), std::string::npos);
}

// The download server over TLS: trusted through tls_ca_file besides the system roots,
// and refused for an unknown issuer or a certificate for another host.
TEST(UpdateOverTls, TheDownloadServerMustShowAVerifiedCertificateForItsHost) {
  const ScenarioFile scenario(R"({"tick_ms":3600000,"ping_ms":20000,"balances":{"BTC":"0.05","USDT":"1000"}})");
  // The exchange runs without a TLS option and is shared by all rows, so that only the connection
  // to the download server differs between them.
  const SandboxProcess exchange(scenario.path());
  ASSERT_TRUE(exchange.started()) << exchange.error();
  // The second row serves the same certificate as the first but leaves its issuer unknown; the
  // third trusts the issuer, so only the host name is left to refuse.
  const struct {
    const char* served;  // the download server's TLS option
    bool trust_its_ca;
    const char* check;     // the start of the "btn_check" reply
    const char* download;  // the start of the status after "btn_dl"
  } cases[] = {
      {"--tls", true, R"({"version":"9","ret":99,"verified":false})", R"({"status":2})"},
      {"--tls", false, R"({"ret":1,"info":")", R"({"status":0,"statusinfo":")"},
      {"--tls-bad=wrong-host", true, R"({"ret":1,"info":")", R"({"status":0,"statusinfo":")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.served) + (c.trust_its_ca ? " trusted" : " untrusted"));
    // Each row has its own download server and daemon, because the TLS option and the config are
    // given when they start. It also keeps a staged "tmp/quolva" out of the next row.
    const SandboxProcess downloads("", -1, {c.served});
    ASSERT_TRUE(downloads.started()) << downloads.error();
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.write_file("offered.tar.bz2", test_archives::make({test_archives::file("quolva", "v2")})));
    boost::json::object body{{"offer", {{"version", "9"}}},
                             {"files", {{"quolva-test.tar.bz2", daemon.dir() + "/offered.tar.bz2"}}}};
    ASSERT_EQ(downloads.post_json("/sandbox/update", boost::json::serialize(body)).status, 200);

    boost::json::object settings = daemon.sandbox_settings(exchange);
    settings["update_check_url"] = downloads.rest_url() + "/downloads/checkversion.php";
    settings["update_download_url"] = downloads.rest_url() + "/downloads/dl.php?F=";
    // The "_test" pair gets the same addresses, so no update request goes to the plain sandbox
    // whichever pair the daemon uses.
    settings["update_check_url_test"] = settings["update_check_url"];
    settings["update_download_url_test"] = settings["update_download_url"];
    // Without this setting only the system roots count, and the sandbox's issuer is not among
    // them.
    if (c.trust_its_ca) settings["tls_ca_file"] = downloads.ca_file();
    ASSERT_TRUE(daemon.write_config(settings));
    ASSERT_TRUE(daemon.write_exchange_cfg(kBtcUsdtBuying));
    ASSERT_TRUE(daemon.write_file(".progname", "quolva-test\n"));
    ASSERT_TRUE(daemon.start({"-v"})) << daemon.error();
    HttpResult login = daemon.log_in();
    ASSERT_EQ(login.status, 303) << login.body;
    const Headers cookie = {{"Cookie", DaemonProcess::session_cookie(login)}};

    const std::string check = daemon.request("POST", "/update?c=btn_check", "", cookie).body;
    // The errors are compared by their start only, since the rest is the TLS failure's text. In
    // the good row "verified" stays false: a trusted connection does not replace a release key.
    EXPECT_TRUE(check.starts_with(c.check)) << check;
    EXPECT_EQ(daemon.request("POST", "/update?c=btn_dl", "", cookie).body, R"({"status":1})");
    std::string status;
    wait_until([&] {
      // Kept from inside the poll, as in status_after_download(): a failure would be gone from a
      // later request.
      status = daemon.request("POST", "/update?c=status", "", cookie).body;
      return status != R"({"status":1})";
    });
    EXPECT_TRUE(status.starts_with(c.download)) << status;
    // Wrapping one side in std::string compares the texts and not the pointers. Only the first row
    // expects status 2, so in the other two nothing may be staged.
    EXPECT_EQ(daemon.file_exists("tmp/quolva"), c.download == std::string(R"({"status":2})"));
  }
}

}  // namespace
