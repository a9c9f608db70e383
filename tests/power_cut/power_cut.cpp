// power_cut: proves the daemon's and the launcher's files against the crash states a
// power cut can leave.
//
// 1. Record: the launcher (and through it the daemon and the update helper) runs
//    under libquolva_file_trace.so in a working directory of its own against the
//    sandbox exchange, and trades on a fast market through order cycles: fills, a
//    login, a settings save (one pair's "setconf" and "setrestart"), a pair-table
//    save ("setconfigexchange"), a signed self-update whose new version proves
//    itself on trial, and one whose new version fails and is rolled back.
// 2. Build: at points of that trace (before and after each operation on a file
//    other than the logs) the crash states are built as trace.h describes;
//    identical ones count once.
// 3. Check: from each state the launcher is started afresh (with a config.cfg of
//    its own web port, the one file the programs never write) and stopped once a
//    daemon it started reached market data; then the files must hold:
//    config/exchange.cfg reads; every fill the sandbox made for an order sent before
//    the crash point is in the ledger exactly once, the ledger's fills of a pair are
//    the first ones of the pair's fills, and the pair's side and last price follow
//    its last fill; the saved settings are there once their save was answered; the
//    journal has nothing pending; config/sessions, .updateinfo and .update-trial read.
//
// The last line is "power cut: N crash states explored, M failed"; the exit status
// is 0 when none failed, 1 when some did, 2 when the run itself could not be made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "archive_maker.h"
#include "client_support.h"
#include "daemon_process.h"
#include "fast_market.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/pair_list.h"
#include "exchange/client.h"
#include "release_signing.h"
#include "sandbox_process.h"
#include "spawn.h"
#include "trace.h"
#include "update/manifest.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::HttpResult;
using testing_support::SandboxProcess;
using testing_support::wait_until;

// Passed to power_cut::digest by choose_states, so two states that differ just below logs/ have
// the same digest and one of them is dropped.
const char* const kIgnoredInDigest[] = {"logs/"};
// A share of the fill's price, not an amount: a fill at 200 lets the pair list's last price lie up
// to 3 away from it.
constexpr double kPriceTolerance = 0.015;  // the decision's book and the fill's may be a few ticks apart
// Must be the same number as the text "noise=0.021" that save_settings sends. check_pair_list
// compares the two floats exactly, so changing one without the other fails the states cut after
// the save.
constexpr float kSavedNoise = 0.021f;      // pair 0's noise after the settings save
// Tied in the same way to the "0.022" that save_table puts into its second row.
constexpr float kTableNoise = 0.022f;      // pair 1's noise after the pair-table save
// QUOLVA_UPDATE_WAIT_S for every launcher here: room for a loaded machine to start a
// good new version; the failing one ends at once.
constexpr int kUpdateWait_s = 30;

// The keys of kStartSide serve throughout as the full set of traded symbols, so they must match
// the pairs in kPairs: quiet, the still market and the pair-list check all loop over or count
// them.
const std::string& kMarket = testing_support::kFastMarket;
const std::map<std::string, std::string>& kStartSide = testing_support::kFastMarketStartSide;
const std::string& kPairs = testing_support::kFastMarketPairs;

// The defaults hold when a flag is absent. The launcher has none here; main fills it from the
// environment, then from the built-in path, and a --launcher flag replaces either.
struct Options {
  int states = 2000;
  int workers = 2;
  // Fills the recording must contain. It also paces the recording: the settings save waits for a
  // third of them, the table save for two thirds, and the end for the full number.
  int fills = 20;
  uint32_t seed = 1;
  std::string launcher;
  std::string keep_failed;  // where failing states are copied; empty: nowhere
};

// The workers and the main thread both report through here. The lock keeps lines whole, and the
// flush shows progress at once when stdout is a pipe or a file.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A file that cannot be opened gives an empty string, with no error. run_launcher relies on this
// while it polls a trace that may not exist yet, and so does parent_of for a process that has
// ended.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed before good() is asked, because buffered text may reach the disk as late as
// that and fail there. The mode is set explicitly afterwards, so the umask has no say in it.
bool write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code ec;
  fs::permissions(path, mode, ec);
  return out.good() && !ec;
}

// Finds a parameter in a raw request, whether it stands in the URL or opens the body after a line
// break. The character required before the name keeps "symbol" from matching the tail of a longer
// name. For "symbol=AB&side=BUY", "symbol" gives "AB"; a value comes back as sent, without
// percent-decoding, and a missing one as "".
std::string query_param(const std::string& request, const std::string& name) {
  const std::regex pattern("[?&\\s]" + name + "=([^&\\s]*)");
  std::smatch m;
  return std::regex_search(request, m, pattern) ? m[1].str() : "";
}

// A fill the sandbox made, by client order id.
struct Fill {
  std::string symbol;
  std::string side;  // BUY or SELL
  // Gives the order of a pair's fills: check_pair_list sorts by it to find the last fill and to
  // see whether one was skipped.
  int64_t order_id = 0;
  // The average over the order's executions, worked out in collect_fills.
  double price = 0;
};

// What the checks need of the recorded run.
struct Recording {
  std::string root;
  fs::path trace_path;
  power_cut::Trace trace;
  // Each checked state gets a copy of these settings with a port of its own, so they must outlive
  // the Recorder.
  json::object settings;                        // config.cfg as written
  std::map<std::string, Fill> fills;            // by client order id
  // Ascending by trace index, since collect_fills walks the trace once from its start.
  // check_pair_list stops at the first order past the crash point and depends on this.
  std::vector<std::pair<size_t, std::string>> orders;  // trace index of each order request, its client id
  // SIZE_MAX stands for "no such mark": no crash point is greater than it, so the matching check
  // stays off.
  size_t settings_saved = SIZE_MAX;             // trace index of the marks
  size_t table_saved = SIZE_MAX;
  int updates = 0;
  int rollbacks = 0;
};

