#include "app/daemon.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "app/process_guard.h"
#include "app/update_route.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/version.h"
#include "engine/pair_list.h"
#include "exchange/decimal_units.h"

namespace quolva {

namespace {

const std::string kStars(73, '*');

constexpr const char* kHelp = "-ver\t\t\tVersion\n-v\t\t\tVerbose mode\n-testnet\t\tUses Binance's Testnet\n";

#ifdef QUOLVA_TEST_COMPILE
constexpr bool kTestCompile = true;
#else
constexpr bool kTestCompile = false;
#endif

void print(const std::string& text) { std::cout << text << '\n' << std::flush; }
void print_inline(const std::string& text) { std::cout << text << std::flush; }

constexpr int64_t kDefaultRecordLimit_mb = 1024;

// The free balances of an account in units; a text that does not read as a decimal
// counts as 0.
Result<std::map<std::string, int64_t>> free_balances(const exchange::AccountInfo& account) {
  std::map<std::string, int64_t> free;
  for (const exchange::Balance& b : account.balances) free[b.asset] = exchange::parse_units(b.free).value_or(0);
  return free;
}

}  // namespace

Daemon::Daemon(const std::string& working_dir) : paths_(working_dir) {}

namespace {

// SIGTERM and SIGINT are taken by one thread of their own (blocked everywhere else,
// so no thread is interrupted mid-write): the first asks the supervisor to end.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int Daemon::run(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask; a signal that
  // comes during start-up waits until the supervisor runs, then ends it.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 1. Banner.
  print(kStars);
  print(std::string("*  Binance Quolva by Melvor v: ") + kVersion + "  -help for options  *");
  print(kStars);
  guard_process(std::cout);

  // 2. Test-compile switch.
  if (kTestCompile) print("\n+++++ TEST Compile +++++\n");

  // 3. Log files. The diagnostic log stays on standard error until start-up ends.
  if (auto opened = log_.open(paths_.status_log, paths_.order_log); !opened.ok()) {
    std::cerr << timestamp_now() << " " << opened.error().text << '\n' << std::flush;
    return 1;
  }

  // 4. Options, in order; -ver and -help end the process at once.
  bool verbose = false;
  bool testnet = false;
  bool paper = false;
  std::string paper_balances;  // empty: the account's at start-up
  std::string record_dir;
  int64_t record_limit_mb = kDefaultRecordLimit_mb;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    // The options that take a value use the next word; one given last has none and
    // stops start-up, since running without what was asked for would mislead.
    if (word == "-record" || word == "-record-limit" || word == "-paper-balances") {
      if (i + 1 >= argc) {
        print("Fail > " + word + " needs a value");
        return 0;
      }
      const std::string value = argv[++i];
      if (word == "-record") record_dir = value;
      if (word == "-paper-balances") paper_balances = value;
      if (word == "-record-limit") {
        char* end = nullptr;
        record_limit_mb = std::strtoll(value.c_str(), &end, 10);
        if (*end != '\0' || record_limit_mb <= 0) {
          print("Fail > -record-limit needs a size in megabytes");
          return 0;
        }
      }
      continue;
    }
    if (word == "-paper") paper = true;
    if (word == "-ver") {
      print(std::string("Version: ") + kVersion);
      return 0;
    } else if (word == "-v") {
      verbose = true;
    } else if (word == "-testnet") {
      testnet = true;
    } else if (word == "-help") {
      print(kHelp);
      return 0;
    }
  }

  // 5., 6.
  print(std::string("Args> verbose: ") + (verbose ? "true" : "false") + " testnet: " + (testnet ? "true" : "false"));
  std::string run_mode_mark = testnet ? "*TEST*" : "";
  if (kTestCompile) run_mode_mark += "*TC*";
  if (paper) run_mode_mark = "*PAPER*" + run_mode_mark;
  if (testnet) print("*** TEST ***");
  if (paper) print("*** PAPER TRADING: orders are simulated, nothing is sent to the exchange ***");
  if (!record_dir.empty()) print("*** Recording the depth stream to " + record_dir + " ***");

