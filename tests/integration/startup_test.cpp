// The real daemon's start-up against the sandbox exchange: the console it prints, the
// check that stops it, its exit status, and the web service it leaves running.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "sandbox_process.h"

namespace {

using testing_support::DaemonProcess;
using testing_support::SandboxProcess;

// The stars frame the title in kBanner and also close the console after the web server's ready
// line, so the exact comparisons below use this constant in both places.
const std::string kStars = std::string(73, '*') + "\n";
// Run as root (a container, say), the daemon names the user it should run as.
const std::string kRootWarning =
    ::geteuid() == 0 ? "Warning > running as root: run Quolva as its packaged user \"quolva\" (systemctl start quolva)\n"
                     : "";
// Built from the two constants above it, so it has to stay below them: constants of one source
// file are initialised in the order they are defined. The title holds the version text, which the
// option cases and the update-marker test spell out again; a new version changes them together.
const std::string kBanner =
    kStars + "*  Binance Quolva by Melvor v: 1.1.5 260923T1608  -help for options  *\n" + kStars + kRootWarning;
// Printed right after the banner by a start without -v and -testnet. Tests that pass one of those
// options spell out their own line, and a refused option ends the output before it.
const std::string kArgsPlain = "Args> verbose: false testnet: false\n";
// The checks in the order they run. A good API key adds no line of its own between the account and
// the exchange information, so text appearing there means a warning or a refusal.
const std::string kChecksOk =
    "Checking exchange.cfg\t ... OK\n"
    "Checking config.cfg\t ... OK\n"
    "Checking account\t ... OK\n"
    "Get ExchangeInfoService\t ... OK\n";
// The three lines users have always seen first, then every further option, its text
// aligned at the same column.
const std::string kHelp =
    "-ver\t\t\tVersion\n-v\t\t\tVerbose mode\n-testnet\t\tUses Binance's Testnet\n"
    "-help\t\t\tShows these options\n"
    "-paper\t\t\tPaper trading: orders fill in a simulated account, none reaches the exchange\n"
    "-paper-balances LIST\tThe simulated account's starting balances, such as BTC=0.5,USDT=1000\n"
    "-record DIR\t\tKeeps the recording in DIR instead of recordings/\n"
    "-record-limit MB\tKeeps the recording in DIR under MB megabytes (default 1024)\n"
    "\nCommands (the first word; they trade nothing):\n"
    "replay ...\t\tReplays recorded market data through the trading rules (quolva replay --help)\n"
    "record ...\t\tRecords the exchange's market data without trading (quolva record)\n"
    "\n";

// Both schemes use the same layout. The port is the one the daemon really listens on, which
// differs from the written setting when that has a fraction.
std::string ready_line(const char* scheme, int port) {
  return std::string("Web server is ready @ ") + scheme + "://localhost:" + std::to_string(port) + "\n";
}

// A sandbox and a daemon directory holding a good configuration for it.
class StartupTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can count on a running
  // sandbox and a usable directory. The sandbox comes first because the settings are made from it.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.started()) << sandbox_.error();
    ASSERT_TRUE(daemon_.error().empty()) << daemon_.error();
    settings_ = daemon_.sandbox_settings(sandbox_);
    // An empty list is a valid pair file: the check passes and the daemon runs without a pair.
    // Tests that need a pair overwrite it before they start.
    ASSERT_TRUE(daemon_.write_exchange_cfg("[]"));
  }

  // Writes settings_ and starts the daemon.
  void start(const std::vector<std::string>& args = {}) {
    // The settings are written only now, so a test changes settings_ first and calls start()
    // afterwards; a later change would not reach the file. A test that must alter the file itself,
    // such as its mode, writes it and starts the daemon without this helper.
    ASSERT_TRUE(daemon_.write_config(settings_));
    ASSERT_TRUE(daemon_.start(args)) << daemon_.error();
  }

  // The whole text captured so far, not just what is new. A test therefore waits for a late line
  // before comparing for equality, or it could see half a start-up.
  std::string out() const { return daemon_.output(DaemonProcess::kStdout); }
  std::string err() const { return daemon_.output(DaemonProcess::kStderr); }

  // Members are destroyed in reverse order, so the daemon goes before the sandbox it talks to.
  // Swapping the two would take the exchange away from a daemon that may still be running.
  SandboxProcess sandbox_;
  DaemonProcess daemon_;
  // Starts as the good configuration made in SetUp. Each test edits just the keys it is about, and
  // start() writes the result.
  boost::json::object settings_;
};

