#include "app/daemon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/process_guard.h"
#include "app/update_route.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/number_text.h"
#include "base/version.h"
#include "engine/pair_list.h"
#include "engine/record_payloads.h"
#include "exchange/decimal_units.h"
#include "exchange/extra_roots.h"
#include "notify/poster.h"
#include "web/host_check.h"

namespace quolva {

// What the command line asked for.
struct Daemon::Options {
  bool verbose = false;  // -v: the diagnostic log stays on standard error
  bool testnet = false;  // -testnet
  bool paper = false;    // -paper
  std::string paper_balances;  // -paper-balances; empty: the account's at start-up
  std::string record_dir;      // -record; empty: no recording
  int64_t record_limit_mb = 1024;  // -record-limit
};

// What the start-up checks read, for build_trading to build on.
struct Daemon::Checked {
  std::vector<PairConfig> rows;            // the pair list
  std::unique_ptr<OrderJournal> journal;   // loaded
  std::unique_ptr<Ledger> ledger;          // loaded, its problems logged
  exchange::AccountInfo account;           // as the exchange answered
  exchange::ExchangeInfo exchange_info;    // as the exchange answered
  std::map<std::string, int64_t> paper_balances;  // with -paper: the simulated account's start
};

namespace {

const std::string kStars(73, '*');

#ifdef QUOLVA_TEST_COMPILE
constexpr bool kTestCompile = true;
#else
constexpr bool kTestCompile = false;
#endif

// True when a launcher starts the daemon again after the dashboard's restart:
// quolva-launcher names itself in QUOLVA_LAUNCHER_PID, and a daemon whose parent is
// another process (the variable inherited through a shell, say) is not under it.
bool runs_under_launcher() {
  const char* text = std::getenv("QUOLVA_LAUNCHER_PID");
  const std::optional<int32_t> pid = text ? parse_int32(text) : std::nullopt;
  return pid && *pid > 1 && *pid == ::getppid();
}

void print(const std::string& text) { std::cout << text << '\n' << std::flush; }
void print_inline(const std::string& text) { std::cout << text << std::flush; }

// One command-line option. `apply` takes the option's value (empty for an option
// without one) and returns false when the process is to end at once with status 0,
// having printed why.
struct OptionRule {
  std::string_view word;
  std::string_view value_name;  // as the help shows it; empty: the option takes no value
  std::string_view help;
  bool (*apply)(Daemon::Options&, const std::string& value);
};

std::string help_text();

// Every option, in the order a word is compared with them; the help lists them in
// this order too, the version, verbose and test-network options first.
constexpr OptionRule kOptionRules[] = {
    {"-ver", "", "Version",
     [](Daemon::Options&, const std::string&) {
       print(std::string("Version: ") + kVersion);
       return false;
     }},
    {"-v", "", "Verbose mode",
     [](Daemon::Options& options, const std::string&) {
       options.verbose = true;
       return true;
     }},
    {"-testnet", "", "Uses Binance's Testnet",
     [](Daemon::Options& options, const std::string&) {
       options.testnet = true;
       return true;
     }},
    {"-help", "", "Shows these options",
     [](Daemon::Options&, const std::string&) {
       print(help_text());
       return false;
     }},
    {"-paper", "", "Paper trading: orders fill in a simulated account, none reaches the exchange",
     [](Daemon::Options& options, const std::string&) {
       options.paper = true;
       return true;
     }},
    {"-paper-balances", "LIST", "The simulated account's starting balances, such as BTC=0.5,USDT=1000",
     [](Daemon::Options& options, const std::string& value) {
       options.paper_balances = value;
       return true;
     }},
    {"-record", "DIR", "Keeps the recording in DIR instead of recordings/",
     [](Daemon::Options& options, const std::string& value) {
       options.record_dir = value;
       return true;
     }},
    {"-record-limit", "MB", "Keeps the recording in DIR under MB megabytes (default 1024)",
     [](Daemon::Options& options, const std::string& value) {
       char* end = nullptr;
       options.record_limit_mb = std::strtoll(value.c_str(), &end, 10);
       if (*end != '\0' || options.record_limit_mb <= 0) {
         print("Fail > -record-limit needs a size in megabytes");
         return false;
       }
       return true;
     }},
};

// The offline commands that share the program (main.cpp runs them), for the help.
struct Subcommand {
  std::string_view usage;
  std::string_view help;
};
constexpr Subcommand kSubcommands[] = {
    {"replay ...", "Replays recorded market data through the trading rules (quolva replay --help)"},
    {"record ...", "Records the exchange's market data without trading (quolva record)"},
};

// One line an option: the word and its value name, then tabs up to the 24th column
// (at least one), then what it does; then the subcommands the same way.
std::string help_text() {
  constexpr std::size_t kTabWidth = 8;
  constexpr std::size_t kTextColumn = 24;
  auto line = [&](const std::string& usage, std::string_view help) {
    const std::size_t stops_passed = usage.size() / kTabWidth;
    const std::size_t tabs = stops_passed < kTextColumn / kTabWidth ? kTextColumn / kTabWidth - stops_passed : 1;
    return usage + std::string(tabs, '\t') + std::string(help) + "\n";
  };
  std::string text;
  for (const OptionRule& rule : kOptionRules) {
    std::string usage(rule.word);
    if (!rule.value_name.empty()) usage += " " + std::string(rule.value_name);
    text += line(usage, rule.help);
  }
  text += "\nCommands (the first word; they trade nothing):\n";
  for (const Subcommand& command : kSubcommands) text += line(std::string(command.usage), command.help);
  return text;
}

// The free balances of an account in units; a text that does not read as a decimal
// counts as 0.
Result<std::map<std::string, int64_t>> free_balances(const exchange::AccountInfo& account) {
  std::map<std::string, int64_t> free;
  for (const exchange::Balance& b : account.balances) free[b.asset] = exchange::parse_units(b.free).value_or(0);
  return free;
}

// SIGTERM and SIGINT are taken by one thread of their own (blocked everywhere else,
// so no thread is interrupted mid-write): the first asks the supervisor to end.
// Blocked before any thread starts, so that every thread inherits the mask; a signal
// that comes during start-up waits until the supervisor runs, then ends it.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The update helper, quolva-update, lives beside the program that runs: the launcher
// and the package install both together, and an update replaces both.
std::string update_helper_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quolva-update";  // no /proc: the working directory, where the launcher keeps both
  return (self.parent_path() / "quolva-update").string();
}

void print_banner() {
  print(kStars);
  print(std::string("*  Binance Quolva by Melvor v: ") + kVersion + "  -help for options  *");
  print(kStars);
  if (kTestCompile) print("\n+++++ TEST Compile +++++\n");
}

}  // namespace