// Drives one launcher through the whole recording and leaves the result in a Recording owned by
// the caller. The HTTP calls go through the console as a browser's would, and mark() notes in the
// trace when a save was answered, which is how the checks later know what had been promised by a
// crash point.
class Recorder {
 public:
  Recorder(const Options& options, SandboxProcess& sandbox, Recording& out)
      : options_(options), sandbox_(sandbox), out_(out) {}

  // The steps build on each other: the starting tree is read before the launcher can write, the
  // login comes before the calls that need its cookie, the trace is loaded after the launcher has
  // ended, and the fills are collected from the loaded trace. On false, `error` says which step
  // failed.
  bool run(std::string& error) {
    if (!work_.error().empty()) return fail(error, work_.error());
    // With symbolic links resolved here, the root given to the programs' environment and the one
    // given to the trace's loader are the same string.
    out_.root = fs::canonical(work_.dir()).string();
    // Beside the root, not in it: a root /tmp/a has its trace in /tmp/a.trace. Inside the root the
    // trace would turn up in the trees that are compared at the end.
    out_.trace_path = fs::path(out_.root).parent_path() / (fs::path(out_.root).filename().string() + ".trace");
    // Also kept outside the root, so the release files do not count as changes the programs made.
    releases_ = out_.root + ".releases";
    fs::create_directories(releases_);
    out_.settings = work_.sandbox_settings(sandbox_);
    // Both releases are signed with key_, so its public half has to be in the configuration before
    // the launcher starts.
    out_.settings["update_public_key"] = key_.public_pem();
    // The installed program is a small script that runs the real daemon, which lets an update
    // replace it with another tiny file while the daemon's behaviour stays the same.
    if (!work_.write_config(out_.settings) || !work_.write_exchange_cfg(kPairs) ||
        !work_.write_file(".progname", "quolva-test\n") ||
        !write_text(out_.root + "/quolva", wrapper("the first version"), fs::perms::owner_all | fs::perms::group_read |
                                                                           fs::perms::group_exec | fs::perms::others_read |
                                                                           fs::perms::others_exec)) {
      return fail(error, "cannot lay out " + out_.root);
    }
    std::map<std::pair<dev_t, ino_t>, int> inodes;
    std::string tree_error;
    // The state at trace index 0, on which the recorded operations are replayed. It goes to load()
    // together with the inode map filled here, so both must describe the files before the first
    // traced write.
    auto start = power_cut::read_tree(out_.root, inodes, tree_error);
    if (!start) return fail(error, tree_error);

    work_.set_program(options_.launcher);
    work_.set_extra_environment(traced_environment(out_.root, out_.trace_path.string()));
    if (!work_.start({"-v"})) return fail(error, "cannot start the launcher: " + work_.error());
    if (!log_in()) return fail(error, "no login to the console\n" + output());
    mark("login");

    // With 20 fills this is 6, so the saves wait for 6 and 12 orders. With 1 or 2 fills the
    // division gives 0, and the lower bound of 1 still makes the market trade before the first
    // save.
    const int third = std::max(1, options_.fills / 3);
    if (!wait_for_fills(third)) return fail(error, "the market did not trade\n" + output());
    if (!save_settings()) return fail(error, "the settings save failed\n" + output());
    if (!wait_for_fills(2 * third)) return fail(error, "the market stopped trading\n" + output());
    if (!save_table()) return fail(error, "the pair-table save failed\n" + output());
    // The new script differs from the installed one in its comment line and starts the same
    // daemon, so its trial can succeed. "1," is how the report of a kept version begins.
    if (!update("9.9.8 270101T0000", wrapper("a new version that proves itself"), "1,")) {
      return fail(error, "the update was not installed\n" + output());
    }
    ++out_.updates;
    // This program ends at once with status 3, so the trial fails and the earlier version has to
    // come back, which the report shows with "0,".
    if (!update("9.9.9 270101T0000", "#!/bin/sh\nexit 3\n", "0,")) {
      return fail(error, "the failing update was not rolled back\n" + output());
    }
    ++out_.rollbacks;
    // The count is cumulative since the sandbox started, so orders from before the updates are
    // included.
    if (!wait_for_fills(options_.fills)) return fail(error, "the market stopped trading\n" + output());
    // With the walk stopped first, the launcher is not ended in the middle of an order. The walk
    // is not turned on again, and the crash states are later checked against this same still
    // market.
    quiet(true);
    const auto stopped = work_.stop();
    if (!stopped) return fail(error, "the launcher did not stop");

    // `start` and `inodes` are moved into the trace and must not be used after this call.
    if (!out_.trace.load(out_.trace_path.string(), 0, out_.root, std::move(*start), std::move(inodes), tree_error)) {
      return fail(error, "the trace does not read: " + tree_error);
    }
    // Every change the programs made must be in the trace, or the states built from
    // it are not the ones a power cut leaves.
    std::map<std::pair<dev_t, ino_t>, int> unused;
    auto now = power_cut::read_tree(out_.root, unused, tree_error);
    if (!now) return fail(error, tree_error);
    // Compares the tree that the full replay yields with the one on disk.
    const auto differences = power_cut::compare_trees(out_.trace.end(), *now);
    if (!differences.empty()) {
      std::string text = "the trace misses changes made to the files:";
      for (const std::string& d : differences) text += "\n  " + d;
      return fail(error, text);
    }
    return collect_fills(error);
  }

  // The trace file goes away here, so what the checks need must already be loaded in the
  // Recording; its trace_path names a removed file from then on. Errors are ignored because the
  // result does not depend on this tidying.
  ~Recorder() {
    std::error_code ec;
    fs::remove_all(releases_, ec);
    fs::remove(out_.trace_path, ec);
  }

 private:
  // Returns false so that a step can set the error and leave in one statement.
  static bool fail(std::string& error, const std::string& text) {
    error = text;
    return false;
  }