// Compares the complete console, so an additional, missing or reordered line fails, and then shows
// that the web service answers.
TEST_F(StartupTest, GoodStartPrintsEveryCheckThenServesAndKeepsRunning) {
  start();
  // This is the last line a start without -v prints, so once it is there the output is complete
  // and can be compared as a whole.
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Logs turning off ...\n")) << out() << err();
  EXPECT_EQ(out(), kBanner + kArgsPlain + kChecksOk + ready_line("http", daemon_.web_port()) + kStars +
                       "Logs turning off ...\n");

  // The path is arbitrary and so is the answer: a status from 200 to 599 is enough to show that an
  // HTTP server replied. What the pages hold is not this test's concern.
  const auto reply = daemon_.request("GET", "/any/path");
  EXPECT_GE(reply.status, 200) << reply.body;
  EXPECT_LT(reply.status, 600) << reply.body;
  EXPECT_TRUE(daemon_.running());
  EXPECT_TRUE(daemon_.stop().has_value());
}

// A key that is no setting, or no key of a pair, is a warning that names the key it may
// be a misspelling of; start-up goes on.
TEST_F(StartupTest, AKeyThatIsNoKeyIsAWarningAndStartUpGoesOn) {
  // The misspelt key is added to the good settings and replaces none of them, so the start still
  // has what it needs and the warning is the only effect.
  settings_["htpp_port"] = 8081;
  // Apart from "proft" the row is a valid pair. Rows are counted from 1 in messages, so this first
  // and only one is "row 1".
  ASSERT_TRUE(daemon_.write_exchange_cfg(R"([{"cur0":"BTC","cur1":"USDT","progress":"buy","proft":2}])"));
  start();
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Logs turning off ...\n")) << out();
  const std::string exchange_warning =
      "Warning > config/exchange.cfg row 1: \"proft\" is not a key of a pair; did you mean profit?\n";
  const std::string settings_warning = "Warning > htpp_port is not a setting; did you mean http_port?\n";
  // One joined text is searched for, which fixes the order as well as the wording: each warning
  // stands directly under the OK line of the file it is about, before the next check begins.
  EXPECT_NE(out().find("Checking exchange.cfg\t ... OK\n" + exchange_warning + "Checking config.cfg\t ... OK\n" +
                       settings_warning + "Checking account"),
            std::string::npos)
      << out();
  // The same advice must reach the status log, for an operator who does not see the console. It is
  // waited for, since the file need not be written at the moment the console line appears.
  EXPECT_TRUE(daemon_.wait_for_file_text("logs/status.txt", "htpp_port is not a setting; did you mean http_port?"));
}

TEST_F(StartupTest, ASettingsFileOthersCanReadIsNamedWithTheCommandThatFixesIt) {
  // The file is written here and not through start(), because its mode has to change between the
  // writing and the launch; start() would write the file again after the chmod.
  ASSERT_TRUE(daemon_.write_config(settings_));
  // Mode 0644 lets the group and everyone else read the file, which is what triggers the warning.
  // The advised 600 leaves it to the owner.
  ASSERT_EQ(::chmod((daemon_.dir() + "/config/config.cfg").c_str(), 0644), 0);
  ASSERT_TRUE(daemon_.start()) << daemon_.error();
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Web server is ready")) << out() << err();
  EXPECT_NE(out().find("Checking config.cfg\t ... OK\nWarning > config/config.cfg holds a secret and other users "
                       "can read it: chmod 600 config/config.cfg\n"),
            std::string::npos)
      << out();
  EXPECT_TRUE(daemon_.wait_for_file_text("logs/status.txt", "chmod 600 config/config.cfg"));
}

// With -v the line "Logs turning off ..." is not printed, so the usual wait would run out. The
// test waits on standard error instead and expects the console to end with the stars.
TEST_F(StartupTest, VerboseKeepsTheDiagnosticLogOnStandardError) {
  start({"-v"});
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStderr, "Start ... ")) << out() << err();
  // "Start ... " is logged by the supervisor loop, after the last start-up line.
  EXPECT_EQ(out(), kBanner + "Args> verbose: true testnet: false\n" + kChecksOk +
                       ready_line("http", daemon_.web_port()) + kStars);
  EXPECT_TRUE(daemon_.running());
}