Daemon::Daemon(const std::string& working_dir)
    : started_ms_(steady_clock_ms()), paths_(working_dir), service_manager_(ServiceManager::from_environment()) {}

int Daemon::run(int argc, char** argv) {
  const sigset_t stop_signals = block_stop_signals();
  print_banner();
  guard_process(std::cout);
  // The options come before anything is opened: -ver and -help need no working
  // directory, and a word that is no option stops the start before it checks anything.
  Options options;
  if (!parse_options(argc, argv, options)) return 0;
  if (!open_logs()) return 1;
  print_run_mode(options);
  Checked checked;
  if (!check_pair_list(options, checked) || !check_settings()) return 0;
  client_ = exchange::make_client(client_config(options));
  if (!check_exchange(options, checked)) return 0;
  build_trading(options, std::move(checked));
  if (!start_web()) return 1;
  if (!options.verbose) {
    print("Logs turning off ...");
    log_.set_diagnostic(false);
  }
  end_on_stop_signal(stop_signals);
  announce_start();
  key_check_->keep_asking(key_check_retry_from_environment(), [this] { supervisor_->request_end(0); });
  exchange_info_refresh_->start();
  const int status = supervisor_->run();
  exchange_info_refresh_.reset();
  key_check_.reset();
  announce_stop(status);
  service_manager_.stopping(format("Stopping with exit status %d", status));
  return status;
}

// The diagnostic log stays on standard error until start-up ends.
bool Daemon::open_logs() {
  if (auto opened = log_.open(paths_.status_log, paths_.order_log); !opened.ok()) {
    std::cerr << timestamp_now() << " " << opened.error().text << '\n' << std::flush;
    return false;
  }
  return true;
}

