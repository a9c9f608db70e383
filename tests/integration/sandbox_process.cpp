#include "sandbox_process.h"

#include "http_round_trip.h"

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

// Reads one line from `fd` within the timeout; false on EOF or timeout.
bool read_line(int fd, std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeout_ms);
  char c = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

SandboxProcess::SandboxProcess(const std::string& scenario_file, int64_t seed,
                               const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {QUOLVA_SANDBOX_BIN, "--rest-port", "0", "--stream-port", "0"};
  if (!scenario_file.empty()) args.insert(args.end(), {"--scenario", scenario_file});
  if (seed >= 0) args.insert(args.end(), {"--seed", std::to_string(seed)});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  for (const std::string& arg : extra_args)
    if (arg.starts_with("--tls")) tls_ = true;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  bool verbose = std::getenv("QUOLVA_SANDBOX_VERBOSE") != nullptr;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (!verbose) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  bool got = pid_ > 0 && read_line(out[0], line);
  close(out[0]);  // the sandbox writes nothing more to standard output
  unsigned rest = 0, stream = 0;
  if (!got || std::sscanf(line.c_str(), "rest=%u stream=%u", &rest, &stream) != 2) {
    error_ = "sandbox did not start (first line: '" + line + "')";
    return;
  }
  rest_port_ = static_cast<uint16_t>(rest);
  stream_port_ = static_cast<uint16_t>(stream);
  if (size_t ca = line.find(" ca="); ca != std::string::npos) ca_file_ = line.substr(ca + 4);
}

SandboxProcess::~SandboxProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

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

}  // namespace testing_support
