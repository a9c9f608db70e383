// Test fixture: runs one quolva-sandbox process (path QUOLVA_SANDBOX_BIN) on free
// loopback ports for the life of the object, plain or over TLS, with small HTTP
// helpers for its control API. The sandbox's request log goes to /dev/null unless
// the environment sets QUOLVA_SANDBOX_VERBOSE.
#pragma once

#include <sys/types.h>

#include <boost/json/array.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct HttpResult {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class SandboxProcess {
 public:
  // Starts the sandbox and waits for its "rest=P stream=Q [ca=FILE]" line.
  // `scenario_file` empty: the built-in scenario; `seed` < 0: the built-in seed;
  // `extra_args` go to the command line as given, such as {"--tls"} or
  // {"--tls-bad=expired"}. On failure started() is false and error() says why.
  explicit SandboxProcess(const std::string& scenario_file = "", int64_t seed = -1,
                          const std::vector<std::string>& extra_args = {});
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaps it.
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool started() const { return rest_port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t rest_port() const { return rest_port_; }
  uint16_t stream_port() const { return stream_port_; }
  std::string rest_url() const;    // "http://127.0.0.1:P", or "https://localhost:P" over TLS
  std::string stream_url() const;  // "ws://127.0.0.1:Q", or "wss://localhost:Q" over TLS
  // The CA file the sandbox printed (--tls, --tls-bad); empty otherwise.
  const std::string& ca_file() const { return ca_file_; }
  bool tls() const { return tls_; }

  // One HTTP/1.1 request to the REST port; `headers` are added as given. Over
  // TLS the fixture sends SNI "localhost" but checks no certificate: it must
  // reach the control API even when the sandbox serves a faulty one.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}) const;
  HttpResult get(const std::string& path) const { return request("GET", path); }
  // How many requests this fixture has sent: over TLS each is a connection and a
  // full handshake of its own, which tests counting the client's handshakes take off.
  int requests_sent() const { return requests_sent_; }
  HttpResult post_json(const std::string& path, const std::string& body) const;
  // Raises the request weight limit far past the exchange's and counts it by the
  // second: a market that runs many times the exchange's pace, or daemons started again
  // and again, would otherwise use most of a minute's weight, and the daemon rightly
  // slows its requests then (even its first, before it has read the limit). The tests
  // of the weight and its waits set their own rules after this.
  bool allow_fast_pace() const {
    return post_json("/sandbox/weight", R"({"limit":100000000,"window_s":1})").status == 200;
  }
  // The order requests the sandbox received, in order; empty when it cannot say.
  boost::json::array orders() const;

 private:
  pid_t pid_ = -1;
  uint16_t rest_port_ = 0;
  uint16_t stream_port_ = 0;
  bool tls_ = false;
  std::string ca_file_;
  std::string error_;
  mutable std::atomic<int> requests_sent_{0};
};

}  // namespace testing_support