// The words after the program's own path, in order; -ver and -help end the process at
// once. An option that takes a value uses the next word; one given last has none and
// stops start-up, as does a word that is no option (such as --paper for -paper):
// running without what was asked for would mislead, and might trade live.
bool Daemon::parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto rule = std::find_if(std::begin(kOptionRules), std::end(kOptionRules),
                                   [&](const OptionRule& r) { return r.word == word; });
    if (rule == std::end(kOptionRules)) {
      print("Fail > unknown option " + word + "; -help lists the options");
      return false;
    }
    std::string value;
    if (!rule->value_name.empty()) {
      if (i + 1 >= argc) {
        print("Fail > " + word + " needs a value");
        return false;
      }
      value = argv[++i];
    }
    if (!rule->apply(options, value)) return false;
  }
  return true;
}

void Daemon::print_run_mode(const Options& options) {
  print(std::string("Args> verbose: ") + (options.verbose ? "true" : "false") +
        " testnet: " + (options.testnet ? "true" : "false"));
  run_mode_mark_ = options.testnet ? "*TEST*" : "";
  if (kTestCompile) run_mode_mark_ += "*TC*";
  if (options.paper) run_mode_mark_ = "*PAPER*" + run_mode_mark_;
  if (options.testnet) print("*** TEST ***");
  if (options.paper) print("*** PAPER TRADING: orders are simulated, nothing is sent to the exchange ***");
  if (!options.record_dir.empty()) print("*** Recording the depth stream to " + options.record_dir + " ***");
}

// Reads the pair list and loads the order journal and the ledger. With -paper the
// files are the paper ones, the list copied from the real one.
bool Daemon::check_pair_list(const Options& options, Checked& checked) {
  print_inline("Checking exchange.cfg\t ... ");
  std::vector<std::string> warnings;
  auto rows = read_pair_list(paths_.pair_list, &warnings);
  if (!rows.ok()) {
    print("Fail > " + rows.error().text);
    return false;
  }
  if (options.paper && !use_paper_files(rows.value())) return false;
  checked.rows = std::move(rows).value();
  checked.journal = std::make_unique<OrderJournal>(paths_.order_journal);
  if (auto loaded = checked.journal->load(); !loaded.ok()) {
    print("Fail > " + loaded.error().text);
    return false;
  }
  if (checked.journal->skipped_lines() > 0) {
    log_.error(format("%s: %d torn or unreadable line(s) skipped", paths_.order_journal.c_str(),
                      checked.journal->skipped_lines()));
  }
  // A ledger that cannot be read whole still starts: its problems are named, and the
  // journal's pending fills get their rows at the first pass.
  checked.ledger = std::make_unique<Ledger>(paths_.ledger_dir, options.paper);
  for (const std::string& problem : checked.ledger->load()) log_.error(problem);
  print("OK");
  print_warnings(warnings);
  return true;
}

// Paper trading starts from the real list each time and from then on keeps its sides
// and prices (and its journal) in files of its own.
bool Daemon::use_paper_files(const std::vector<PairConfig>& rows) {
  auto text = pair_list_text(rows);
  const Status copied = text.ok() ? replace_file_atomically(paths_.paper_pair_list, text.value()) : text.error();
  if (!copied.ok()) {
    print("Fail > " + paths_.paper_pair_list + ": " + copied.error().text);
    return false;
  }
  std::remove(paths_.paper_order_journal.c_str());
  paths_.pair_list = paths_.paper_pair_list;
  paths_.order_journal = paths_.paper_order_journal;
  paths_.ledger_dir = paths_.paper_ledger_dir;
  return true;
}

// A check's warnings, one line each after its OK, also go to the status log.
void Daemon::print_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    print("Warning > " + warning);
    log_.error(warning);
  }
}

bool Daemon::check_settings() {
  print_inline("Checking config.cfg\t ... ");
  std::vector<std::string> warnings;
  auto settings = read_settings(paths_.settings, &warnings);
  if (!settings.ok()) {
    print("Fail > " + settings.error().text);
    return false;
  }
  settings_ = std::move(settings).value();
  if (auto zone = TimeZone::load(settings_.time_zone); zone.ok()) time_zone_ = std::move(zone).value();
  print("OK");
  print_warnings(warnings);
  warn_about_readable_secrets();
  return true;
}