  // exec replaces the shell with the daemon and keeps the process id, so the launcher's signals
  // and waits reach the daemon itself, and the pid in the trace is a direct child of the launcher.
  // The comment's job is to make two versions differ in their bytes.
  std::string wrapper(const std::string& comment) const {
    return "#!/bin/sh\n# " + comment + "\nexec " + std::string(QUOLVA_BIN) + " \"$@\"\n";
  }

  // The last 4000 bytes of stderr at most, where the cause of a failed step is likeliest to be.
  std::string output() const {
    const std::string err = work_.output(DaemonProcess::kStderr);
    return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
  }

  // Adds a record in the trace's own format, a header with the payload's length and then the
  // payload: "login" becomes "M 4321 5" and, on the next line, "login". It is appended after the
  // records already there, so it must be called once the programs have answered: the operations
  // recorded before the answer then lie before the mark.
  void mark(const std::string& label) {
    std::ofstream out(out_.trace_path, std::ios::app | std::ios::binary);
    out << "M " << ::getpid() << " " << label.size() << "\n" << label;
  }

  // Success is the redirect with status 303 together with a cookie. The attributes after the first
  // ';' are cut off, since a request sends back just the name and value.
  bool log_in() {
    HttpResult login = work_.request("POST", "/", std::string("psin=") + testing_support::kWebPassword,
                                     {{"Content-Type", "application/x-www-form-urlencoded"}}, false, 30s);
    const std::string cookie = login.headers.count("set-cookie") ? login.headers.at("set-cookie") : "";
    cookie_ = cookie.substr(0, cookie.find(';'));
    return login.status == 303 && !cookie_.empty();
  }

  // Reads go out as POST too, with an empty body. The cookie from log_in is sent each time, also
  // after the updates have restarted the daemon.
  HttpResult call(const std::string& target, const std::string& body = "") const {
    return work_.request("POST", target, body, {{"Cookie", cookie_}}, false, 20s);
  }

  // Counts requests to place an order, leaving out other methods in the sandbox's list. Whether an
  // order was filled is not looked at here.
  int orders_sent() const {
    int n = 0;
    for (const auto& o : sandbox_.orders()) n += o.at("method").as_string() == "POST" ? 1 : 0;
    return n;
  }

  bool wait_for_fills(int count) {
    return wait_until([&] { return orders_sent() >= count; }, 120s);
  }

  // Stops (or restarts) the market's walk, so that no order is under way while the
  // page's lists are read and saved.
  void quiet(bool on) {
    for (const auto& [symbol, side] : kStartSide) {
      // The walk flag is the reverse of `on`: quiet(true) sends "on":false.
      sandbox_.post_json("/sandbox/walk", R"({"symbol":")" + symbol + R"(","on":)" + (on ? "false" : "true") + "}");
    }
    if (!on) return;
    // No count can equal -1, so at least two polls are needed. Counts of 7, 8 and 8, each 400 ms
    // apart, end the wait at the third.
    int last = -1;
    wait_until([&] {
      std::this_thread::sleep_for(400ms);
      const int now = orders_sent();
      const bool still = now == last;
      last = now;
      return still;
    }, 20s);
  }

  // Writes a JSON number as the text that goes into a query or a table cell. A string would come
  // out with its quotes, which is why save_table copies strings as they are.
  static std::string number(const json::value& v) {
    return json::serialize(v);
  }

