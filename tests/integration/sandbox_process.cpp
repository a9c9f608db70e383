#include "sandbox_process.h"

#include "http_round_trip.h"
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace testing_support {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr int kStartTimeout_ms = 10000;
constexpr auto kStopTimeout = std::chrono::seconds(3);

}  // namespace

SandboxProcess::SandboxProcess(const std::string& scenario_file, int64_t seed,
                               const std::vector<std::string>& extra_args) {
  // Port 0 lets the system pick a free port, so several sandboxes can run side by side.
  std::vector<std::string> args = {QUOLVA_SANDBOX_BIN, "--rest-port", "0", "--stream-port", "0"};
  if (!scenario_file.empty()) args.insert(args.end(), {"--scenario", scenario_file});
  if (seed >= 0) args.insert(args.end(), {"--seed", std::to_string(seed)});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The prefix match covers --tls, --tls-bad=expired and --tls-cert alike. The output line is not
  // used to tell TLS from plain, so the URLs and request() depend on this scan.
  for (const std::string& arg : extra_args)
    if (arg.starts_with("--tls")) tls_ = true;
  SpawnOptions options;
  options.stdout_to = Output::kPipe;
  // The sandbox logs every request on standard error.
  options.stderr_to = std::getenv("QUOLVA_SANDBOX_VERBOSE") != nullptr ? Output::kInherit : Output::kDiscard;
  Child child;
  if (!spawn(args, options, child, error_)) return;
  pid_ = child.pid;
  std::string line;
  const bool got = read_line(child.stdout_fd, line, std::chrono::milliseconds(kStartTimeout_ms));
  ::close(child.stdout_fd);  // the sandbox writes nothing more to standard output
  unsigned rest = 0, stream = 0;
  // Both numbers must convert: "rest=4100 stream=4200" gives 2, "rest=4100" alone gives 1 and is
  // refused. pid_ is set by then, so the destructor still stops a child that printed the wrong
  // line.
  if (!got || std::sscanf(line.c_str(), "rest=%u stream=%u", &rest, &stream) != 2) {
    error_ = "sandbox did not start (first line: '" + line + "')";
    return;
  }
  rest_port_ = static_cast<uint16_t>(rest);
  stream_port_ = static_cast<uint16_t>(stream);
  if (size_t ca = line.find(" ca="); ca != std::string::npos) ca_file_ = line.substr(ca + 4);
}

SandboxProcess::~SandboxProcess() { stop_child(pid_, kStopTimeout); }

// Over TLS the URLs name localhost: the host the sandbox's certificate is for.
std::string SandboxProcess::rest_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(rest_port_);
}

std::string SandboxProcess::stream_url() const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(stream_port_);
}

HttpResult SandboxProcess::request(const std::string& method, const std::string& target,
                                   const std::string& body,
                                   const std::map<std::string, std::string>& headers) const {
  // Counted before the attempt, so a request that fails to connect is in the total too.
  ++requests_sent_;
  HttpResult result;
  try {
    net::io_context ioc;
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), rest_port_);
    if (tls_) {
      net::ssl::context context(net::ssl::context::tls_client);
      context.set_verify_mode(net::ssl::verify_none);
      beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
      beast::get_lowest_layer(stream).connect(endpoint);
      stream.handshake(net::ssl::stream_base::client);
      result = http_round_trip(stream, method, target, body, headers);
    } else {
      beast::tcp_stream stream(ioc);
      stream.expires_after(std::chrono::seconds(10));
      stream.connect(endpoint);
      result = http_round_trip(stream, method, target, body, headers);
      beast::error_code ec;
      // The error goes to ec and is dropped: a throw here, say because the peer had closed first,
      // would land in the catch below and overwrite a good answer with status 0.
      stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    }
  } catch (const std::exception& e) {
    result.status = 0;
    result.body = e.what();
  }
  return result;
}

HttpResult SandboxProcess::post_json(const std::string& path, const std::string& body) const {
  return request("POST", path, body, {{"Content-Type", "application/json"}});
}

boost::json::array SandboxProcess::orders() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(get("/sandbox/orders").body, ec);
  return ec || !value.is_array() ? boost::json::array{} : value.as_array();
}

}  // namespace testing_support
