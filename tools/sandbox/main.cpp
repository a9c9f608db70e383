// quolva-sandbox: a local exchange for tests and the demo.
//   quolva-sandbox --rest-port N --stream-port M [--scenario FILE] [--seed S]
//                  [--tls [--tls-bad=wrong-host|expired|unknown-ca]
//                   | --tls-cert FILE --tls-key FILE]
//                  [--api-key NAME:hmac:SECRET | NAME:ed25519:PUBLIC.pem | NAME:rsa:PUBLIC.pem]...
//   quolva-sandbox --help
// Port 0 picks a free port. The first line on standard output is
// "rest=<port> stream=<port>" (with --tls, " ca=<CA file>" follows); then it
// serves on 127.0.0.1 until SIGTERM/SIGINT. One line per request goes to
// standard error.
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_api.h"
#include "exchange_api.h"
#include "market.h"
#include "market_clock.h"
#include "rest_server.h"
#include "scenario.h"
#include "server_clock.h"
#include "stream_server.h"
#include "tls_server.h"
#include "update_server.h"

namespace {

// Without --seed each run starts from this fixed value, so the random walk and the book sizes come
// out the same again.
constexpr uint64_t kDefaultSeed = 20240101;
// Sets both the REST io_context's concurrency hint and the number of threads running it, so two
// requests can be in the handler at once.
constexpr int kRestThreads = 2;

struct Options {
  uint16_t rest_port = 0;
  uint16_t stream_port = 0;
  std::string scenario_file;
  uint64_t seed = kDefaultSeed;
  bool tls = false;  // serve HTTPS and WSS
  sandbox::ServedCertificate served = sandbox::ServedCertificate::kGood;
  std::string tls_cert_file;  // with tls_key_file: serve these instead of made-up ones
  std::string tls_key_file;
  std::vector<sandbox::ApiKey> keys;  // --api-key, any number
  bool help = false;  // --help: print the usage and do nothing else
};

constexpr const char* kUsage =
    "usage: quolva-sandbox --rest-port N --stream-port M [--scenario FILE] [--seed S]\n"
    "                      [--tls [--tls-bad=wrong-host|expired|unknown-ca]\n"
    "                       | --tls-cert FILE --tls-key FILE]\n"
    "                      [--api-key NAME:hmac:SECRET | NAME:ed25519:PUBLIC.pem\n"
    "                       | NAME:rsa:PUBLIC.pem]...\n"
    "       quolva-sandbox --help\n";

// The whole text must be a number that fits T: "8080" passes, while "80x", an empty text, and
// "70000" or "-1" for a uint16_t give nothing.
template <typename T>
std::optional<T> number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns an error text, empty when the arguments are good. Values follow their
// option as the next argument or after '='. --help anywhere wins over the rest.
std::string parse_options(int argc, char** argv, Options& options) {
  // --help gets a pass of its own because the loop below would take it for a value in "--scenario
  // --help".
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      options.help = true;
      return {};
    }
  }
  // Port 0 is a valid choice, so the port values alone can't show whether the options were given.
  bool have_rest = false, have_stream = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Handled before the value lookup, which would otherwise swallow the next argument as its
    // value.
    if (name == "--tls") {
      options.tls = true;
      continue;
    }
    std::string value;
    // Splits at the first '=' only, so the value may contain more of them. It is copied out before
    // the name is cut.
    if (size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "missing value after " + name;
    }
    if (name == "--rest-port" || name == "--stream-port") {
      auto port = number<uint16_t>(value);
      if (!port) return "bad port for " + name + ": " + value;
      (name == "--rest-port" ? options.rest_port : options.stream_port) = *port;
      (name == "--rest-port" ? have_rest : have_stream) = true;
    } else if (name == "--scenario") {
      options.scenario_file = value;
    } else if (name == "--seed") {
      auto seed = number<uint64_t>(value);
      if (!seed) return "bad seed: " + value;
      options.seed = *seed;
    } else if (name == "--tls-bad") {
      using sandbox::ServedCertificate;
      if (value == "wrong-host") options.served = ServedCertificate::kWrongHost;
      else if (value == "expired") options.served = ServedCertificate::kExpired;
      else if (value == "unknown-ca") options.served = ServedCertificate::kUnknownCa;
      else return "bad value for --tls-bad: " + value;
      // --tls-bad implies --tls, so either one alone switches TLS on.
      options.tls = true;
    } else if (name == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (name == "--tls-key") {
      options.tls_key_file = value;
    } else if (name == "--api-key") {
      sandbox::ApiKey key;
      std::string error;
      if (!sandbox::parse_api_key(value, key, error)) return error;
      options.keys.push_back(std::move(key));
    } else {
      return "unknown argument " + name;
    }
  }
  if (!have_rest || !have_stream) return "--rest-port and --stream-port are required";
  bool files = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (files && (options.tls_cert_file.empty() || options.tls_key_file.empty()))
    return "--tls-cert and --tls-key go together";
  // Catches --tls-bad too, since that has set options.tls by now. main can therefore pick the
  // certificate source by options.tls alone.
  if (files && options.tls) return "--tls-cert and --tls-key replace --tls and --tls-bad";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::string error = parse_options(argc, argv, options); !error.empty()) {
    std::cerr << "quolva-sandbox: " << error << "\n" << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  sandbox::Scenario scenario = sandbox::default_scenario();
  if (!options.scenario_file.empty()) {
    std::string error;
    if (!sandbox::load_scenario(options.scenario_file, scenario, error)) {
      std::cerr << "quolva-sandbox: " << error << "\n";
      return 2;
    }
  }
  scenario.more_keys = options.keys;

  std::unique_ptr<sandbox::TlsServer> tls;
  if (options.tls || !options.tls_cert_file.empty()) {
    std::string error;
    tls = options.tls
              ? sandbox::TlsServer::with_new_certificates(options.served, error)
              : sandbox::TlsServer::with_files(options.tls_cert_file, options.tls_key_file, error);
    if (!tls) {
      std::cerr << "quolva-sandbox: " << error << "\n";
      return 2;
    }
  }

  // Every thread inherits this mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  sandbox::Market market(scenario, options.seed);
  sandbox::ServerClock clock;
  boost::asio::io_context stream_ioc(1);
  boost::asio::io_context rest_ioc(kRestThreads);
  std::optional<sandbox::StreamServer> streams;
  std::optional<sandbox::RestServer> rest;
  sandbox::ExchangeApi api(market, clock);
  std::optional<sandbox::ControlApi> control;
  sandbox::UpdateServer updates;
  try {
    std::set<std::string> symbols;
    for (const sandbox::SymbolSetup& setup : scenario.symbols) symbols.insert(setup.symbol);
    streams.emplace(stream_ioc, options.stream_port, scenario.ping_ms, std::move(symbols),
                    tls.get());
    control.emplace(market, api, *streams, clock, tls.get());
    rest.emplace(rest_ioc, options.rest_port, [&](const sandbox::HttpRequest& request) {
      if (sandbox::UpdateServer::serves(request)) return updates.handle(request);
      if (request.target().starts_with("/sandbox/")) return control->handle(request);
      return api.handle(request);
    }, tls.get());
    control->set_rest_server(&*rest);
  } catch (const std::exception& e) {
    std::cerr << "quolva-sandbox: cannot listen: " << e.what() << "\n";
    return 2;
  }
  sandbox::MarketClock heartbeat(stream_ioc, market, *streams, clock);
  streams->start();
  rest->start();
  heartbeat.start();

  std::vector<std::thread> threads;
  threads.emplace_back([&] { stream_ioc.run(); });
  for (int i = 0; i < kRestThreads; ++i) threads.emplace_back([&] { rest_ioc.run(); });

  std::cout << "rest=" << rest->port() << " stream=" << streams->port();
  if (tls && !tls->ca_file().empty()) std::cout << " ca=" << tls->ca_file();
  std::cout << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::cerr << "quolva-sandbox: stopping on signal " << signal << "\n";
  stream_ioc.stop();
  rest_ioc.stop();
  for (std::thread& thread : threads) thread.join();
  return 0;  // `tls` goes last and takes its temporary CA file with it
}
