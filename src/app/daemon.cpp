#include "app/daemon.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "base/version.h"
#include "engine/pair_list.h"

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
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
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
  if (testnet) print("*** TEST ***");

  // 7. The pair list.
  print_inline("Checking exchange.cfg\t ... ");
  auto rows = read_pair_list(paths_.pair_list);
  if (!rows.ok()) {
    print("Fail > " + rows.error().text);
    return 0;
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
  if (auto account = client_->account(); !account.ok()) {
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
  {
    MutexLock lock(state_->mutex);
    state_->exchange_info = std::make_shared<const exchange::ExchangeInfo>(std::move(info).value());
  }
  print("OK");

  // 11. The launcher's update marker.
  const std::string update_note = update::consume_update_marker(paths_.update_marker, kVersion, update_status_);

  // 12. The web password: only its salted hash is kept.
  password_ = std::make_unique<web::Password>(settings_.web_password, settings_.password_salt);

  trader_ = std::make_unique<Trader>(*state_, *client_, paths_.run_marker, *journal_);
  supervisor_ = std::make_unique<Supervisor>(*state_, *trader_, *client_, paths_.pair_list, update_note);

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
  web_service_ = std::make_unique<web::WebService>(*state_, *client_, log_, *password_, std::move(web_settings),
                                                   std::move(hooks));
  routes_ = std::make_unique<web::Routes>();
  web_service_->add_routes(*routes_);
  routes_->add("/update", [](web::Call& call) { call.response.result(boost::beast::http::status::not_found); });
  web::ServerOptions server;
  server.https = settings_.is_https;
  server.port = settings_.is_https ? settings_.https_port : settings_.http_port;
  server.cert_file = settings_.https_file_crt;
  server.key_file = settings_.https_file_key;
  // Shared with the service task, which outlives this function's frame.
  auto started = std::make_shared<std::promise<bool>>();
  auto started_once = std::make_shared<std::once_flag>();
  web::start_web_service(
      server, *routes_,
      [started, started_once](int) { std::call_once(*started_once, [&] { started->set_value(true); }); },
      [this, started, started_once](const Error& error) {
        std::printf("Fail > ListenAndServe:  %s\n", error.text.c_str());
        std::fflush(stdout);
        supervisor_->request_end(1);
        std::call_once(*started_once, [&] { started->set_value(false); });
      });
  if (!started->get_future().get()) return 1;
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