// The settings file and the API private key hold secrets: one that other users of the
// box can read gets a warning with the command that fixes it, as ssh warns of an open
// key file. Start-up goes on: the operator may have reasons, and the package makes
// them 0600 anyway.
void Daemon::warn_about_readable_secrets() {
  for (const std::string& path : {paths_.settings, settings_.api_private_key_file}) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) continue;
    const std::string warning = path + " holds a secret and other users can read it: chmod 600 " + path;
    print("Warning > " + warning);
    log_.info(warning);
  }
}

// The credentials check, what the key may do, the exchange information, and with
// -paper the simulated account's balances.
bool Daemon::check_exchange(const Options& options, Checked& checked) {
  auto account = check_account();
  if (!account) return false;
  checked.account = std::move(*account);
  if (!check_key_restrictions()) return false;
  auto info = fetch_exchange_info();
  if (!info) return false;
  checked.exchange_info = std::move(*info);
  return !options.paper || check_paper_balances(options, checked);
}

exchange::ClientConfig Daemon::client_config(const Options& options) const {
  exchange::ClientConfig config;
  config.api_key = settings_.api_key;
  config.api_secret = settings_.api_secret;
  config.api_private_key_file = settings_.api_private_key_file;
  config.api_url = options.testnet ? settings_.testnet_api_url : settings_.api_url;
  config.stream_url = options.testnet ? settings_.testnet_stream_url : settings_.stream_url;
  config.ca_file = settings_.tls_ca_file;
  return config;
}

std::optional<exchange::AccountInfo> Daemon::check_account() {
  print_inline("Checking account\t ... ");
  auto account = client_->account();
  if (!account.ok()) {
    print("Fail !");
    print("\t" + account.error().text);
    print("\t*** Check API Keys in 'config/config.cfg' ? ***\n");
    return std::nullopt;
  }
  print("OK");
  return std::move(account).value();
}

// What the key may do (key_check.h). An unanswered check is asked again once trading
// runs (run()).
bool Daemon::check_key_restrictions() {
  key_check_ = std::make_unique<KeyCheck>(*client_, settings_.allow_withdrawal_key, log_, print);
  return key_check_->check_at_start();
}

std::optional<exchange::ExchangeInfo> Daemon::fetch_exchange_info() {
  print_inline("Get ExchangeInfoService\t ... ");
  auto info = client_->exchange_info();
  if (!info.ok()) {
    print("Fail > " + info.error().text);
    return std::nullopt;
  }
  print("OK");
  return std::move(info).value();
}

// The simulated account starts from -paper-balances or else from the real account's
// free balances.
bool Daemon::check_paper_balances(const Options& options, Checked& checked) {
  auto balances = options.paper_balances.empty() ? free_balances(checked.account)
                                                 : exchange::parse_balance_list(options.paper_balances);
  if (!balances.ok()) {
    print("Fail > -paper-balances: " + balances.error().text);
    return false;
  }
  checked.paper_balances = std::move(balances).value();
  return true;
}

// The daemon records what it sees and does, into recordings/ (or -record DIR), by
// default: a recording that cannot start or later fails says so and stops; trading
// goes on.
void Daemon::start_recording(const Options& options, const exchange::ExchangeInfo& info) {
  const bool own = options.record_dir.empty();
  const std::string dir = own ? paths_.recordings : options.record_dir;
  const int64_t keep_mb = own ? settings_.record_keep_mb : options.record_limit_mb;
  if (keep_mb == 0) return;
  if (own) {
    if (auto made = make_folder_synced(dir, kPrivateDirMode); !made.ok()) {
      print("Warning > Recording off: " + made.error().text);
      log_.error("Recording off: " + made.error().text);
      return;
    }
  }
  RecorderSettings recording;
  recording.dir = dir;
  recording.keep_bytes = keep_mb * 1024 * 1024;
  recording.keep_ms = int64_t{settings_.record_keep_hours} * 3600 * 1000;
  auto report = [this](const std::string& why) {
    log_.error(why);
    MutexLock lock(state_->mutex());
    state_->set_global_line(LineLevel::kError, why);
  };
  recording.on_stop = report;
  recording.on_drop = [this](const std::string& why) { log_.error(why); };
  recorder_ = std::make_unique<Recorder>(std::move(recording));
  if (auto saved = recorder_->save_exchange_info(info); !saved.ok()) log_.error("Recording: " + saved.error().text);
  recorder_->other(RecordKind::kStart,
                   start_json({kVersion, options.paper, std::filesystem::path(paths_.ledger_dir).filename().string()}),
                   wall_clock_ms());
  recording_client_ = std::make_unique<RecordingClient>(trading_client(), *recorder_);
  state_->set_recorder(recorder_.get());
  whatif_ = std::make_unique<WhatIfRunner>(own_program_path(), recorder_.get());
  parity_ = std::make_unique<DailyParity>(own_program_path(), *recorder_, log_);
}

