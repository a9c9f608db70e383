/*
 * Brings the process up on the main thread in a fixed order, each step relying on the ones before
 * it. Options choose the exchange addresses and the run mode; config.cfg then supplies the
 * credentials for the one client, which has to answer an account request and an exchange
 * information request before the web service starts. Each check prints its label without a line
 * end and completes that line with OK or Fail, and a failure returns before any later step runs.
 * When all steps pass, the thread stays in the supervisor loop.
 */
#include "app/startup.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/exchange_cfg.h"
#include "app/logs.h"
#include "app/state.h"
#include "app/supervisor.h"
#include "update/status.h"
#include "web/auth.h"
#include "web/handlers.h"

namespace quolva {

Settings settings;

namespace {

const std::string kStars(73, '*');

constexpr const char* kHelp = "-ver\t\t\tVersion\n-v\t\t\tVerbose mode\n-testnet\t\tUses Binance's Testnet\n";

// Lives for the whole process: every task uses the one client.
std::unique_ptr<exchange::Client> the_client;

void print(const std::string& text) { std::cout << text << '\n' << std::flush; }
// Flushes although the line is unfinished, so the label is visible while a check waits on the
// network.
void print_inline(const std::string& text) { std::cout << text << std::flush; }

}  // namespace

int run(int argc, char** argv) {
  // 1. Banner.
  print(kStars);
  print(std::string("*  Binance Quolva by Melvor v: ") + kVersion + "  -help for options  *");
  print(kStars);

  // 2. Test-compile switch.
#ifdef QUOLVA_TEST_COMPILE
  test_compile = true;
  print("\n+++++ TEST Compile +++++\n");
#endif

  // 3. Log files. The diagnostic log stays on standard error until start-up ends.
  logs::set_diagnostic(true);
  // Runs before the options are read, so even -ver and -help return 1 when a log file cannot be
  // opened.
  if (std::string error; !logs::open_log_files(error)) {
    std::cerr << logs::timestamp_now() << " " << error << '\n' << std::flush;
    return 1;
  }

  // 4. Options, in order; -ver and -help end the process at once.
  bool testnet = false;
  // Words are handled left to right and unknown ones are skipped: "-v -ver" sets verbose, prints
  // the version and returns.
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
  print(std::string("Args> verbose: ") + (verbose ? "true" : "false") +
        " testnet: " + (testnet ? "true" : "false"));
  // Both marks can apply: a test compile started with -testnet gets "*TEST**TC*".
  run_mode_mark = testnet ? "*TEST*" : "";
  if (test_compile) run_mode_mark += "*TC*";
  if (testnet) print("*** TEST ***");

  // 7. The pair list.
  print_inline("Checking exchange.cfg\t ... ");
  {
    // Filled outside the lock, so state_mutex is held just for the move into stored_pairs and not
    // during the file read.
    std::vector<PairConfig> rows;
    std::string error;
    if (!read_pair_list(kPairListPath, rows, error)) {
      print("Fail > " + error);
      return 0;
    }
    std::lock_guard lock(state_mutex);
    stored_pairs = std::move(rows);
  }
  print("OK");

  // 8. The settings.
  print_inline("Checking config.cfg\t ... ");
  if (std::string error; !read_settings(kConfigCfgPath, settings, error)) {
    print("Fail > " + error);
    return 0;
  }
  print("OK");

  // 9. The exchange account: the credentials check.
  print_inline("Checking account\t ... ");
  exchange::ClientConfig client_config;
  client_config.api_key = settings.api_key;
  client_config.api_secret = settings.api_secret;
  client_config.api_url = testnet ? settings.testnet_api_url : settings.api_url;
  client_config.stream_url = testnet ? settings.testnet_stream_url : settings.stream_url;
  client_config.ca_file = settings.tls_ca_file;
  the_client = exchange::make_client(client_config);
  // The rest of the process uses this plain pointer, while the_client keeps ownership; it has to
  // be set before the web service and the supervisor loop start.
  client = the_client.get();
  if (auto account = client->account(); !account.ok()) {
    print("Fail !");
    print("\t" + account.error().text);
    print("\t*** Check API Keys in 'config/config.cfg' ? ***\n");
    return 0;
  }
  print("OK");

  // 10. The exchange information.
  print_inline("Get ExchangeInfoService\t ... ");
  {
    // The request finishes before state_mutex is taken, as the lock must not be held while waiting
    // on the exchange.
    auto info = client->exchange_info();
    if (!info.ok()) {
      print("Fail > " + info.error().text);
      return 0;
    }
    std::lock_guard lock(state_mutex);
    exchange_info_in_use = std::make_shared<const exchange::ExchangeInfo>(std::move(info.value()));
  }
  print("OK");

  // 11. The launcher's update marker.
  update_note = update::consume_update_marker(update::kUpdateInfoPath, kVersion);

  // 12. The web password: only its salted hash is kept.
  web::password_salt = settings.password_salt;
  web::stored_password_hash = web::password_hash(settings.web_password, web::password_salt);

  // 13., 14. Routes and the web service; the listener reports its own failure.
  static const web::Routes routes = web::make_routes();
  web::ServerOptions server;
  server.https = settings.is_https;
  server.port = settings.is_https ? settings.https_port : settings.http_port;
  server.cert_file = settings.https_file_crt;
  server.key_file = settings.https_file_key;
  // Started after the pair list, client and exchange information are in place, so they are there
  // for the first web request.
  web::start_web_service(server, routes);
  std::printf(settings.is_https ? "Web server is ready @ https://localhost:%d\n"
                                : "Web server is ready @ http://localhost:%d\n",
              server.port);
  // printf output may sit in a buffer when standard output is not a terminal; this pushes the line
  // out.
  std::fflush(stdout);
  print(kStars);

  // 15.
  if (!verbose) {
    print("Logs turning off ...");
    logs::set_diagnostic(false);
  }

  // 16.
  supervisor_loop();
}

}  // namespace quolva