// Each failing check completes its own console line, skips every later check and
// ends the process with status 0 before the web service starts.
struct FailingCheck {
  // Shown with a failure through SCOPED_TRACE, so that it is clear which row of the table broke.
  const char* name;
  // Writes config/config.cfg from the good settings it is given, and sets faults.
  std::function<void(boost::json::object, DaemonProcess&, const SandboxProcess&)> setup;
  // Compared literally, so it must repeat the OK lines of the checks that passed before the
  // failing one. That proves how far start-up got.
  std::string before;      // console text after the Args line, up to the variable part
  // Has to match everything after `before`, up to the end of the output. A further console line
  // therefore fails the case even when `never` does not name it.
  std::string rest_regex;  // the rest of standard output
  // Searched for in the whole output. In most rows it is the title of the next check; in the
  // short-password row it is the password itself, which must not show up on the console.
  std::string never;       // a later check that must not be made
};

// Each row gets its own sandbox and its own daemon directory, so a fault or a broken file of one
// case cannot leak into the next. A fatal failure ends the whole table, an EXPECT lets the
// remaining rows run.
TEST(StartupChecks, AFailingCheckEndsStartUpWithItsMessageAndStatusZero) {
  const std::vector<FailingCheck> cases = {
      {"exchange.cfg holds an object instead of a list; config.cfg is not read",
       [](boost::json::object, DaemonProcess& d, const SandboxProcess&) {
         ASSERT_TRUE(d.write_exchange_cfg(R"({"cur0":"BTC","cur1":"USDT"})"));
         // This file is broken too. The daemon must stop at the first file, so the only complaint
         // on the console is about exchange.cfg.
         ASSERT_TRUE(d.write_file("config/config.cfg", "not json at all"));
       },
       "Checking exchange.cfg\t ... Fail > ", "[^\n]+\n", "Checking config.cfg"},
      {"exchange.cfg broken by a missing comma: the place is named",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         ASSERT_TRUE(d.write_exchange_cfg("[\n\t{\"cur0\":\"BTC\",\"cur1\":\"USDT\"\n\t \"progress\":\"buy\"}\n]"));
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... Fail > ", "config/exchange\\.cfg line 3, column 3: expected ',' or '\\}'\n",
       "Checking config.cfg"},
      {"exchange.cfg with a side in capitals: the row is named",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         ASSERT_TRUE(d.write_exchange_cfg(R"([{"cur0":"BTC","cur1":"USDT","progress":"Buy"}])"));
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... Fail > ",
       "config/exchange\\.cfg row 1: \"progress\" must be \"buy\" or \"sell\" \\(lower case\\), not \"Buy\"\n",
       "Checking config.cfg"},
      {"config.cfg broken by a missing comma: the place is named",
       [](boost::json::object, DaemonProcess& d, const SandboxProcess&) {
         ASSERT_TRUE(d.write_file("config/config.cfg", "{\"api_key\": \"k\"\n \"api_secret\": \"s\"}"));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... Fail > ",
       "config/config\\.cfg line 2, column 2: expected ',' or '\\}'\n", "Checking account"},
      {"config.cfg without api_key",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         // The wording of the message is left open; it only has to be one line that names the
         // missing key in quotes.
         s.erase("api_key");
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... Fail > ", "[^\n]*\"api_key\"[^\n]*\n",
       "Checking account"},
      {"an empty web password",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         s["web_password"] = "";
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... Fail > ",
       "\"web_password\" in config/config\\.cfg must be a password of your own of at least 12 characters: "
       "write one there \\(it is empty\\)\n",
       "Checking account"},
      {"the packaged example's web password",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         // The example value has 22 characters and so passes the minimum of 12. It has to be
         // refused for being the example, and the reason in brackets tells the two cases apart.
         s["web_password"] = "CHOOSE-A-LONG-PASSWORD";
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... Fail > ",
       "\"web_password\"[^\n]*write one there \\(it is the example value\\)\n", "Checking account"},
      {"a short web password, never echoed",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         // Ten characters against a minimum of 12: the message may give the length but not the
         // text. Because this row uses `never` for the password, the full match of `rest_regex` is
         // what shows that no later check ran.
         s["web_password"] = "hunter2xyz";
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... Fail > ",
       "\"web_password\"[^\n]*write one there \\(it has only 10 characters\\)\n", "hunter2xyz"},
      {"a wrong API secret",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess&) {
         // Requests are signed with the secret, so the configuration passes its own check and the
         // mistake shows up only when the exchange rejects the signature with -1022. This failure
         // has its own layout: the error on a tabbed line, then a hint and an empty line.
         s["api_secret"] = "wrong";
         ASSERT_TRUE(d.write_config(s));
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... OK\nChecking account\t ... Fail !\n"
       "\t<APIError> code=-1022, msg=",
       "[^\n]+\n\t\\*\\*\\* Check API Keys in 'config/config\\.cfg' \\? \\*\\*\\*\n\n",
       "Get ExchangeInfoService"},
      {"the exchange refuses the exchange information",
       [](boost::json::object s, DaemonProcess& d, const SandboxProcess& sb) {
         ASSERT_TRUE(d.write_config(s));
         // The fault is tied to one path and used up by one call, so the account check before it
         // still succeeds. It must be set before the daemon is launched, which holds because
         // `setup` runs ahead of start().
         const auto r = sb.post_json(
             "/sandbox/fault",
             R"({"rest_fail":{"path":"/api/v3/exchangeInfo","count":1,"status":429,)"
             R"("body":{"code":-1003,"msg":"Too much request weight used."}}})");
         ASSERT_EQ(r.status, 200) << r.body;
       },
       "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... OK\nChecking account\t ... OK\n"
       "Get ExchangeInfoService\t ... Fail > ",
       "<APIError> code=-1003, msg=Too much request weight used\\.\n", "Web server is ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProcess sandbox;
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
    // Writes the files and sets the faults for this row. An ASSERT inside the lambda returns from
    // the lambda alone, not from the test.
    c.setup(daemon.sandbox_settings(sandbox), daemon, sandbox);
    ASSERT_TRUE(daemon.start()) << daemon.error();

    // Waiting for the exit also makes the output final, so the comparisons below cannot run too
    // early. A failed check is a regular end with status 0, unlike a web service that cannot
    // listen, which gives 1.
    EXPECT_EQ(daemon.wait_exit(), 0);
    const std::string out = daemon.output(DaemonProcess::kStdout);
    const std::string head = kBanner + kArgsPlain + c.before;
    // ASSERT and not EXPECT: if the output were shorter than `head`, the next substr would start
    // beyond its end and throw. The first substr is harmless on a short text, as it returns what
    // there is.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    const std::string rest = out.substr(head.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex(c.rest_regex))) << "rest of the console: [" << rest << "]";
    EXPECT_EQ(out.find(c.never), std::string::npos) << out;
  }
}

// No configuration is written either, so the exit shows that the logs folder is needed before the
// checks begin.
TEST(StartupLogs, WithoutALogsDirectoryItEndsWithStatusOneRightAfterTheBanner) {
  DaemonProcess daemon(DaemonProcess::LogsDir::kOmit);
  ASSERT_TRUE(daemon.start({"-v"})) << daemon.error();
  EXPECT_EQ(daemon.wait_exit(), 1);
  // Equality with the banner alone means that not even the Args line was printed.
  EXPECT_EQ(daemon.output(DaemonProcess::kStdout), kBanner);
  const std::string err = daemon.output(DaemonProcess::kStderr);
  // The pattern must match all of standard error, and its message part excludes line breaks, so
  // exactly one line with a date and a time is accepted.
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [^\n]+\n"))) << err;
}

// The names in a directory, for telling that a run created nothing there.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  // Goes down into subfolders and keeps full paths, so a file created under config/ counts as
  // well. Only names are collected: a changed content does not make two snapshots differ.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) names.insert(entry.path().string());
  return names;
}

// -ver, -help, a word that is no option and a bad value need no configuration and no
// logs folder: they end the process with status 0 before anything is opened or
// checked, and create no file. A misspelt option never starts a run without it (a
// paper run trading live).
TEST(StartupOptions, VersionHelpAWordThatIsNoOptionOrABadValueEndTheProcessAtOnce) {
  // `printed` is all that may follow the banner on standard output.
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  // The rows fix a reading from left to right in which the first deciding word wins. "-ver -help"
  // prints the version and "-help -ver" the help; "-v -Paper -help" is refused at -Paper before
  // -help is reached. In "-record -help -ver" the word -help is used up as the value, so -ver
  // decides.
  const std::vector<Case> cases = {
      {{"-ver"}, "Version: 1.1.5 260923T1608\n"},
      {{"-v", "-testnet", "-ver"}, "Version: 1.1.5 260923T1608\n"},
      {{"-ver", "-help"}, "Version: 1.1.5 260923T1608\n"},
      {{"-v", "-help"}, kHelp},
      {{"-help", "-ver"}, kHelp},
      {{"--paper"}, "Fail > unknown option --paper; -help lists the options\n"},
      {{"-v", "-Paper", "-help"}, "Fail > unknown option -Paper; -help lists the options\n"},
      {{"-VER"}, "Fail > unknown option -VER; -help lists the options\n"},
      {{"paper"}, "Fail > unknown option paper; -help lists the options\n"},
      // An option that takes a value stops start-up when the value is missing or wrong.
      {{"-v", "-record"}, "Fail > -record needs a value\n"},
      {{"-paper-balances"}, "Fail > -paper-balances needs a value\n"},
      {{"-record-limit", "12x"}, "Fail > -record-limit needs a size in megabytes\n"},
      {{"-record-limit", "0", "-ver"}, "Fail > -record-limit needs a size in megabytes\n"},
      // The value is the next word, whatever it is.
      {{"-record", "-help", "-ver"}, "Version: 1.1.5 260923T1608\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The directory has no logs folder, which by itself ends an ordinary start with status 1.
    // Status 0 below thus shows that the options were dealt with first.
    DaemonProcess daemon(DaemonProcess::LogsDir::kOmit);
    // Taken after the helper has set up its directory and before the launch, so a difference later
    // can only come from the run.
    const auto before = entries(daemon.dir());
    ASSERT_TRUE(daemon.start(c.args)) << daemon.error();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.output(DaemonProcess::kStdout), kBanner + c.printed);
    EXPECT_EQ(entries(daemon.dir()), before) << "a file was created";
  }
}

// The table above runs in a bare directory; here the configuration, the logs folder and the
// exchange are all good. The refusal must come from the word alone, since this start would
// otherwise succeed.
TEST_F(StartupTest, AWordThatIsNoOptionStopsTheStartBeforeAnyCheck) {
  start({"--paper"});
  EXPECT_EQ(daemon_.wait_exit(), 0);
  // Nothing after the refusal: not the run mode, not one check.
  EXPECT_EQ(out(), kBanner + "Fail > unknown option --paper; -help lists the options\n");
}

TEST_F(StartupTest, TestnetSelectsTheTestNetworkAddresses) {
  // Only the live address is spoilt, with a port that nothing is expected to listen on. The other
  // settings still lead to the sandbox, so the result depends on which address the daemon picks.
  settings_["api_url"] = "http://127.0.0.1:" + std::to_string(DaemonProcess::free_port());
  {
    SCOPED_TRACE("without -testnet the closed live address fails the account check");
    DaemonProcess live;
    ASSERT_TRUE(live.write_exchange_cfg("[]"));
    // Both daemons get the same settings, the web port included. They do not compete for it: this
    // one ends at the account check, before a web service starts, and its exit is awaited before
    // the other is launched.
    ASSERT_TRUE(live.write_config(settings_));
    ASSERT_TRUE(live.start()) << live.error();
    EXPECT_EQ(live.wait_exit(), 0);
    EXPECT_NE(live.output(DaemonProcess::kStdout).find("Checking account\t ... Fail !\n"), std::string::npos)
        << live.output(DaemonProcess::kStdout);
  }
  start({"-testnet"});
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Logs turning off ...\n")) << out();
  // The test network is announced between the Args line and the first check; the rest of the
  // console is that of a live start.
  EXPECT_EQ(out(), kBanner + "Args> verbose: false testnet: true\n*** TEST ***\n" + kChecksOk +
                       ready_line("http", daemon_.web_port()) + kStars + "Logs turning off ...\n");
}

TEST_F(StartupTest, UpdateMarkerIsConsumedAndNotedInTheStartLine) {
  // The word after the comma is what turns up in the start line.
  ASSERT_TRUE(daemon_.write_file(".updateinfo", "1,Updated\n"));
  start();
  const std::string note = "Start ... Updated, Current Version is: 1.1.5 260923T1608\n";
  ASSERT_TRUE(daemon_.wait_for_file_text("logs/status.txt", note)) << daemon_.read_file("logs/status.txt").value_or("");
  // Checked without a wait, so the daemon must have removed the marker by the time the note is in
  // the log. With the marker gone, the next start has nothing to report.
  EXPECT_FALSE(daemon_.file_exists(".updateinfo"));
  const std::string status = *daemon_.read_file("logs/status.txt");
  // Searches backwards from the note for the line break before it. If the note is on the first
  // line there is none, and the line then starts at 0.
  const auto line_start = status.rfind('\n', status.find(note));
  const std::string line = status.substr(line_start == std::string::npos ? 0 : line_start + 1);
  // rfind with position 0 can match only at the very start, so this tests the prefix: the note is
  // logged as information, not as a warning or an error.
  EXPECT_EQ(line.rfind("INFO   : ", 0), 0u) << line;
}

TEST_F(StartupTest, HttpsWithoutItsCertificateFileEndsWithStatusOne) {
  settings_["is_https"] = true;
  settings_["https_port"] = daemon_.web_port();
  // The settings themselves are well formed, so the checks pass and the missing file is noticed
  // only when the web service tries to listen. That is why the status is 1 and not the 0 of a
  // failed check.
  settings_["https_file_crt"] = "missing.crt";
  settings_["https_file_key"] = "missing.key";
  start();
  EXPECT_EQ(daemon_.wait_exit(), 1);
  EXPECT_NE(out().find("Fail > ListenAndServe:  "), std::string::npos) << out();
  EXPECT_NE(out().find("missing.crt"), std::string::npos) << out();
}

TEST_F(StartupTest, HttpsServesWithASelfSignedCertificate) {
  // Needs the openssl command on the test machine. The files are made inside the daemon's
  // directory because the settings name them without a path, and -nodes leaves the key without a
  // passphrase, which nobody could type in here.
  const std::string cmd = "cd '" + daemon_.dir() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  settings_["is_https"] = true;
  settings_["https_port"] = daemon_.web_port();
  settings_["https_file_crt"] = "cert.pem";
  settings_["https_file_key"] = "key.pem";
  settings_.erase("http_port");  // not needed with HTTPS
  start();
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Logs turning off ...\n")) << out();
  EXPECT_NE(out().find(ready_line("https", daemon_.web_port())), std::string::npos) << out();
  // The request goes over TLS, so an answer shows that the certificate and the key were really
  // loaded and not just accepted as settings.
  const auto reply = daemon_.request("GET", "/", "", {}, /*tls=*/true);
  EXPECT_GE(reply.status, 200) << reply.body;
  EXPECT_TRUE(daemon_.running()) << out();
}

TEST_F(StartupTest, APortInUseEndsWithStatusOne) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port, and this constructor binds and listens at once. The
  // acceptor lives until the end of the test, so the port stays taken for as long as the daemon
  // tries to use it.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::tcp::v4(), 0});
  settings_["http_port"] = holder.local_endpoint().port();
  start();
  EXPECT_EQ(daemon_.wait_exit(), 1);
  EXPECT_NE(out().find("Fail > ListenAndServe:  "), std::string::npos) << out();
}

