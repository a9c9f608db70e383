// Test fixture: runs the real daemon (path QUOLVA_BIN) in a temporary working
// directory of its own, usually against a SandboxProcess.
//
//   testing_support::SandboxProcess sandbox;
//   testing_support::DaemonProcess daemon;            // makes <tmp>/config and <tmp>/logs
//   daemon.write_config(daemon.sandbox_settings(sandbox));  // plain HTTP on web_port()
//   daemon.write_exchange_cfg(R"([{"cur0":"BTC","cur1":"USDT","progress":"buy"}])");
//   ASSERT_TRUE(daemon.start({"-v"})) << daemon.error();
//   ASSERT_TRUE(daemon.wait_for_output(DaemonProcess::kStdout, "Web server is ready"));
//   HttpResult page = daemon.request("GET", "/");
//
// Standard output and standard error go to pipes that one thread drains into two
// buffers for the life of the process, so the daemon never blocks on a full pipe and
// a test waits on the text it expects instead of sleeping. The destructor kills the
// daemon (SIGKILL) and removes the directory. All functions are for the test's own
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "sandbox_process.h"

namespace testing_support {

// The web password sandbox_settings() writes.
inline constexpr const char* kWebPassword = "sandbox-console-password";

class DaemonProcess {
 public:
  enum Stream { kStdout = 0, kStderr = 1 };
  enum class LogsDir { kCreate, kOmit };
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout{10000};

  // Makes the working directory with config/ and, unless told not to, logs/, and
  // picks a free loopback port for the web service (web_port()). On failure error()
  // says why and start() refuses.
  explicit DaemonProcess(LogsDir logs = LogsDir::kCreate);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }
  // A port that was free when the fixture was made; sandbox_settings() puts it in
  // "http_port".
  int web_port() const { return web_port_; }

  // config.cfg settings for a good start against `sandbox`: its key and secret, its
  // REST and stream addresses (also as the test network's), web password kWebPassword,
  // plain HTTP on web_port(), the sandbox's /downloads as the update server; over TLS
  // also the sandbox's CA as "tls_ca_file".
  // Change or erase members before write_config().
  boost::json::object sandbox_settings(const SandboxProcess& sandbox) const;

  // Files under dir(); `relative` such as "config/config.cfg". Writers return false
  // (and set error()) when the file cannot be written.
  bool write_config(const boost::json::value& settings);  // config/config.cfg
  bool write_exchange_cfg(const std::string& text = "[]");
  bool write_file(const std::string& relative, const std::string& content);
  std::optional<std::string> read_file(const std::string& relative) const;  // nullopt: cannot read
  bool file_exists(const std::string& relative) const;
  // Polls the file until it contains `text`; false at the timeout.
  bool wait_for_file_text(const std::string& relative, const std::string& text,
                          Timeout timeout = kDefaultTimeout) const;

  // Starts QUOLVA_BIN with `args` (its own path is added as the first word) in dir().
  // False with error() when it cannot; a process is started only once per fixture.
  bool start(const std::vector<std::string>& args = {});
  // Runs the process in `dir` (another fixture's working directory: a daemon started
  // again where one ended, a replay in a daemon's folder) instead of dir().
  void run_in(std::string dir) { run_in_ = std::move(dir); }
  // Starts `program` in place of QUOLVA_BIN from then on (a copy of the daemon laid
  // beside files a test puts there).
  void set_program(std::string program) { program_ = std::move(program); }
  // "NAME=value" entries the next start() adds to the daemon's environment.
  void set_extra_environment(std::vector<std::string> entries) { extra_environment_ = std::move(entries); }
  pid_t pid() const { return pid_; }
  // Sockets the process holds open (each connection it serves is one).
  int open_sockets() const;

  // Everything the process wrote to `stream` so far.
  std::string output(Stream stream) const;
  // Waits until `stream` holds `text`; false at the timeout or when the stream ended
  // without it.
  bool wait_for_output(Stream stream, const std::string& text, Timeout timeout = kDefaultTimeout);

  // True while the process has not ended (it is not reaped by this call's check).
  bool running();
  // Waits for the process to end, then for both streams to be drained. Returns the
  // exit status, 128 + the signal number when a signal ended it, or nullopt at the
  // timeout (the process keeps running).
  std::optional<int> wait_exit(Timeout timeout = kDefaultTimeout);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; returns what
  // wait_exit returns. Without a started process returns nullopt.
  std::optional<int> stop();

  // One HTTP/1.1 request to 127.0.0.1:web_port() (TLS with `tls`, certificate not
  // verified). The listener starts without start-up waiting for it, so a refused
  // connection is retried until `timeout`. status 0: no answer, body says why.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}, bool tls = false,
                     Timeout timeout = kDefaultTimeout) const;

  // A login through the form with kWebPassword, as a browser sends it; a 303 with the
  // session cookie when it worked.
  HttpResult log_in(bool tls = false, Timeout timeout = kDefaultTimeout) const;
  // The "psin=TOKEN" part of a login reply's Set-Cookie; empty when it has none.
  static std::string session_cookie(const HttpResult& login);

  // A TCP port that is free on every interface at the moment of the call.
  static int free_port();

 private:
  void read_streams(int out_fd, int err_fd);

  std::string dir_;
  std::string error_;
  std::string program_ = QUOLVA_BIN;
  std::string run_in_;  // empty: dir_
  std::vector<std::string> extra_environment_;
  int web_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;  // set once the process is reaped

  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // guarded by mutex_:
  std::string buffers_[2];
  bool ended_[2] = {false, false};  // the stream reached end of file
};

}  // namespace testing_support