  // 7. The pair list.
  print_inline("Checking exchange.cfg\t ... ");
  auto rows = read_pair_list(paths_.pair_list);
  if (!rows.ok()) {
    print("Fail > " + rows.error().text);
    return 0;
  }
  if (paper) {
    // Paper trading starts from the real list each time and from then on keeps its
    // sides and prices (and its journal) in files of its own.
    auto text = pair_list_text(rows.value());
    const Status copied = text.ok() ? replace_file_atomically(paths_.paper_pair_list, text.value()) : text.error();
    if (!copied.ok()) {
      print("Fail > " + paths_.paper_pair_list + ": " + copied.error().text);
      return 0;
    }
    std::remove(paths_.paper_order_journal.c_str());
    paths_.pair_list = paths_.paper_pair_list;
    paths_.order_journal = paths_.paper_order_journal;
  }
  state_ = std::make_unique<TradingState>(log_, paths_.pair_list, run_mode_mark);
  {
    MutexLock lock(state_->mutex);
    state_->stored_pairs = std::move(rows).value();
  }
  journal_ = std::make_unique<OrderJournal>(paths_.order_journal);
  if (auto loaded = journal_->load(); !loaded.ok()) {
    print("Fail > " + loaded.error().text);
    return 0;
  }
  if (journal_->skipped_lines() > 0) {
    log_.error(format("%s: %d torn or unreadable line(s) skipped", paths_.order_journal.c_str(),
                      journal_->skipped_lines()));
  }
  print("OK");

  // 8. The settings.
  print_inline("Checking config.cfg\t ... ");
  auto settings = read_settings(paths_.settings);
  if (!settings.ok()) {
    print("Fail > " + settings.error().text);
    return 0;
  }
  settings_ = std::move(settings).value();
  print("OK");

  // 9. The exchange account: the credentials check.
  print_inline("Checking account\t ... ");
  exchange::ClientConfig client_config;
  client_config.api_key = settings_.api_key;
  client_config.api_secret = settings_.api_secret;
  client_config.api_url = testnet ? settings_.testnet_api_url : settings_.api_url;
  client_config.stream_url = testnet ? settings_.testnet_stream_url : settings_.stream_url;
  client_config.ca_file = settings_.tls_ca_file;
  client_ = exchange::make_client(client_config);
  auto account = client_->account();
  if (!account.ok()) {
    print("Fail !");
    print("\t" + account.error().text);
    print("\t*** Check API Keys in 'config/config.cfg' ? ***\n");
    return 0;
  }
  print("OK");

  // 10. The exchange information.
  print_inline("Get ExchangeInfoService\t ... ");
  auto info = client_->exchange_info();
  if (!info.ok()) {
    print("Fail > " + info.error().text);
    return 0;
  }
  print("OK");

  if (paper) {
    auto balances = paper_balances.empty() ? free_balances(account.value())
                                           : exchange::parse_balance_list(paper_balances);
    if (!balances.ok()) {
      print("Fail > -paper-balances: " + balances.error().text);
      return 0;
    }
    paper_account_ = std::make_unique<exchange::SimulatedAccount>(info.value(), std::move(balances).value(),
                                                                  exchange::kDefaultSimulatedFee, client_.get());
  }
  if (!record_dir.empty()) {
    // A recording that fails says so and stops; trading goes on.
    recorder_ = std::make_unique<DepthRecorder>(
        record_dir, record_limit_mb * 1024 * 1024, [this](const std::string& why) {
          log_.error(why);
          MutexLock lock(state_->mutex);
          state_->set_global_line(LineLevel::kError, why);
        });
    if (auto saved = recorder_->save_exchange_info(info.value()); !saved.ok())
      print("Recording stopped: " + saved.error().text);
  }
  {
    MutexLock lock(state_->mutex);
    state_->exchange_info = std::make_shared<const exchange::ExchangeInfo>(std::move(info).value());
  }