// With -paper the trader and the web commands see the simulated account, which takes
// its market data from the real client's public stream.
exchange::Client& Daemon::trading_client() { return paper_account_ ? *paper_account_ : *client_; }

exchange::Client& Daemon::trader_client() {
  return recording_client_ ? static_cast<exchange::Client&>(*recording_client_) : trading_client();
}

// What the checks read becomes the running daemon: with -paper the simulated account,
// the recorder, the trading state with the exchange information, the
// launcher's update marker, the notifications, the trader and the supervisor.
void Daemon::build_trading(const Options& options, Checked checked) {
  if (options.paper) {
    paper_account_ = std::make_unique<exchange::SimulatedAccount>(
        checked.exchange_info, std::move(checked.paper_balances), exchange::kDefaultSimulatedFee, client_.get());
  }
  journal_ = std::move(checked.journal);
  ledger_ = std::move(checked.ledger);
  state_ = std::make_unique<TradingState>(log_, paths_.pair_list, run_mode_mark_);
  key_check_->show_on(*state_);
  // The recorder tells the state when it stops, from its first file on; it records
  // through the client the trader sees.
  start_recording(options, checked.exchange_info);
  {
    MutexLock lock(state_->mutex());
    state_->set_stored_pairs(std::move(checked.rows));
    state_->set_exchange_info(std::make_shared<const exchange::ExchangeInfo>(std::move(checked.exchange_info)));
  }
  const std::string update_outcome = read_update_outcome();
  const std::string update_note = update::consume_update_marker(paths_.update_marker, kVersion, update_status_);
  start_notifications();
  send_start_notices(update_outcome);
  trader_ = std::make_unique<Trader>(*state_, trader_client(), paths_.run_marker, *journal_, *ledger_);
  // The tests of repeated refusals shorten the minute of the wait they set this way;
  // nothing else sets the variable.
  if (const char* minute = std::getenv("QUOLVA_TEST_REFUSAL_MINUTE_MS"); minute != nullptr) {
    trader_->set_refusal_minute_ms(std::strtoll(minute, nullptr, 10));
  }
  // Crash tests land a kill between an order's decision and its request this way;
  // nothing else sets the variable.
  if (const char* fault = std::getenv("QUOLVA_TEST_FAULT");
      fault != nullptr && std::string_view(fault) == "kill-before-order") {
    trader_->die_before_order_requests();
  }
  supervisor_ = std::make_unique<Supervisor>(*state_, *trader_, trading_client(), update_note);
  // Its reads are not recorded: a replay trades on the information of its recording.
  exchange_info_refresh_ = std::make_unique<ExchangeInfoRefresh>(
      *state_, *trader_, trading_client(), exchange_info_refresh_from_environment(settings_.exchange_info_refresh_s),
      [this] { supervisor_->request_stop(); });
  trader_->set_exchange_info_wanted([this] { exchange_info_refresh_->wake(); });
  supervisor_->set_heartbeat([this] { on_heartbeat(); }, service_manager_.heartbeat_interval());
}