  // The pair table as the console shows it. Both saves start from these rows and send them back,
  // so a save changes the noise and leaves the trading state as it was read. An answer that is no
  // JSON object with "config" gives nullopt.
  std::optional<json::array> stored_rows() const {
    HttpResult r = call("/values?c=getconf&p=0");
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("config")) return std::nullopt;
    return v.at("config").as_array();
  }

  // The market is quiet from the read to the last answer: a fill in between would change values
  // such as the side's progress, and the save would then write older ones over them. The mark is
  // set after both calls were answered and before trading resumes, so from the mark on the new
  // noise must survive a cut.
  bool save_settings() {
    quiet(true);
    const auto rows = stored_rows();
    if (!rows || rows->empty()) return false;
    const json::object& row = rows->at(0).as_object();
    std::string edit = "/values?c=setconf&p=0&cur0=" + std::string(row.at("cur0").as_string()) +
                       "&cur1=" + std::string(row.at("cur1").as_string()) + "&progress=" +
                       std::string(row.at("progress").as_string());
    // setconf takes the row's values as a whole here, so the ones that are not meant to change are
    // repeated from the row just read.
    for (const char* key : {"buyvalue", "sellvalue", "profit", "amountbuy", "amountsell"}) {
      edit += std::string("&") + key + "=" + number(row.at(key));
    }
    edit += "&noise=0.021";
    if (call(edit).status != 200 || call("/values?c=setrestart&p=0").status != 200) return false;
    mark("settings-saved");
    quiet(false);
    return true;
  }

  // Sends the whole table in one request, again with the market quiet. The first row goes back
  // with the noise that save_settings gave it, because the checks still expect kSavedNoise there
  // after this save.
  bool save_table() {
    quiet(true);
    auto rows = stored_rows();
    if (!rows || rows->size() < 2) return false;
    json::array page;
    for (size_t i = 0; i < rows->size(); ++i) {
      json::object row;
      for (const auto& [key, value] : rows->at(i).as_object()) {
        // "disabled" is left out of the table sent back; the other cells are sent as strings,
        // numbers being turned into text.
        if (key == "disabled") continue;
        row[key] = value.is_string() ? value : json::value(number(value));
      }
      if (i == 1) row["noise"] = "0.022";
      page.push_back(std::move(row));
    }
    HttpResult saved = call("/values?c=setconfigexchange", json::serialize(page));
    // The body is compared as a whole, so an answer with a message or another "ret" counts as a
    // failed save.
    if (saved.body != R"({"info":"","ret":0})") return false;
    mark("table-saved");
    quiet(false);
    return true;
  }

  // Offers `version` with `program`, downloads it, asks for the update and waits for
  // the report of the next start, which must begin with `outcome`.
  bool update(const std::string& version, const std::string& program, const std::string& outcome) {
    using namespace test_archives;
    // The archive holds one executable file named like the installed program; the manifest and its
    // signature are made from these exact bytes.
    const std::string archive = make({file("quolva", program, 0755)});
    const std::string manifest =
        test_releases::manifest_for(archive, version, quolva::update::build_architecture());
    // The counter gives each release files of its own, so the second one does not overwrite what
    // the sandbox was told about the first.
    const std::string base = releases_ + "/" + std::to_string(++releases_made_);
    if (!write_text(base + ".tar.bz2", archive) || !write_text(base + ".manifest", manifest) ||
        !write_text(base + ".manifest.sig", key_.sign(manifest))) {
      return false;
    }
    // Pairs the names under which the release is offered with the paths of the files just written,
    // so the sandbox can serve them.
    json::object body{{"offer", {{"version", version}, {"info", "a release"}}},
                      {"files",
                       {{"quolva-test.tar.bz2", base + ".tar.bz2"},
                        {"quolva-test.tar.bz2.manifest", base + ".manifest"},
                        {"quolva-test.tar.bz2.manifest.sig", base + ".manifest.sig"}}}};
    // The calls follow the console's own order: look for a release, start the download (status 1),
    // wait until it is complete (status 2), then ask for the installation (status 3). Each answer
    // is checked before the next call depends on it.
    if (sandbox_.post_json("/sandbox/update", json::serialize(body)).status != 200) return false;
    if (call("/update?c=btn_check").status != 200) return false;
    if (call("/update?c=btn_dl").body != R"({"status":1})") return false;
    if (!wait_until([&] { return call("/update?c=status").body == R"({"status":2})"; }, 30s)) return false;
    if (call("/update?c=btn_update").body != R"({"status":3})") return false;
    std::string last;
    const bool reported = wait_until([&] {
      // The daemon is being replaced while this polls, so a failed request means "not yet" and is
      // tried again. The short timeout of 1 s keeps one unanswered request from using up the 60 s.
      HttpResult r = work_.request("POST", "/update?c=status", "", {{"Cookie", cookie_}}, false, 1s);
      last = r.status == 200 ? r.body : "";
      return last.starts_with(R"({"status":4)");
    }, 60s);
    // Status 4 comes with either outcome, so the start of "statusinfo" has to tell a kept version
    // from one that was rolled back.
    if (!reported || last.find(R"("statusinfo":")" + outcome) == std::string::npos) return false;
    // These labels are not looked up by collect_fills; they show up in describe_point when a state
    // next to them fails.
    mark(outcome == "1," ? "updated" : "rolled-back");
    return true;
  }

  // Joins the trace with the sandbox's record: the trace says when an order was sent, the sandbox
  // what became of it. Orders without a fill stay in `orders` but get no entry in `fills`, so no
  // ledger row is demanded for them.
  bool collect_fills(std::string& error) {
    auto client = quolva::exchange::make_client(testing_support::client_config(sandbox_));
    const auto& ops = out_.trace.ops();
    for (size_t i = 0; i < ops.size(); ++i) {
      // A mark's index in the trace is what crash points are later compared with.
      if (ops[i].kind == power_cut::OpKind::kMark) {
        if (ops[i].data == "settings-saved") out_.settings_saved = i;
        if (ops[i].data == "table-saved") out_.table_saved = i;
      }
      if (ops[i].kind != power_cut::OpKind::kOrder) continue;
      const std::string id = query_param(ops[i].data, "newClientOrderId");
      const std::string symbol = query_param(ops[i].data, "symbol");
      if (id.empty() || symbol.empty()) return fail(error, "an order request without its id: " + ops[i].data.substr(0, 300));
      out_.orders.emplace_back(i, id);
      auto queried = client->query_order(symbol, id);
      if (!queried.ok()) {
        // The request was traced as it was sent, but the sandbox has no such order; that is a
        // normal outcome, unlike the other errors, which end the recording.
        if (queried.error().code == quolva::exchange::kUnknownOrder) continue;
        return fail(error, "the sandbox cannot tell about " + id + ": " + queried.error().text);
      }
      const double executed = std::atof(queried.value().executed_qty.c_str());
      if (executed <= 0) continue;
      // Quote amount divided by quantity: 50 paid for 0.25 gives a price of 200. The check above
      // has ruled out a division by zero, and an order filled in part counts with the part that
      // was executed.
      out_.fills[id] = Fill{symbol, queried.value().side, queried.value().order_id,
                            std::atof(queried.value().cummulative_quote_qty.c_str()) / executed};
    }
    if (static_cast<int>(out_.fills.size()) < options_.fills) {
      return fail(error, "only " + std::to_string(out_.fills.size()) + " fills in the trace");
    }
    return true;
  }

 public:
  // Shared by the recording and by each checked state, so both run under the same conditions.
  // LD_PRELOAD is inherited by child processes, which brings the daemon into the trace as well.
  // The back-off is cut to 1 or 2 seconds to keep restarts quick, and the packaged program points
  // to a path that does not exist, so none installed on the machine is picked up.
  static std::vector<std::string> traced_environment(const std::string& root, const std::string& trace) {
    return {"LD_PRELOAD=" QUOLVA_FILE_TRACE_LIBRARY,
            "QUOLVA_FILE_TRACE=" + trace,
            "QUOLVA_FILE_TRACE_ROOT=" + root,
            "QUOLVA_UPDATE_WAIT_S=" + std::to_string(kUpdateWait_s),
            "QUOLVA_BACKOFF_START_S=1",
            "QUOLVA_BACKOFF_MAX_S=2",
            "QUOLVA_PACKAGED_PROGRAM=/nonexistent/quolva"};
  }

 private:
  const Options& options_;
  SandboxProcess& sandbox_;
  Recording& out_;
  DaemonProcess work_;
  test_releases::ReleaseKey key_;
  std::string cookie_;
  std::string releases_;
  int releases_made_ = 0;
};

