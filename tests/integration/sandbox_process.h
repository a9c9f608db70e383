// Test fixture: runs one quolva-sandbox process (path QUOLVA_SANDBOX_BIN) on free
// loopback ports for the life of the object, with small HTTP helpers for its
// control API. The sandbox's request log goes to /dev/null unless the environment
// sets QUOLVA_SANDBOX_VERBOSE.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace testing_support {

struct HttpResult {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class SandboxProcess {
 public:
  // Starts the sandbox and waits for its "rest=P stream=Q" line. `scenario_file`
  // empty: the built-in scenario; `seed` < 0: the built-in seed. On failure
  // started() is false and error() says why.
  explicit SandboxProcess(const std::string& scenario_file = "", int64_t seed = -1);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaps it.
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool started() const { return rest_port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t rest_port() const { return rest_port_; }
  uint16_t stream_port() const { return stream_port_; }
  std::string rest_url() const;    // "http://127.0.0.1:P"
  std::string stream_url() const;  // "ws://127.0.0.1:Q"

  // One HTTP/1.1 request to the REST port; `headers` are added as given.
  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}) const;
  HttpResult get(const std::string& path) const { return request("GET", path); }
  HttpResult post_json(const std::string& path, const std::string& body) const;

 private:
  pid_t pid_ = -1;
  uint16_t rest_port_ = 0;
  uint16_t stream_port_ = 0;
  std::string error_;
};

}  // namespace testing_support