// The notifications' sender, with the targets of the settings (none is fine: then
// nothing is sent). A "tls_ca_file" that cannot be read was already reported by the
// exchange check, so here it only leaves the system roots.
void Daemon::start_notifications() {
  std::shared_ptr<const exchange::ExtraRoots> roots;
  if (!settings_.tls_ca_file.empty()) {
    if (auto loaded = exchange::ExtraRoots::load(settings_.tls_ca_file); loaded.ok()) roots = loaded.value();
  }
  notifier_ = std::make_unique<notify::Sender>(settings_.notify, notify::make_http_poster(std::move(roots)), log_);
  const bool paper = paper_account_ != nullptr;
  auto send = [this](notify::Message message) { notifier_->enqueue(std::move(message)); };
  trading_notices_ = std::make_unique<TradingNotices>(send, paper);
  state_->set_events(trading_notices_.get());
  outage_watch_ = std::make_unique<OutageWatch>(send, paper, steady_clock_ms(), outage_notice_ms_from_environment());
}

void Daemon::announce_start() {
  const RunMarker marker = mark_running(paths_.running_marker);
  if (!marker.written.ok()) log_.error(marker.written.error().text);
  notifier_->enqueue(start_notice(kVersion, marker.last_stop_clean, paper_account_ != nullptr));
}

void Daemon::announce_stop(int exit_status) {
  notifier_->enqueue(stop_notice(exit_status, stop_signal_.load(), paper_account_ != nullptr));
  mark_stopped(paths_.running_marker);
}

// The web password, the sessions, the routes and the services behind them, then the
// listener. The ready line is printed once the socket listens; a listener that cannot
// start or later fails ends the process.
bool Daemon::start_web() {
  routes_ = std::make_unique<web::Routes>();
  start_web_service();
  start_update_service();
  start_health_service();
  return listen();
}

void Daemon::start_web_service() {
  // Only slow salted hashes of the password are kept, and the plaintext goes; the
  // sessions made under another password end.
  password_ = std::make_unique<web::Password>(settings_.web_password);
  sessions_ = std::make_unique<web::Sessions>(paths_.sessions, log_);
  sessions_->open(settings_.web_password, static_cast<int64_t>(std::time(nullptr)));
  web::wipe(settings_.web_password);
  web::ServiceSettings web_settings;
  web_settings.https = settings_.is_https;
  web_settings.bootstrap_css_url = settings_.bootstrap_css_url;
  web_settings.bootstrap_js_url = settings_.bootstrap_js_url;
  web_settings.jquery_url = settings_.jquery_url;
  web_settings.website_url = settings_.website_url;
  web_settings.contact_email = settings_.contact_email;
  web_settings.status_log_path = paths_.status_log;
  web_settings.order_log_path = paths_.order_log;
  web_settings.version = kVersion;
  web_settings.ledger = ledger_.get();
  web_settings.time_zone = time_zone_;
  web_settings.under_launcher = runs_under_launcher();
  web::ServiceHooks hooks;
  hooks.stop_trading = [this] { supervisor_->request_stop(); };
  hooks.end_process = [this](int status) { supervisor_->request_end(status); };
  if (whatif_) {
    hooks.start_whatif = [this](const web::WhatIfQuery& query) { return whatif_->start(query); };
    hooks.whatif_state = [this] { return whatif_->state_json(); };
  }
  connect_console_notices(hooks);
  web_service_ = std::make_unique<web::WebService>(*state_, trading_client(), log_, *password_, *sessions_,
                                                   std::move(web_settings), std::move(hooks));
  web_service_->add_routes(*routes_);
}

void Daemon::start_update_service() {
  update::UpdateConfig update_config;
  update::ReleaseJob& job = update_config.job;
  job.version = kVersion;
  job.check_url = kTestCompile ? settings_.update_check_url_test : settings_.update_check_url;
  job.download_url = kTestCompile ? settings_.update_download_url_test : settings_.update_download_url;
  job.ca_file = settings_.tls_ca_file;
  job.public_key_pem = settings_.update_public_key;
  job.allow_downgrade = settings_.allow_downgrade;
  if (settings_.update_public_key.empty()) {
    log_.info("Releases are not verified: update_public_key is empty, so a download is staged as the server sends it");
  }
  job.package_name_path = paths_.package_name;
  job.archive_path = paths_.update_archive;
  job.staging_dir = paths_.staging_dir;
  update_config.helper_path = update_helper_path();
  update_service_ = std::make_unique<update::UpdateService>(
      std::move(update_config), update_status_, [this](int status) { supervisor_->request_end(status); });
  add_update_route(*routes_, *web_service_, *update_service_);
}