  // 11. The launcher's update marker.
  const std::string update_note = update::consume_update_marker(paths_.update_marker, kVersion, update_status_);

  // 12. The web password: only slow salted hashes of it are kept, and the plaintext
  // goes; the sessions made under another password end.
  password_ = std::make_unique<web::Password>(settings_.web_password);
  sessions_ = std::make_unique<web::Sessions>(paths_.sessions, log_);
  sessions_->open(settings_.web_password, static_cast<int64_t>(std::time(nullptr)));
  web::wipe(settings_.web_password);

  // With -paper the trader and the web commands see the simulated account, which
  // takes its market data from the real client's public stream.
  exchange::Client& trading_client = paper_account_ ? *paper_account_ : *client_;
  trader_ = std::make_unique<Trader>(*state_, trading_client, paths_.run_marker, *journal_);
  supervisor_ = std::make_unique<Supervisor>(*state_, *trader_, trading_client, paths_.pair_list, update_note);
  if (recorder_) {
    supervisor_->set_event_tap([this](const exchange::DepthEvent& event) {
      recorder_->record(event, wall_clock_ms());
    });
  }

  // 13., 14. Routes and the web service. The ready line is printed once the socket
  // listens; a listener that cannot start or later fails ends the process.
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
  web::ServiceHooks hooks;
  hooks.stop_trading = [this] { supervisor_->request_stop(); };
  hooks.end_process = [this](int status) { supervisor_->request_end(status); };
  web_service_ = std::make_unique<web::WebService>(*state_, trading_client, log_, *password_, *sessions_, std::move(web_settings),
                                                   std::move(hooks));
  routes_ = std::make_unique<web::Routes>();
  web_service_->add_routes(*routes_);
  update::UpdateConfig update_config;
  update_config.version = kVersion;
  update_config.check_url = kTestCompile ? settings_.update_check_url_test : settings_.update_check_url;
  update_config.download_url = kTestCompile ? settings_.update_download_url_test : settings_.update_download_url;
  update_config.ca_file = settings_.tls_ca_file;
  update_config.public_key_pem = settings_.update_public_key;
  update_config.package_name_path = paths_.package_name;
  update_config.archive_path = paths_.update_archive;
  update_config.staging_dir = paths_.staging_dir;
  update_service_ = std::make_unique<update::UpdateService>(
      std::move(update_config), update_status_, [this](int status) { supervisor_->request_end(status); });
  add_update_route(*routes_, *web_service_, *update_service_);
  web::ServerOptions server;
  server.https = settings_.is_https;
  server.port = settings_.is_https ? settings_.https_port : settings_.http_port;
  server.cert_file = settings_.https_file_crt;
  server.key_file = settings_.https_file_key;
  web_server_ = std::make_unique<web::Server>(server, *routes_);
  const auto listening = web_server_->start([this](const Error& error) {
    std::printf("Fail > ListenAndServe:  %s\n", error.text.c_str());
    std::fflush(stdout);
    supervisor_->request_end(1);
  });
  if (!listening.ok()) {
    std::printf("Fail > ListenAndServe:  %s\n", listening.error().text.c_str());
    return 1;
  }
  std::printf(settings_.is_https ? "Web server is ready @ https://localhost:%d\n"
                                 : "Web server is ready @ http://localhost:%d\n",
              server.port);
  std::fflush(stdout);
  print(kStars);

  // 15.
  if (!verbose) {
    print("Logs turning off ...");
    log_.set_diagnostic(false);
  }

  std::thread([this, signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) {
      log_.info(format("Signal %d: ending", signal));
      supervisor_->request_end(0);
    }
  }).detach();

  // 16.
  return supervisor_->run();
}

}  // namespace quolva