// The state's files after the launcher ran from them, against what must hold.
class StateCheck {
 public:
  StateCheck(const Recording& recording, const fs::path& dir, size_t point)
      : recording_(recording), dir_(dir), point_(point) {}

  // The files are checked even when no daemon reached market data, because what they hold helps to
  // explain why.
  std::vector<std::string> run(bool reached_market_data) {
    if (!reached_market_data) fail("the launcher started no version that reached market data");
    check_pair_list();
    check_journal();
    check_markers();
    return failures_;
  }

 private:
  void fail(const std::string& text) { failures_.push_back(text); }

  // Rows from all .csv files, in file-name order. A folder that does not exist gives no rows,
  // which is right for a cut before the first fill; if fills were due, check_pair_list reports
  // them as missing.
  std::vector<quolva::LedgerRow> ledger_rows() {
    std::vector<quolva::LedgerRow> rows;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "ledger", ec)) {
      if (entry.path().extension() == ".csv") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string text = read_text(file);
      size_t start = 0;
      // Takes lines that end in a newline; text after the last newline is not looked at. The
      // header line is skipped wherever it stands, and a trailing carriage return is removed
      // before parsing.
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.starts_with("time,")) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto row = quolva::parse_ledger_line(line)) {
          rows.push_back(*row);
        } else {
          fail("ledger: " + file.filename().string() + " holds a line that is no row: " + line.substr(0, 120));
        }
      }
    }
    return rows;
  }

  // Compares three accounts of the same trades: the sandbox's fills, the ledger's rows and the
  // pair list. Without a readable pair list there is nothing to compare the rest with, so it
  // returns early.
  void check_pair_list() {
    const std::string text = read_text(dir_ / "config/exchange.cfg");
    auto list = quolva::parse_pair_list(text);
    if (!list.ok()) {
      fail("config/exchange.cfg does not read: " + list.error().text);
      return;
    }
    // The fills of each pair the ledger holds, in the exchange's order.
    std::map<std::string, std::vector<const Fill*>> recorded;
    std::set<std::string> ids;
    for (const quolva::LedgerRow& row : ledger_rows()) {
      // insert() reports whether the id was new, so a fill written before the cut and again during
      // recovery is caught here.
      if (!ids.insert(row.client_order_id).second) fail("ledger: two rows for " + row.client_order_id);
      const auto fill = recording_.fills.find(row.client_order_id);
      if (fill == recording_.fills.end()) {
        fail("ledger: a row for " + row.client_order_id + ", which the sandbox never filled");
        continue;
      }
      // Points into recording_.fills, as the vectors in `all` below do, so that comparing two
      // pointers tells whether they mean the same fill.
      recorded[fill->second.symbol].push_back(&fill->second);
    }
    for (const auto& [index, id] : recording_.orders) {
      // Orders from here on were sent after the cut, and the list is ascending, so none of the
      // rest can be due.
      if (index >= point_) break;
      if (recording_.fills.contains(id) && !ids.contains(id)) {
        fail("ledger: the fill of " + id + " (sent before the power cut) is missing");
      }
    }
    std::map<std::string, std::vector<const Fill*>> all;
    for (const auto& [id, fill] : recording_.fills) all[fill.symbol].push_back(&fill);
    auto by_order = [](const Fill* a, const Fill* b) { return a->order_id < b->order_id; };
    for (auto& [symbol, fills] : all) std::sort(fills.begin(), fills.end(), by_order);
    for (auto& [symbol, fills] : recorded) {
      std::sort(fills.begin(), fills.end(), by_order);
      const auto& every = all[symbol];
      // The ledger's fills must be a prefix of the pair's fills. With A, B and C in exchange
      // order, rows for A and B pass, while rows for A and C differ at the second place.
      if (!std::equal(fills.begin(), fills.end(), every.begin())) {
        fail("ledger: " + symbol + "'s rows skip one of its earlier fills");
      }
    }
    for (size_t i = 0; i < list.value().size(); ++i) {
      const quolva::PairConfig& row = list.value()[i];
      const std::string symbol = row.symbol();
      const auto start = kStartSide.find(symbol);
      if (start == kStartSide.end()) {
        fail("config/exchange.cfg: a pair nobody listed: " + symbol);
        continue;
      }
      // A pair without ledger rows gets an empty list here and is expected to be on its starting
      // side still, with no last price to compare.
      const auto& fills = recorded[symbol];
      std::string side = start->second;
      if (!fills.empty()) {
        const Fill& last = *fills.back();
        // A pair alternates: after a sale it waits to buy, after a purchase to sell. The price is
        // taken from the field that belongs to the side just filled.
        side = last.side == "SELL" ? "buy" : "sell";
        const float price = last.side == "SELL" ? row.last_sell_price : row.last_buy_price;
        if (std::fabs(price - last.price) > last.price * kPriceTolerance) {
          fail(symbol + ": the last " + last.side + " filled at " + std::to_string(last.price) + ", the pair list says " +
               std::to_string(price));
        }
      }
      if (row.side != side) fail(symbol + ": on the " + row.side + " side, its last fill puts it on the " + side + " side");
      // The comparison is strict because a point equal to the mark's index lies before the mark;
      // the first point at which the save is demanded is the index plus one. The row's position
      // picks the pair, so the list must keep its order.
      if (i == 0 && point_ > recording_.settings_saved && row.noise_pct != kSavedNoise) {
        fail(symbol + ": the settings saved before the power cut are lost (noise " + std::to_string(row.noise_pct) + ")");
      }
      if (i == 1 && point_ > recording_.table_saved && row.noise_pct != kTableNoise) {
        fail(symbol + ": the pair table saved before the power cut is lost (noise " + std::to_string(row.noise_pct) + ")");
      }
    }
    // The loop above reports pairs that should not be there; this count reports a list that has
    // lost some.
    if (list.value().size() != kStartSide.size()) {
      fail("config/exchange.cfg lists " + std::to_string(list.value().size()) + " pairs, the operator's list " +
           std::to_string(kStartSide.size()));
    }
  }

  // The journal is loaded from the file by a reader of its own, so this sees what the daemon left
  // on disk. An order still pending means that its fate was not settled at the start, and each one
  // is reported by its id.
  void check_journal() {
    quolva::OrderJournal journal((dir_ / "config/orders.journal").string());
    if (auto loaded = journal.load(); !loaded.ok()) {
      fail("the journal does not read: " + loaded.error().text);
      return;
    }
    for (const quolva::JournalRecord& r : journal.pending()) {
      fail("the journal did not settle: order " + r.client_order_id + " is still pending");
    }
  }

  // These files need not exist at every crash point, so a missing one passes. One that exists must
  // be whole: an empty or half-written file does not match its pattern.
  void check_markers() {
    std::error_code ec;
    if (fs::exists(dir_ / "config/sessions", ec)) {
      boost::system::error_code json_error;
      const json::value sessions = json::parse(read_text(dir_ / "config/sessions"), json_error);
      if (json_error || !sessions.is_object() || !sessions.as_object().contains("sessions")) {
        fail("config/sessions does not read");
      }
    }
    // "1,done" matches with or without a line end; an empty file, a lone "1" or a second comma
    // does not.
    static const std::regex kUpdateInfo("[01],[^,\n]*\n?");
    if (fs::exists(dir_ / ".updateinfo", ec) && !std::regex_match(read_text(dir_ / ".updateinfo"), kUpdateInfo)) {
      fail(".updateinfo does not read: \"" + read_text(dir_ / ".updateinfo") + "\"");
    }
    // Matches "update" and its newline, with or without a second line "resumed"; a file cut down
    // to "upd" fails.
    static const std::regex kTrial("(update|package)\n(resumed\n)?");
    if (fs::exists(dir_ / ".update-trial", ec) && !std::regex_match(read_text(dir_ / ".update-trial"), kTrial)) {
      fail(".update-trial does not read: \"" + read_text(dir_ / ".update-trial") + "\"");
    }
    // The mere presence of this file is a failure, whatever it holds.
    if (fs::exists(dir_ / ".rollback-failed", ec)) fail(".rollback-failed: the launcher refuses to start");
  }

  const Recording& recording_;
  const fs::path dir_;
  const size_t point_;
  std::vector<std::string> failures_;
};

