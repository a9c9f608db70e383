// Daemon: the composition root. It owns every long-lived object of the process (the
// logs, the settings, the exchange client, the trading state, the trader, the
// supervisor, the update status and the web service), runs the start-up sequence
// and hands the main thread to the supervisor.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "app/notices.h"
#include "app/outage_watch.h"
#include "app/daily_parity.h"
#include "app/daily_summary.h"
#include "app/key_check.h"
#include "app/paths.h"
#include "app/service_manager.h"
#include "app/settings.h"
#include "app/supervisor.h"
#include "app/whatif_runner.h"
#include "base/log.h"
#include "base/time_zone.h"
#include "engine/exchange_info_refresh.h"
#include "engine/recorder.h"
#include "engine/recording_client.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/client.h"
#include "exchange/simulated_account.h"
#include "notify/sender.h"
#include "update/service.h"
#include "update/status.h"
#include "web/auth.h"
#include "web/health.h"
#include "web/server.h"
#include "web/service.h"
#include "web/sessions.h"

namespace quolva {

class Daemon {
 public:
  // `working_dir` holds config/, logs/ and the marker files.
  explicit Daemon(const std::string& working_dir);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The start-up sequence, then the supervisor, on the calling (main) thread. Returns
  // the process's exit status: 0 after -ver, -help or a failed start-up check, 1 when
  // a log file cannot be opened, the web service fails or the pair list cannot be
  // read at a new pass. SIGTERM and SIGINT end it cleanly with status 0: no new
  // order starts, one on its way finishes its request and its journal record, the
  // stream is closed.
  int run(int argc, char** argv);

  struct Options;  // what the command line asked for
  struct Checked;  // what the start-up checks read

 private:
  // The start-up steps, in the order run() takes them. Each prints its line on the
  // console; one that returns false has printed why start-up ends.
  bool parse_options(int argc, char** argv, Options& options);
  bool open_logs();
  void print_run_mode(const Options& options);
  // The checks read into `checked` and build nothing that runs; build_trading builds
  // on what they read.
  bool check_pair_list(const Options& options, Checked& checked);
  bool use_paper_files(const std::vector<PairConfig>& rows);
  bool check_settings();
  exchange::ClientConfig client_config(const Options& options) const;
  bool check_exchange(const Options& options, Checked& checked);
  std::optional<exchange::AccountInfo> check_account();
  bool check_key_restrictions();
  bool check_paper_balances(const Options& options, Checked& checked);
  void warn_about_readable_secrets();
  void print_warnings(const std::vector<std::string>& warnings);
  std::optional<exchange::ExchangeInfo> fetch_exchange_info();
  void start_recording(const Options& options, const exchange::ExchangeInfo& info);
  void start_notifications();
  // The "start" message (and the marker that tells the next start this run's end),
  // and the "stop" message, queued before the sender's last flush.
  void announce_start();
  void announce_stop(int exit_status);
  // The notifications start-up and the console cause (daemon_notices.cpp).
  std::string read_update_outcome() const;
  void send_start_notices(const std::string& update_outcome);
  void connect_console_notices(web::ServiceHooks& hooks);
  void check_daily_summary();
  void build_trading(const Options& options, Checked checked);
  bool start_web();
  // The steps of start_web(): each service adds its routes.
  void start_web_service();
  void start_update_service();
  void start_health_service();
  bool listen();
  void end_on_stop_signal(const sigset_t& signals);
  // The supervisor's heartbeat, on the main thread: the service manager's watchdog
  // ping, READY once market data came, the status line when it changed, and the look
  // for stream and REST outages to notify.
  void on_heartbeat();
  exchange::Client& trading_client();
  // What the trader calls: the trading client, through the recording when there is one.
  exchange::Client& trader_client();

  const int64_t started_ms_;  // steady clock
  Paths paths_;  // with -paper, the pair list and the journal are the paper ones
  Log log_;
  Settings settings_;
  std::string run_mode_mark_;  // starts every dashboard line: "*PAPER*", "*TEST*", "*TC*" or empty
  update::UpdateStatus update_status_;
  std::unique_ptr<exchange::Client> client_;
  std::unique_ptr<exchange::SimulatedAccount> paper_account_;  // with -paper: what the trader and web use
  // The recording of what the daemon sees and does (recordings/, or -record DIR), and
  // the trader's client that records the exchange's answers into it; none when
  // record_keep_mb is 0 or the folder cannot be made.
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<RecordingClient> recording_client_;
  std::unique_ptr<WhatIfRunner> whatif_;     // the console's What-if replays
  std::unique_ptr<DailyParity> parity_;      // the daily parity run
  std::optional<DailySchedule> parity_schedule_;  // main thread; at "notify_daily_at"
  std::optional<int64_t> summary_due_since_;      // main thread: the summary waits for the parity run
  std::unique_ptr<TradingState> state_;
  std::unique_ptr<OrderJournal> journal_;
  std::unique_ptr<Ledger> ledger_;
  // The notifications' sender; outlives everything that queues to it.
  std::unique_ptr<notify::Sender> notifier_;
  std::unique_ptr<TradingNotices> trading_notices_;  // what the trading state tells
  std::unique_ptr<OutageWatch> outage_watch_;        // main thread, from the heartbeat
  std::atomic<int> stop_signal_{0};                  // the signal that asked for the end, 0 none
  std::optional<DailySchedule> daily_summary_;  // main thread; none when no summary is sent
  TimeZone time_zone_;  // "time_zone" of the settings
  std::unique_ptr<Trader> trader_;
  std::unique_ptr<Supervisor> supervisor_;
  // The key's check; its retries end before the supervisor and the client go.
  std::unique_ptr<KeyCheck> key_check_;
  // Reads the exchange information while trading goes on; ends before the supervisor,
  // the trader and the client go.
  std::unique_ptr<ExchangeInfoRefresh> exchange_info_refresh_;
  std::unique_ptr<web::Password> password_;
  std::unique_ptr<web::Sessions> sessions_;
  std::unique_ptr<web::WebService> web_service_;
  std::unique_ptr<update::UpdateService> update_service_;
  std::unique_ptr<web::HealthService> health_;
  std::unique_ptr<web::Routes> routes_;
  std::unique_ptr<web::Server> web_server_;  // stopped and joined before what its handlers use goes
  const ServiceManager service_manager_;
  bool ready_sent_ = false;        // main thread
  std::string service_status_;     // main thread: the STATUS line last sent
};

}  // namespace quolva
