// TradingWorld: a sandbox exchange and a daemon trading on it, with the daemon's
// working files kept across restarts: restart() starts a new daemon process over a
// copy of the last one's config/exchange.cfg and config/orders.journal, as the same
// disk after a crash. For the tests of orders that outlive their process.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client_support.h"
#include "daemon_process.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/pair_list.h"
#include "sandbox_process.h"

namespace testing_support {

class TradingWorld {
 public:
  explicit TradingWorld(const std::string& scenario_text, int64_t seed = -1)
      : scenario_(scenario_text), sandbox_(scenario_.path(), seed) {}

  // The first daemon, over `pair_list` (the text of config/exchange.cfg), with
  // `environment` ("NAME=value") added to its own.
  ::testing::AssertionResult start(const std::string& pair_list, const std::vector<std::string>& args = {"-v"},
                                   std::vector<std::string> environment = {}) {
    if (!sandbox_.started()) return ::testing::AssertionFailure() << "sandbox: " << sandbox_.error();
    if (!sandbox_.allow_fast_pace()) return ::testing::AssertionFailure() << "sandbox: the weight limit was not set";
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->set_extra_environment(std::move(environment));
    if (!daemon_->write_exchange_cfg(pair_list)) return ::testing::AssertionFailure() << daemon_->error();
    return launch(args);
  }

  // Ends the running daemon by SIGKILL, leaving its files as they are.
  void kill_now() {
    if (daemon_ && daemon_->pid() > 0) {
      // A process that ended by itself is reaped already: its number may be another's.
      if (daemon_->running()) ::kill(daemon_->pid(), SIGKILL);
      (void)daemon_->wait_exit();
    }
  }

  // A new daemon over the files of the last one (which must have ended), with
  // `environment` ("NAME=value") added to its own.
  ::testing::AssertionResult restart(const std::vector<std::string>& args = {"-v"},
                                     std::vector<std::string> environment = {}) {
    const std::string pair_list = daemon_->read_file("config/exchange.cfg").value_or("");
    const auto journal = daemon_->read_file("config/orders.journal");
    std::vector<std::pair<std::string, std::string>> ledger_files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(daemon_->dir() + "/ledger", ec)) {
      const std::string name = "ledger/" + entry.path().filename().string();
      ledger_files.emplace_back(name, daemon_->read_file(name).value_or(""));
    }
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->set_extra_environment(std::move(environment));
    if (!daemon_->write_exchange_cfg(pair_list)) return ::testing::AssertionFailure() << daemon_->error();
    if (journal && !daemon_->write_file("config/orders.journal", *journal)) {
      return ::testing::AssertionFailure() << daemon_->error();
    }
    if (!ledger_files.empty()) std::filesystem::create_directories(daemon_->dir() + "/ledger", ec);
    for (const auto& [name, text] : ledger_files) {
      if (!daemon_->write_file(name, text)) return ::testing::AssertionFailure() << daemon_->error();
    }
    return launch(args);
  }

  // Waits until the daemon's stream is subscribed to `streams` (the sandbox's
  // "streams" reply, such as [["btcusdt@depth5"]]).
  bool wait_subscribed(const std::string& streams) {
    return wait_until([&] {
      const auto reply = sandbox_.get("/sandbox/streams");
      return reply.status == 200 && reply.body == R"({"connections":1,"streams":)" + streams + "}";
    });
  }

  // Order requests the sandbox received, in order.
  boost::json::array orders() const { return sandbox_.orders(); }

  // The pair list on disk; an error when it is missing or does not parse.
  quolva::Result<std::vector<quolva::PairConfig>> pair_list() const {
    const auto text = daemon_->read_file("config/exchange.cfg");
    if (!text) return quolva::Error{"config/exchange.cfg cannot be read"};
    return quolva::parse_pair_list(*text);
  }

  // The journal on disk as the next start reads it; `skipped` gets its unreadable lines.
  std::vector<quolva::JournalRecord> journal(int* skipped = nullptr) const {
    quolva::OrderJournal journal(daemon_->dir() + "/config/orders.journal");
    (void)journal.load();
    if (skipped != nullptr) *skipped = journal.skipped_lines();
    return journal.pending();
  }

  // The journal's armed ids on disk, as the next start reads them.
  std::vector<quolva::JournalRecord> armed() const {
    quolva::OrderJournal journal(daemon_->dir() + "/config/orders.journal");
    (void)journal.load();
    return journal.armed();
  }

  // Every whole row of the ledger files on disk, oldest year first; `unreadable`
  // counts the whole lines that are no row (a torn last line is not counted).
  std::vector<quolva::LedgerRow> ledger_rows(int* unreadable = nullptr) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(daemon_->dir() + "/ledger", ec))
      if (entry.path().extension() == ".csv") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<quolva::LedgerRow> rows;
    int bad = 0;
    for (const std::string& name : names) {
      const std::string text = daemon_->read_file("ledger/" + name).value_or("");
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.starts_with("time,")) continue;
        if (auto row = quolva::parse_ledger_line(line)) {
          rows.push_back(*row);
        } else {
          ++bad;
        }
      }
    }
    if (unreadable != nullptr) *unreadable = bad;
    return rows;
  }

  std::string status_log() const { return daemon_->read_file("logs/status.txt").value_or(""); }
  std::string order_log() const { return daemon_->read_file("logs/orders.txt").value_or(""); }
  std::string err() const { return daemon_->output(DaemonProcess::kStderr); }

  DaemonProcess& daemon() { return *daemon_; }
  SandboxProcess& sandbox() { return sandbox_; }

 private:
  ::testing::AssertionResult launch(const std::vector<std::string>& args) {
    if (!daemon_->error().empty()) return ::testing::AssertionFailure() << daemon_->error();
    if (!daemon_->write_config(daemon_->sandbox_settings(sandbox_))) {
      return ::testing::AssertionFailure() << daemon_->error();
    }
    if (!daemon_->start(args)) return ::testing::AssertionFailure() << daemon_->error();
    return ::testing::AssertionSuccess();
  }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  std::unique_ptr<DaemonProcess> daemon_;
};

inline std::string param(const boost::json::value& order, const char* name) {
  const auto* params = order.at("params").if_object();
  if (params == nullptr || !params->contains(name)) return "";
  return std::string(params->at(name).as_string());
}

}  // namespace testing_support