// The process that made or emptied `name` below the root, from a trace's records;
// 0 when none did.
pid_t writer_of(const std::string& trace, const std::string& name) {
  size_t at = 0;
  while (at < trace.size()) {
    const size_t line_end = trace.find('\n', at);
    if (line_end == std::string::npos) break;
    std::istringstream header(trace.substr(at, line_end - at));
    std::vector<std::string> f;
    for (std::string w; header >> w;) f.push_back(w);
    if (f.size() < 3) break;
    const size_t size = std::stoull(f.back());
    const std::string payload = trace.substr(line_end + 1, size);
    if (f[0] == "O" && payload.size() > name.size() && payload.ends_with("/" + name)) return std::stoi(f[1]);
    at = line_end + 1 + size;
  }
  return 0;
}

// Gives 0 when the process is gone, since its stat file then reads as empty. "812 (a b) S 700"
// gives 700.
pid_t parent_of(pid_t pid) {
  // "PID (NAME) STATE PPID ...": the name may hold blanks, the last ")" ends it.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Starts the launcher in `dir` under the recording and waits until a daemon it
// started writes .prgrunok (its first market-data event), then ends both. The
// daemon is killed rather than stopped: what it settled at its start is synced by
// then, and a clean stop would only add its shutdown to each state's time.
bool run_launcher(const Options& options, const fs::path& dir, std::string& log) {
  // The trace and the output lie beside the folder, so they do not mix with the state's own files.
  const fs::path trace = dir.string() + ".trace";
  testing_support::SpawnOptions spawn_options;
  spawn_options.work_dir = dir.string();
  spawn_options.stdout_to = testing_support::Output::kFile;
  spawn_options.stderr_to = testing_support::Output::kFile;
  spawn_options.output_file = dir.string() + ".out";
  spawn_options.extra_environment = Recorder::traced_environment(dir.string(), trace.string());
  testing_support::Child child;
  std::string error;
  if (!testing_support::spawn({options.launcher, "-v"}, spawn_options, child, error)) {
    log = error;
    return false;
  }
  // A rejected version on trial has its window, then the previous one starts.
  pid_t daemon = 0;
  // 50 seconds in all: the 30 of a trial's window and 20 more for the version that starts after
  // it.
  const bool reached = wait_until([&] { return (daemon = writer_of(read_text(trace), ".prgrunok")) > 0; },
                                  std::chrono::seconds(kUpdateWait_s + 20));
  // The parent is checked first because the daemon may have ended since it wrote the file; a
  // process id that now belongs to something else is left alone.
  if (daemon > 0 && parent_of(daemon) == child.pid) ::kill(daemon, SIGKILL);
  testing_support::stop_child(child.pid, 15s);
  // Read after the launcher has ended, so its last lines are in, and before the file is removed.
  log = read_text(spawn_options.output_file);
  std::error_code ec;
  fs::remove(trace, ec);
  fs::remove(spawn_options.output_file, ec);
  return reached;
}

// A point p means that operations 0 to p-1 were issued, so it is the operation at p-1 that
// describes it.
std::string describe_point(const power_cut::Trace& trace, size_t point) {
  if (point == 0) return "before the first operation";
  const power_cut::Op& op = trace.ops()[point - 1];
  // Indexed by the number of the OpKind, so the order and count of these names must follow that
  // enum.
  static const char* const kNames[] = {"create", "truncate", "write", "sync", "sync all", "rename", "link",
                                        "symlink", "unlink", "mkdir", "mode", "order", "mark"};
  std::string text = "after op " + std::to_string(point - 1) + " (" + kNames[static_cast<int>(op.kind)];
  if (!op.path.empty()) text += " " + op.path;
  if (!op.path2.empty()) text += " -> " + op.path2;
  // These kinds are identified by their node. The name is looked up in the tree at the end of the
  // trace, so a file that was removed or replaced by then is shown without one.
  if (op.kind == power_cut::OpKind::kWrite || op.kind == power_cut::OpKind::kTruncate || op.kind == power_cut::OpKind::kSync) {
    for (const auto& [name, id] : trace.end().names) {
      if (id == op.node) {
        text += " " + name;
        break;
      }
    }
  }
  if (op.kind == power_cut::OpKind::kMark) text += " " + op.data;
  return text + ", pid " + std::to_string(op.pid) + ")";
}

// The crash states to explore: the points before and after each operation on a
// file other than a log, each with its variants, identical trees once.
std::vector<power_cut::CrashState> choose_states(const power_cut::Trace& trace, const Options& options) {
  const auto& ops = trace.ops();
  // Operations on a file's data carry a node and not a path, so the log files' nodes are gathered
  // first, by the names they have at the end of the trace.
  std::set<int> log_nodes;
  for (const auto& [name, id] : trace.end().names) {
    if (name.starts_with("logs/")) log_nodes.insert(id);
  }
  std::set<size_t> points;
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool log_op = ops[i].data_op() ? log_nodes.contains(ops[i].node) : ops[i].path.starts_with("logs/");
    // Order requests change no file, so they add no points of their own.
    if (log_op || ops[i].kind == power_cut::OpKind::kOrder) continue;
    // The set merges neighbours: operations 4 and 5 give the points 4, 5 and 6.
    points.insert(i);
    points.insert(i + 1);
  }
  // One generator, seeded from the options, serves the variants, the shuffle and the extra draws,
  // so the order of these calls decides which states a seed leads to.
  std::mt19937_64 random(options.seed);
  std::vector<power_cut::CrashState> candidates;
  for (const size_t point : points) {
    for (auto& s : trace.states_at(point, random)) candidates.push_back(std::move(s));
  }
  // Without the shuffle, a limit below the number of candidates would leave the later part of the
  // trace unexplored.
  std::shuffle(candidates.begin(), candidates.end(), random);
  const std::vector<std::string> ignored(std::begin(kIgnoredInDigest), std::end(kIgnoredInDigest));
  std::set<uint64_t> seen;
  std::vector<power_cut::CrashState> chosen;
  auto take = [&](power_cut::CrashState s) {
    // The tree is built to be digested and then discarded; the state itself is kept, and the
    // worker builds the tree again when its turn comes. The digest is taken before `s` is moved
    // away.
    if (seen.insert(power_cut::digest(trace.build(s), ignored)).second) chosen.push_back(std::move(s));
  };
  for (auto& s : candidates) {
    if (static_cast<int>(chosen.size()) >= options.states) break;
    take(std::move(s));
  }
  // More prefixes at random points while new states turn up.
  const std::vector<size_t> all_points(points.begin(), points.end());
  // The limit on tries ends the loop when a short trace has no new trees left: for 2000 states it
  // gives up after 40000 draws. An empty list of points must stop it too, as the draw takes a
  // remainder by its size.
  for (int tries = 0; static_cast<int>(chosen.size()) < options.states && tries < 20 * options.states && !all_points.empty();
       ++tries) {
    auto states = trace.states_at(all_points[random() % all_points.size()], random);
    take(std::move(states.back()));
  }
  // Puts the states back into trace order, so a state's number in the reports rises with its crash
  // point.
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.point < b.point; });
  return chosen;
}