void Daemon::start_health_service() {
  web::HealthSources health;
  health.vitals = &state_->vitals();
  health.rest = client_->rest_figures();
  health.journal_pending = [this] { return static_cast<int64_t>(journal_->pending().size()); };
  health.replies_by_status = [this] { return web_server_->replies_by_status(); };
  health.login_failures = [this] { return web_service_->login_failures(); };
  health.ledger_rows = [this] { return ledger_->rows_written(); };
  health.notifications = [this] {
    const notify::Sender::Figures figures = notifier_->figures();
    web::NotificationFigures out{figures.queued, figures.dropped, {}};
    for (const auto& target : figures.targets) out.targets.push_back({target.label, target.delivered, target.failed});
    return out;
  };
  health.logged_in = [this](const web::Request& request) { return web_service_->logged_in(request); };
  health.parity_ratio = [this]() -> std::optional<double> { return parity_ ? parity_->ratio() : std::nullopt; };
  health.pair_list_path = paths_.pair_list;
  health.version = kVersion;
  health.paper = paper_account_ != nullptr;
  health.metrics_token = settings_.metrics_token;
  health.started_ms = started_ms_;
  health_ = std::make_unique<web::HealthService>(std::move(health));
  health_->add_routes(*routes_);
}

bool Daemon::listen() {
  web::ServerOptions server;
  server.https = settings_.is_https;
  server.port = settings_.is_https ? settings_.https_port : settings_.http_port;
  server.cert_file = settings_.https_file_crt;
  server.key_file = settings_.https_file_key;
  server.hosts.emplace(settings_.web_hosts.value_or(web::default_host_names()));
  web_server_ = std::make_unique<web::Server>(server, *routes_);
  const auto listening = web_server_->start([this](const Error& error) {
    std::printf("Fail > ListenAndServe:  %s\n", error.text.c_str());
    std::fflush(stdout);
    supervisor_->request_end(1);
  });
  if (!listening.ok()) {
    std::printf("Fail > ListenAndServe:  %s\n", listening.error().text.c_str());
    return false;
  }
  std::printf(settings_.is_https ? "Web server is ready @ https://localhost:%d\n"
                                 : "Web server is ready @ http://localhost:%d\n",
              server.port);
  std::fflush(stdout);
  print(kStars);
  return true;
}

void Daemon::on_heartbeat() {
  service_manager_.watchdog();
  check_daily_summary();
  const TradingVitals& vitals = state_->vitals();
  OutageReadings readings;
  readings.now_ms = steady_clock_ms();
  {
    MutexLock lock(state_->mutex());
    readings.stream_expected = !state_->pairs().empty();
  }
  readings.stream_open = vitals.stream_up();
  readings.last_event_ms = vitals.last_event_ms();
  if (const exchange::RestFigures* rest = client_->rest_figures()) {
    readings.unanswered_since_ms = rest->unanswered_since_ms();
    const exchange::RestFigures::Hold hold = rest->hold();
    readings.held_until_ms = hold.until_steady_ms;
    readings.held_until_wall_ms = hold.until_wall_ms;
    readings.held_status = hold.status;
  }
  if (const std::string held = outage_watch_->check(readings); !held.empty()) {
    log_.error(held);
    MutexLock lock(state_->mutex());
    state_->set_global_line(LineLevel::kError, held);
  }
  const std::string mode = paper_account_ ? "Paper trading" : "Trading";
  std::string status;
  if (vitals.last_event_ms() == 0) {
    status = mode + ": waiting for market data";
  } else {
    status = mode + (vitals.stream_up() ? ": depth stream up" : ": depth stream down, reconnecting");
  }
  if (!ready_sent_ && vitals.last_event_ms() != 0) {
    ready_sent_ = true;
    service_status_ = status;
    service_manager_.ready(status);
  } else if (status != service_status_) {
    service_status_ = status;
    service_manager_.status(status);
  }
}

void Daemon::end_on_stop_signal(const sigset_t& signals) {
  std::thread([this, signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) {
      log_.info(format("Signal %d: ending", signal));
      stop_signal_.store(signal);
      supervisor_->request_end(0);
    }
  }).detach();
}

}  // namespace quolva