TEST_F(StartupTest, AFractionalPortServesOnItsIntegerPart) {
  // A web port of 8081, for instance, is written as 8081.9. Cutting off the fraction gives 8081
  // again, while rounding would give 8082 and fail the ready line below.
  settings_["http_port"] = daemon_.web_port() + 0.9;
  start();
  ASSERT_TRUE(daemon_.wait_for_output(DaemonProcess::kStdout, "Logs turning off ...\n")) << out();
  EXPECT_NE(out().find(ready_line("http", daemon_.web_port())), std::string::npos) << out();
  const auto reply = daemon_.request("GET", "/");
  EXPECT_GE(reply.status, 200) << reply.body;
}

}  // namespace

// What the key's own restrictions do to the start: a key that can move funds out
// stops it unless allowed; a trading key open to every address, or an exchange that
// cannot describe the key, only warns (console, status log and, for the open key,
// the dashboard's global line).
TEST(StartupKeyRestrictions, EachAnswerStopsOrWarnsOrStartsQuietly) {
  // Shared by the expected console text and, without its "Warning > " prefix, by the status log
  // check, so the two cannot drift apart.
  const std::string kOpenKeyWarning =
      "API key has trading enabled and no IP restriction: the exchange may delete such keys";
  struct Case {
    // The table changes one thing at a time against the first row. Its console texts are prefixes:
    // some stop where the wording goes on, so the loop compares only that far.
    const char* name;
    std::string restrictions;  // fields set on the sandbox's answer; empty: none
    bool endpoint_missing;     // the exchange answers 404 (a test network)
    bool allow_withdrawal_key;
    std::string console;  // after the account check: the failing line, or a warning; empty: nothing
    bool starts;
    bool global_line;  // the warning is on the dashboard's global line
  };
  const Case cases[] = {
      {"a safe key", "", false, false, "", true, false},
      {"a key that may withdraw", R"({"enableWithdrawals":true})", false, false,
       "Checking API key\t ... Fail > the API key may withdraw: turn that off in the exchange's API management "
       "(trading needs neither), or set \"allow_withdrawal_key\": true in 'config/config.cfg'\n",
       false, false},
      {"a key that may make internal transfers", R"({"enableInternalTransfer":true})", false, false,
       "Checking API key\t ... Fail > the API key may make internal transfers: ", false, false},
      {"a key that may do both", R"({"enableWithdrawals":true,"enableInternalTransfer":true})", false, false,
       "Checking API key\t ... Fail > the API key may withdraw and make internal transfers: ", false, false},
      {"a withdrawal key the operator allowed", R"({"enableWithdrawals":true})", false, true, "", true, false},
      {"a trading key without IP restriction", R"({"ipRestrict":false})", false, false,
       "Warning > " + kOpenKeyWarning, true, true},
      {"a key without IP restriction that cannot trade",
       R"({"ipRestrict":false,"enableSpotAndMarginTrading":false})", false, false, "", true, false},
      {"an exchange without the endpoint", "", true, false,
       "Warning > API key restrictions could not be read: <APIError> code=-1000", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProcess sandbox;
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    // Without fields to set, the sandbox keeps its default answer, which the first row expects to
    // pass without a word.
    if (!c.restrictions.empty()) {
      const auto r = sandbox.post_json("/sandbox/api_restrictions", c.restrictions);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    if (c.endpoint_missing) {
      const auto r = sandbox.post_json(
          "/sandbox/fault", R"({"rest_fail":{"path":"/sapi/v1/account/apiRestrictions","count":1,"status":404,)"
                            R"("body":{"code":-1000,"msg":"Unknown endpoint."}}})");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
    auto settings = daemon.sandbox_settings(sandbox);
    // Written only when the row allows it, so the refused rows also show that a missing setting
    // means "not allowed".
    if (c.allow_withdrawal_key) settings["allow_withdrawal_key"] = true;
    ASSERT_TRUE(daemon.write_config(settings));
    ASSERT_TRUE(daemon.start()) << daemon.error();

    const std::string head = kBanner + kArgsPlain +
                             "Checking exchange.cfg\t ... OK\nChecking config.cfg\t ... OK\n"
                             "Checking account\t ... OK\n" + c.console;
    // A refusal is a failed check like the others: status 0, and the exchange information is not
    // asked for. The loop moves on here because a web server that never starts cannot be waited
    // for.
    if (!c.starts) {
      EXPECT_EQ(daemon.wait_exit(), 0);
      const std::string out = daemon.output(DaemonProcess::kStdout);
      EXPECT_EQ(out.substr(0, head.size()), head) << out;
      EXPECT_EQ(out.find("Get ExchangeInfoService"), std::string::npos) << out;
      continue;
    }
    ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready"))
        << daemon.output(DaemonProcess::kStdout);
    const std::string out = daemon.output(DaemonProcess::kStdout);
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    if (c.console.empty()) {
      // 23 is the length of "Get ExchangeInfoService". The next check must follow directly on the
      // account line, which proves that nothing at all was printed about the key.
      EXPECT_EQ(out.substr(0, head.size() + 23), head + "Get ExchangeInfoService") << out;
    } else {
      // The console prefix is cut off because the status log carries the message without it.
      EXPECT_TRUE(daemon.wait_for_file_text("logs/status.txt", c.console.substr(std::string("Warning > ").size())));
    }
  }
}

// A check the exchange does not answer at start lets trading start and is asked again
// (every 200 ms here) until it is answered: a key that may withdraw then stops the
// daemon as it would have at start, unless the operator allowed such a key.
TEST(StartupKeyRestrictions, AnUnansweredCheckIsAskedAgainWhileTrading) {
  struct Case {
    const char* name;
    // Includes the call made during start-up. With 3, that call and the first two repeats get 503
    // and the third repeat is answered, so the daemon has to keep asking and not give up after one
    // repeat.
    int unanswered;  // calls answered 503 first
    std::string restrictions;
    bool allow_withdrawal_key;
    bool stops;
  };
  const Case cases[] = {
      {"a key that may withdraw, found out later", 1, R"({"enableWithdrawals":true})", false, true},
      {"the same key, allowed", 1, R"({"enableWithdrawals":true})", true, false},
      {"a safe key after three unanswered calls", 3, R"({"enableWithdrawals":false})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProcess sandbox;
    ASSERT_TRUE(sandbox.started()) << sandbox.error();
    // The final answer is put in place before the fault. The fault covers it for the first calls
    // and is then used up, after which the daemon sees these restrictions.
    ASSERT_EQ(sandbox.post_json("/sandbox/api_restrictions", c.restrictions).status, 200);
    const std::string fault = R"({"rest_fail":{"path":"/sapi/v1/account/apiRestrictions","count":)" +
                              std::to_string(c.unanswered) + R"(,"status":503,"body":"Service Unavailable"}})";
    ASSERT_EQ(sandbox.post_json("/sandbox/fault", fault).status, 200);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.write_exchange_cfg("[]"));
    auto settings = daemon.sandbox_settings(sandbox);
    if (c.allow_withdrawal_key) settings["allow_withdrawal_key"] = true;
    ASSERT_TRUE(daemon.write_config(settings));
    // Has to be set before start(), since a process gets its environment at launch.
    daemon.set_extra_environment({"QUOLVA_TEST_KEY_CHECK_RETRY_MS=200"});
    ASSERT_TRUE(daemon.start()) << daemon.error();

    // Includes the line before and the line after the warning, so it fixes its place too: start-up
    // goes on to the exchange information right after reporting the unanswered check.
    const std::string warning =
        "Checking account\t ... OK\nWarning > API key restrictions could not be read: HTTP 503: "
        "Service Unavailable; trading starts and the check is asked again until the exchange "
        "answers\nGet ExchangeInfoService\t ... OK\n";
    if (c.stops) {
      EXPECT_EQ(daemon.wait_exit(), 0);
      const std::string out = daemon.output(DaemonProcess::kStdout);
      EXPECT_NE(out.find(warning), std::string::npos) << out;
      const auto ready = out.find("Web server is ready");
      const auto refused = out.find("Checking API key\t ... Fail > the API key may withdraw: ");
      // Both positions are checked before they are compared. A text that is not found gives npos,
      // the largest value, and a missing refusal would then count as coming after the ready line.
      EXPECT_NE(ready, std::string::npos) << out;
      EXPECT_NE(refused, std::string::npos) << out;
      EXPECT_LT(ready, refused) << "trading started before the answer came:\n" << out;
      EXPECT_NE(daemon.read_file("logs/status.txt").value_or("").find("ERROR  : "), std::string::npos);
      EXPECT_NE(daemon.read_file("logs/status.txt").value_or("").find("Stopping: the API key may withdraw"),
                std::string::npos);
    } else {
      // Written once the answer has come, for the harmless key and for the allowed one alike.
      // Waiting for it makes sure that the checks below look at the daemon after its decision, not
      // while it is still asking.
      EXPECT_TRUE(daemon.wait_for_file_text("logs/status.txt", "API key restrictions read at last: trading goes on"));
      EXPECT_NE(daemon.output(DaemonProcess::kStdout).find(warning), std::string::npos)
          << daemon.output(DaemonProcess::kStdout);
      EXPECT_TRUE(daemon.running());
      EXPECT_EQ(daemon.stop(), 0);
    }
  }
}
