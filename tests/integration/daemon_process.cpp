#include "daemon_process.h"

#include "spawn.h"

#include "http_round_trip.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/serialize.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// stop() can spend this twice, once after SIGTERM and once after SIGKILL, so about six seconds at
// worst.
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr auto kReconnectStep = std::chrono::milliseconds(20);


}  // namespace

DaemonProcess::DaemonProcess(LogsDir logs) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quolva-daemon-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, hence the mutable string. On failure dir_ stays
  // empty, which makes start() refuse and leaves the destructor nothing to remove.
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  std::error_code ec;
  std::filesystem::create_directory(dir_ + "/config", ec);
  if (!ec && logs == LogsDir::kCreate) std::filesystem::create_directory(dir_ + "/logs", ec);
  if (ec) error_ = "mkdir: " + ec.message();
  web_port_ = free_port();
  if (web_port_ == 0) error_ = "no free port";
}

// The order matters: the reader thread ends only when both pipes reach end of file, so the process
// is killed and reaped before the join. The directory goes last, when the daemon can no longer
// write into it.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

boost::json::object DaemonProcess::sandbox_settings(const SandboxProcess& sandbox) const {
  boost::json::object settings{
      {"api_key", "sandbox-key"},
      {"api_secret", "sandbox-secret"},
      {"web_password", kWebPassword},
      {"is_https", false},
      {"http_port", web_port_},
      {"api_url", sandbox.rest_url()},
      {"stream_url", sandbox.stream_url()},
      {"testnet_api_url", sandbox.rest_url()},
      {"testnet_stream_url", sandbox.stream_url()},
  };
  // The sandbox is the download server for updates too.
  for (const char* key : {"update_check_url", "update_check_url_test"}) {
    settings[key] = sandbox.rest_url() + "/downloads/checkversion.php";
  }
  for (const char* key : {"update_download_url", "update_download_url_test"}) {
    settings[key] = sandbox.rest_url() + "/downloads/dl.php?F=";
  }
  // The key is left out for a plain sandbox, so the daemon sees no CA setting at all.
  if (sandbox.tls()) settings["tls_ca_file"] = sandbox.ca_file();
  return settings;
}

// Mode 0600, as the package installs it: a settings file others can read draws a
// start-up warning.
bool DaemonProcess::write_config(const boost::json::value& settings) {
  return write_file("config/config.cfg", boost::json::serialize(settings)) &&
         ::chmod((dir_ + "/config/config.cfg").c_str(), 0600) == 0;
}

bool DaemonProcess::write_exchange_cfg(const std::string& text) {
  return write_file("config/exchange.cfg", text);
}

bool DaemonProcess::write_file(const std::string& relative, const std::string& content) {
  std::ofstream out(dir_ + "/" + relative, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then, on a full disk for example, is
  // still caught by the check below.
  out.close();
  if (!out) {
    error_ = "cannot write " + relative;
    return false;
  }
  return true;
}

std::optional<std::string> DaemonProcess::read_file(const std::string& relative) const {
  std::ifstream in(dir_ + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool DaemonProcess::file_exists(const std::string& relative) const {
  std::error_code ec;
  return std::filesystem::exists(dir_ + "/" + relative, ec);
}

bool DaemonProcess::wait_for_file_text(const std::string& relative, const std::string& text,
                                       Timeout timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::for_programs(timeout);
  for (;;) {
    if (auto content = read_file(relative); content && content->find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool DaemonProcess::start(const std::vector<std::string>& args) {
  if (dir_.empty() || !error_.empty()) return false;
  if (pid_ > 0) {
    error_ = "already started";
    return false;
  }
  std::vector<std::string> words = {program_};
  words.insert(words.end(), args.begin(), args.end());
  SpawnOptions options;
  options.work_dir = run_in_.empty() ? dir_ : run_in_;
  options.stdout_to = Output::kPipe;
  options.stderr_to = Output::kPipe;
  options.extra_environment = extra_environment_;
  Child child;
  if (!spawn(words, options, child, error_)) return false;
  pid_ = child.pid;
  reader_ = std::thread([this, o = child.stdout_fd, e = child.stderr_fd] { read_streams(o, e); });
  return true;
}

void DaemonProcess::read_streams(int out_fd, int err_fd) {
  // Index 0 is standard output and 1 standard error, matching the Stream values that index
  // buffers_ and ended_.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_streams = 2;
  char chunk[4096];
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The lock is taken after the read and covers only the buffers and flags, so a test asking
      // for output is not held up by the pipe.
      std::lock_guard lock(mutex_);
      if (n > 0) {
        buffers_[i].append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
        ended_[i] = true;
        --open_streams;
      }
      changed_.notify_all();
    }
  }
  // After a normal finish both descriptors are already -1 and this changes nothing. After a failed
  // poll() it closes what is left and marks both streams ended, so that waiting tests wake up.
  std::lock_guard lock(mutex_);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
    ended_[i] = true;
  }
  changed_.notify_all();
}

std::string DaemonProcess::output(Stream stream) const {
  std::lock_guard lock(mutex_);
  return buffers_[stream];
}

bool DaemonProcess::wait_for_output(Stream stream, const std::string& text, Timeout timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, testing_support::for_programs(timeout), [&] {
    return buffers_[stream].find(text) != std::string::npos || ended_[stream];
  }) && buffers_[stream].find(text) != std::string::npos;
}

bool DaemonProcess::running() {
  if (pid_ <= 0 || exit_status_) return false;
  int wstatus = 0;
  // WNOHANG makes waitpid() return 0 while the child runs and its pid once it has ended. That
  // second case reaps the child, which works only once, so the status is kept in exit_status_ for
  // later calls.
  if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
    exit_status_ = exit_status(wstatus);
    return false;
  }
  return true;
}

std::optional<int> DaemonProcess::wait_exit(Timeout timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::for_programs(timeout);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
  // The pipes may still hold the last lines the process wrote.
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return ended_[0] && ended_[1]; });
  return exit_status_;
}