// Returns 2, the status for a run that could not be made, so that main can return the call
// directly.
int usage() {
  std::fprintf(stderr,
               "usage: power_cut [--states N] [--workers N] [--fills N] [--seed N] [--launcher PATH]\n"
               "                 [--keep-failed DIR]\n");
  return 2;
}

}  // namespace

// Records first, then checks with several workers while one more thread keeps the market data
// coming. The sandbox lives through both parts, because the daemons started from the states ask it
// about the recorded orders.
int main(int argc, char** argv) {
  Options options;
  if (const char* launcher = std::getenv("QUOLVA_LAUNCHER")) options.launcher = launcher;
  if (options.launcher.empty()) options.launcher = QUOLVA_DEFAULT_LAUNCHER;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each flag takes a value, so an argument with nothing after it is a mistake in the call.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--states") options.states = std::atoi(value.c_str());
    else if (arg == "--workers") options.workers = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--fills") options.fills = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--seed") options.seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (arg == "--launcher") options.launcher = value;
    else if (arg == "--keep-failed") options.keep_failed = value;
    else return usage();
  }
  // Text that is no number becomes 0 in atoi and ends up here as well.
  if (options.states <= 0) return usage();
  ::signal(SIGPIPE, SIG_IGN);

  // Declared before the sandbox, so that the scenario file is destroyed after the process that was
  // given its path.
  testing_support::ScenarioFile scenario(kMarket);
  SandboxProcess sandbox(scenario.path(), options.seed);
  if (!sandbox.started() || !sandbox.allow_fast_pace()) {
    say("power cut: the sandbox did not start: " + sandbox.error());
    return 2;
  }
  say("power cut: recording the launcher " + options.launcher + " and the daemon " + QUOLVA_BIN + " (" +
      std::to_string(options.fills) + " fills, a settings save, a pair-table save, an update kept and one rolled back)");
  const auto recording_started = std::chrono::steady_clock::now();
  Recording recording;
  std::string error;
  {
    // The inner block ends the recorder, with its launcher and trace file, before any state is
    // checked; what is needed later is in `recording`.
    Recorder recorder(options, sandbox, recording);
    if (!recorder.run(error)) {
      say("power cut: the recording failed: " + error);
      return 2;
    }
    size_t file_ops = 0;
    // Counts the operations that change files and the syncs; orders and marks are left out and the
    // orders are reported separately.
    for (const auto& op : recording.trace.ops()) file_ops += op.state() || op.kind == power_cut::OpKind::kSync ? 1 : 0;
    say("power cut: trace of " + std::to_string(file_ops) + " file operations, " + std::to_string(recording.orders.size()) +
        " orders, " + std::to_string(recording.fills.size()) + " fills, " + std::to_string(recording.updates) +
        " update kept, " + std::to_string(recording.rollbacks) + " rolled back, in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - recording_started).count()) +
        " s");
  }
  // Nothing trades while the states are checked: a daemon started from one of them
  // settles its journal against the exchange's record and must not add to it. The
  // books stand still, sent again and again so that each new daemon sees market data.
  std::vector<std::string> books;
  for (const auto& [symbol, side] : kStartSide) {
    // Takes the book as the recording left it. It is sent back unchanged, so prices do not move
    // while the states are checked.
    const HttpResult depth = sandbox.get("/api/v3/depth?symbol=" + symbol + "&limit=5");
    boost::system::error_code ec;
    json::value book = json::parse(depth.body, ec);
    if (ec || !book.is_object()) {
      say("power cut: no book of " + symbol + " from the sandbox: " + depth.body);
      return 2;
    }
    books.push_back(json::serialize(json::object{{"symbol", symbol}, {"bids", book.at("bids")}, {"asks", book.at("asks")}}));
  }
  std::atomic<bool> checking{true};
  // From here to the join below main has no return: destroying a thread that was not joined would
  // end the program.
  std::thread still_market([&] {
    while (checking.load()) {
      for (const std::string& book : books) sandbox.post_json("/sandbox/depth", book);
      std::this_thread::sleep_for(50ms);
    }
  });

  const std::vector<power_cut::CrashState> states = choose_states(recording.trace, options);
  say("power cut: checking " + std::to_string(states.size()) + " crash states with " + std::to_string(options.workers) +
      " workers");
  // fetch_add hands each index to one worker, so the states are shared out without a lock and a
  // slow one does not hold up the others.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::atomic<size_t> done{0};
  auto worker = [&] {
    for (size_t n; (n = next.fetch_add(1)) < states.size();) {
      const power_cut::CrashState& state = states[n];
      std::string dir = (fs::temp_directory_path() / "quolva-crash-XXXXXX").string();
      // mkdtemp replaces the X's in the string itself, which is why `dir` is not const and is
      // passed by data().
      if (::mkdtemp(dir.data()) == nullptr) {
        failed.fetch_add(1);
        say("state " + std::to_string(n) + ": cannot make a folder");
        continue;
      }
      dir = fs::canonical(dir).string();
      std::string write_error;
      json::object settings = recording.settings;
      // The workers run launchers at the same time, so each state needs a port of its own for its
      // console.
      settings["http_port"] = DaemonProcess::free_port();
      // The tree is written first and the configuration over it, so the new port is the one that
      // stays. If either step fails, the launcher is not started and the reason becomes the
      // state's failure.
      const bool laid = power_cut::write_tree(recording.trace.build(state), dir, write_error) &&
                        write_text(dir + "/config/config.cfg", json::serialize(settings));
      std::string log;
      const bool reached = laid && run_launcher(options, dir, log);
      std::vector<std::string> failures =
          laid ? StateCheck(recording, dir, state.point).run(reached) : std::vector<std::string>{write_error};
      if (!failures.empty()) {
        failed.fetch_add(1);
        std::string text = "FAILED state " + std::to_string(n) + ", crash point " + describe_point(recording.trace, state.point) +
                           ", " + state.variant + ":";
        for (const std::string& f : failures) text += "\n  " + f;
        // The last 1500 bytes of the output are enough to show why no daemon got as far as market
        // data; for other failures the file checks speak for themselves.
        if (!reached) text += "\n  launcher output: " + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        // The kept copy is built anew from the trace, so it shows the files as the cut left them
        // and not as the launcher changed them. It can serve to start the launcher again by hand.
        if (!options.keep_failed.empty()) {
          const fs::path kept = fs::path(options.keep_failed) / ("state-" + std::to_string(n));
          std::error_code ec;
          fs::create_directories(kept.parent_path(), ec);
          (void)power_cut::write_tree(recording.trace.build(state), (fs::create_directories(kept, ec), kept.string()),
                                      write_error);
          text += "\n  kept in " + kept.string();
        }
        say(text);
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
      const size_t finished = done.fetch_add(1) + 1;
      if (finished % 100 == 0) say("power cut: " + std::to_string(finished) + " states checked");
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < options.workers; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  // Cleared after the workers have ended, because a daemon still starting needs the books to keep
  // coming.
  checking.store(false);
  still_market.join();
  // Too few distinct states make the run fail with status 1 even if all of them held, so that a
  // thin trace does not pass for full coverage.
  const bool enough = static_cast<int>(states.size()) >= options.states;
  if (!enough) {
    say("power cut: the trace gave only " + std::to_string(states.size()) + " distinct crash states of the " +
        std::to_string(options.states) + " asked for");
  }
  say("power cut: " + std::to_string(states.size()) + " crash states explored, " + std::to_string(failed.load()) +
      " failed");
  return enough && failed.load() == 0 ? 0 : 1;
}
