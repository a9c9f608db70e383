// Helpers shared by the client's integration tests: a scenario file that lives as
// long as the object, polling with a deadline, and a client configuration with
// short timeouts aimed at one sandbox.
#pragma once

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "exchange/client.h"
#include "spawn.h"
#include "sandbox_process.h"

namespace testing_support {

class ScenarioFile {
 public:
  explicit ScenarioFile(const std::string& text) {
    char name[] = "/tmp/client-scenario-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~ScenarioFile() { std::remove(path_.c_str()); }
  ScenarioFile(const ScenarioFile&) = delete;
  ScenarioFile& operator=(const ScenarioFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new key pair of `type` ("ED25519" or "RSA") in two PEM files, removed with the
// object: the private key (mode 0600) and the public key the exchange is told of.
class KeyPairFiles {
 public:
  explicit KeyPairFiles(const char* type) {
    EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    private_path_ = write(key, true);
    public_path_ = write(key, false);
    EVP_PKEY_free(key);
  }
  ~KeyPairFiles() {
    std::remove(private_path_.c_str());
    std::remove(public_path_.c_str());
  }
  KeyPairFiles(const KeyPairFiles&) = delete;
  KeyPairFiles& operator=(const KeyPairFiles&) = delete;
  const std::string& private_path() const { return private_path_; }
  const std::string& public_path() const { return public_path_; }

 private:
  static std::string write(EVP_PKEY* key, bool is_private) {
    char name[] = "/tmp/api-key-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    FILE* file = fdopen(fd, "w");
    if (!file) {
      close(fd);
      return name;
    }
    if (key) {
      if (is_private) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
      else PEM_write_PUBKEY(file, key);
    }
    std::fclose(file);
    return name;
  }

  std::string private_path_;
  std::string public_path_;
};

// Polls `condition` every few milliseconds until it holds or `limit` has passed;
// returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::for_programs(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One BTC/USDT pair on the buy side, last sold at 43000: least profit 1 %, noise
// 0.5 %, half the USDT on a buy, all the BTC on a sell. The buy side measures its
// profit against the 43000.
inline const std::string kBtcUsdtBuying =
    R"([{"disabled":false,"cur0":"BTC","cur1":"USDT","progress":"buy","buyvalue":0,)"
    R"("sellvalue":43000,"profit":1,"noise":0.5,"amountbuy":50,"amountsell":100}])";

inline quolva::exchange::ClientConfig client_config(const SandboxProcess& sandbox) {
  quolva::exchange::ClientConfig config;
  config.api_key = "sandbox-key";
  config.api_secret = "sandbox-secret";
  config.api_url = sandbox.rest_url();
  config.stream_url = sandbox.stream_url();
  config.ca_file = sandbox.ca_file();
  config.connect_timeout_ms = 2000;
  config.stall_timeout_ms = 1000;
  config.stream_silence_timeout_ms = 1000;
  return config;
}

// A loopback port that refuses connections for the life of the object: bound, so
// no one else gets it, but never listening.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testing_support