std::optional<int> DaemonProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  if (running()) kill(pid_, SIGTERM);
  if (auto status = wait_exit(kStopGrace)) return status;
  // wait_exit() came back empty because the child was still unreaped, so the pid cannot have
  // passed to another process.
  kill(pid_, SIGKILL);
  return wait_exit(kStopGrace);
}

HttpResult DaemonProcess::log_in(bool tls, Timeout timeout) const {
  return request("POST", "/", std::string("psin=") + kWebPassword,
                 {{"Content-Type", "application/x-www-form-urlencoded"}}, tls, timeout);
}

std::string DaemonProcess::session_cookie(const HttpResult& login) {
  const auto it = login.headers.find("set-cookie");
  return it == login.headers.end() ? std::string() : it->second.substr(0, it->second.find(';'));
}

HttpResult DaemonProcess::request(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  const std::map<std::string, std::string>& headers, bool tls,
                                  Timeout timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web_port_));
  HttpResult result;
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    // The daemon may not be listening yet, so a refused connect is retried every 20 ms. The socket
    // is closed between tries, and connect() opens it again. The deadline is checked in this loop
    // only.
    for (;;) {
      beast::error_code ec;
      socket.connect(endpoint, ec);
      if (!ec) break;
      socket.close(ec);
      if (std::chrono::steady_clock::now() >= deadline) {
        result.body = "connect: " + ec.message();
        return result;
      }
      std::this_thread::sleep_for(kReconnectStep);
    }
    if (!tls) {
      result = http_round_trip(socket, method, target, body, headers);
      beast::error_code ec;
      // The reply is already complete, so an error here, such as a connection the server closed
      // first, is ignored.
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return result;
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    stream.handshake(ssl::stream_base::client);
    result = http_round_trip(stream, method, target, body, headers);
    beast::error_code ec;
    stream.shutdown(ec);
  } catch (const std::exception& e) {
    // A failed handshake or a broken exchange ends here, so callers see status 0 and a reason
    // instead of an exception.
    result.status = 0;
    result.body = e.what();
  }
  return result;
}

int DaemonProcess::open_sockets() const {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    n += std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:");
  }
  return n;
}

int DaemonProcess::free_port() {
  // Below the range the kernel hands out to outgoing connections (32768 and up), so
  // that no client connection of a test running beside this one takes the port before
  // the daemon listens on it; picked at random and tried, so that tests starting at
  // once do not pick the same one.
  static std::mutex mutex;
  static std::minstd_rand random(std::random_device{}());
  const std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(random() % 12000);
    try {
      asio::io_context ioc;
      // The daemon listens on every interface, so the port is tried there too.
      tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
      return port;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace testing_support
